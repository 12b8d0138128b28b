/*
 * Keeps the token in one file, sealed with AES-256-GCM under a key derived from the machine id.
 * Storing derives the key, encrypts, makes sure of the folder, replaces the file through a
 * temporary one and then checks that it is there. Reading derives the key again and undoes the
 * same layout, so a file carried to a machine with another id fails at the tag. The key itself is
 * not written to the file. Errors come back as text, and token.cpp searches that text for
 * kTokenFileNotFound, so its wording must reach the caller intact.
 */
#include "modules/auth/token_storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/local_filesystem.hpp"
#include "platform/machine_id.hpp"
#include "platform/paths.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::auth {
namespace {

constexpr std::string_view kTarget = "app::modules::auth::token_storage";

// The file is nonce, ciphertext, tag, with no header or version: a 40-byte token makes 12 + 40 +
// 16 = 68 bytes. Changing either size makes files already written unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Fixed on every machine and every run: the file key depends on the machine id alone.
constexpr std::array<std::uint8_t, 16> kHashKey = {'t', 'o', 'v', 'r', 'e', 'l', '-', 't',
                                                   'o', 'k', 'e', 'n', '-', 'k', 'e', 'y'};

// Takes the earliest error in this thread's OpenSSL queue and empties the rest, so a later failure
// cannot report a cause left over from this one. `fallback` is used when OpenSSL queued nothing.
std::string openssl_cause(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Answers the ciphertext with its tag appended. `nonce` must hold 12 bytes, the length GCM assumes
// when none is set, since its size is not checked here.
std::expected<std::vector<std::uint8_t>, std::string> encrypt(const FileKey& key,
                                                              std::span<const std::uint8_t> nonce,
                                                              std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::unexpected(openssl_cause("cipher context not created"));
  std::vector<std::uint8_t> out(plain.size() + kTagSize);
  int len = 0;
  int final_len = 0;
  // GCM adds no padding, so the ciphertext is as long as `plain` and the tag starts at
  // out[plain.size()]. The tag exists only after the Final call, hence the order.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plain.size()) != 1) {
    return std::unexpected(openssl_cause("encryption failed"));
  }
  return out;
}

// Takes what encrypt answered, tag included, and gives the text back only once the tag has
// matched.
std::expected<std::string, std::string> decrypt(const FileKey& key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> body) {
  // Without this check the subtraction below would wrap round to a huge size. A body of exactly 16
  // bytes passes and is an empty text.
  if (body.size() < kTagSize) return std::unexpected("ciphertext shorter than the 16-byte tag");
  // A 56-byte body splits into 40 bytes of ciphertext and the 16-byte tag after them.
  const std::size_t n = body.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::unexpected(openssl_cause("cipher context not created"));
  std::string out(n, '\0');
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(body.begin() + static_cast<std::ptrdiff_t>(n), body.end(), tag.begin());
  int len = 0;
  int final_len = 0;
  // The expected tag has to be set before the Final call, which compares it.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, body.data(),
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return std::unexpected(openssl_cause("decryption failed"));
  }
  // Until this passes, `out` holds text nobody has verified, so it is dropped on failure. A
  // different key, a changed byte and a cut file all end here with the same message.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len,
                          &final_len) != 1) {
    ERR_clear_error();
    return std::unexpected("authentication tag mismatch");
  }
  return out;
}

// Closes the descriptor and removes the temporary file unless the rename took it.
struct TempFile {
  // A reference: the file system must outlive this object, whose destructor still uses it.
  const platform::FileSystem& fs;
  std::string path;
  int fd = -1;
  bool keep = false;

  ~TempFile() {
    close_fd();
    if (!keep && !path.empty()) (void)fs.unlink(path);
  }
  // The member becomes -1 before the close, so a second call, such as the destructor's, does
  // nothing. Closing the same number twice could hit a descriptor another thread has just opened.
  int close_fd() {
    if (fd < 0) return 0;
    const int rc = ::close(std::exchange(fd, -1));
    return rc == 0 ? 0 : errno;
  }
};

// errno of the step, 0 when it passed.
int error_of(const std::expected<void, int>& step) { return step ? 0 : step.error(); }

// A rename survives a power loss only once the folder holding the name is synced too. The result
// is taken before the close, whose own outcome is ignored.
int sync_folder(const platform::FileSystem& fs, const std::filesystem::path& folder) {
  const auto fd = fs.open(folder.string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return fd.error();
  const int rc = error_of(fs.fsync(*fd));
  ::close(*fd);
  return rc;
}

// The file name, ".tmp-" and 16 hex digits from 8 bytes. A failed RAND_bytes is tolerated because
// the name is no secret, and the caller's O_EXCL turns a clash into an error.
std::string temp_name() {
  std::array<std::uint8_t, 8> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) ERR_clear_error();
  std::string hex;
  for (auto b : random) hex += fmt::format("{:02x}", b);
  return std::string(kTokenFileName) + ".tmp-" + hex;
}

// Readers find the old file or the whole new one, never a part. The order carries this: write, set
// the mode, sync, close, rename, sync the folder. A failure before the rename leaves the old file
// as it was and TempFile removes the new one; a failed folder sync is reported although the new
// file is already in place.
std::expected<void, std::string> write_file_atomically(const platform::FileSystem& fs,
                                                       const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
  const auto create_failed = [](int err) {
    const std::string cause = shared::os_error_text(err);
    telemetry::error(kTarget, "[Auth] - erro ao criar arquivo de token",
                     {telemetry::error_field("error", cause)});
    return std::unexpected("Erro ao criar arquivo: " + cause);
  };
  const auto sync_failed = [](int err) {
    const std::string cause = shared::os_error_text(err);
    telemetry::error(kTarget, "[Auth] - erro ao sincronizar token no disco",
                     {telemetry::error_field("error", cause)});
    return std::unexpected("Erro ao sincronizar: " + cause);
  };

  // Created beside the target because rename cannot cross file systems.
  TempFile temp{fs, (path.parent_path() / temp_name()).string()};
  const auto fd = fs.open(temp.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) {
    temp.path.clear();  // nothing of ours to remove
    return create_failed(fd.error());
  }
  temp.fd = *fd;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (int err = error_of(platform::write_all(fs, temp.fd, text)); err != 0) {
    const std::string cause = shared::os_error_text(err);
    telemetry::error(kTarget, "[Auth] - erro ao escrever conteúdo do token",
                     {telemetry::error_field("error", cause)});
    return std::unexpected("Erro ao escrever conteúdo: " + cause);
  }
  // The creation mode passed through the umask; the file must end up exactly 0600.
  if (int err = error_of(fs.fchmod(temp.fd, 0600)); err != 0) {
    return std::unexpected("Erro ao definir permissões: " + shared::os_error_text(err));
  }
  // Synced before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (int err = error_of(fs.fsync(temp.fd)); err != 0) return sync_failed(err);
  // Closed by hand because the destructor discards the error a close may report.
  if (int err = temp.close_fd(); err != 0) return sync_failed(err);
  if (int err = error_of(fs.rename(temp.path, path.string())); err != 0) {
    return create_failed(err);
  }
  // The temporary name is gone after the rename, so the destructor must not unlink it, even when
  // the folder sync below fails.
  temp.keep = true;
  if (int err = sync_folder(fs, path.parent_path()); err != 0) return sync_failed(err);
  return {};
}

}  // namespace

// SipHash-1-3 with a 64-bit result. OpenSSL defaults to 2 and 4 rounds, so both counts and the
// size are set explicitly; other values would give another file key.
std::expected<std::uint64_t, std::string> siphash13(std::span<const std::uint8_t, 16> key,
                                                    std::span<const std::uint8_t> data) {
  using Mac = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
  using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
  Mac mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), &EVP_MAC_free);
  if (!mac) return std::unexpected(openssl_cause("SipHash not available"));
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  if (!ctx) return std::unexpected(openssl_cause("SipHash context not created"));
  // OSSL_PARAM stores pointers to these variables, so they must stay alive until EVP_MAC_init has
  // read them.
  unsigned int size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, 8> out{};
  std::size_t out_len = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != out.size()) {
    return std::unexpected(openssl_cause("SipHash failed"));
  }
  std::uint64_t word = 0;
  // Least significant byte first, whatever the host's byte order: output bytes 01 02 followed by
  // zeros give 0x0201, that is 513.
  for (std::size_t i = 0; i < out.size(); ++i) word |= std::uint64_t{out[i]} << (8 * i);
  return word;
}

// Stretches the id to 32 bytes in four rounds of 8. The first round hashes the id, the later ones
// the id followed by the previous word in decimal, each input ending in 0xFF. With id "abc" and a
// first word of 513, the second round hashes "abc513" and 0xFF. Any change to this recipe makes
// stored files undecryptable.
std::expected<FileKey, std::string> machine_key_for(std::string_view id) {
  FileKey key{};
  std::string text(id);
  for (std::size_t i = 0; i < 4; ++i) {
    std::vector<std::uint8_t> input(text.begin(), text.end());
    input.push_back(0xFF);
    auto word = siphash13(kHashKey, input);
    if (!word) return std::unexpected(word.error());
    // Round i fills bytes 8i to 8i + 7, low byte first: round 2 writes key[16] to key[23].
    for (std::size_t b = 0; b < 8; ++b)
      key[i * 8 + b] = static_cast<std::uint8_t>(*word >> (8 * b));
    // Rebuilt from the id, not appended to `text`, so earlier words do not pile up.
    text = std::string(id) + std::to_string(*word);
  }
  return key;
}

// Nothing is cached here: storing and reading both derive the key anew, so a changed machine id
// takes effect at once.
std::expected<FileKey, std::string> get_machine_key() {
  auto id = platform::machine_id();
  if (!id) return std::unexpected("Erro ao obter machine ID: " + id.error());
  auto key = machine_key_for(*id);
  if (!key) return std::unexpected("Erro ao obter machine ID: " + key.error());
  return key;
}

// More than a lookup: it creates the folder and narrows its mode, also when the caller only means
// to read or remove the file.
std::expected<std::filesystem::path, std::string> get_token_file_path(
    const platform::FileSystem& fs) {
  const auto folder = platform::app_data_dir();
  if (folder.empty()) return std::unexpected("Não foi possível encontrar diretório de dados local");
  if (auto made = platform::create_private_dirs(folder); !made) {
    return std::unexpected("Erro ao criar diretório da aplicação: " +
                           shared::os_error_text(made.error()));
  }
  // An existing folder may have a wider mode. The mask 07777 includes the set-id and sticky bits,
  // so 02700 counts as different from 0700 as well. A failed chmod is only logged, and the path is
  // still answered.
  if (const auto st = fs.stat(folder.string());
      st && S_ISDIR(st->st_mode) && (st->st_mode & 07777) != 0700) {
    if (auto tightened = fs.chmod(folder.string(), 0700); !tightened) {
      telemetry::warn(kTarget, "[Auth] - não foi possível restringir o diretório da aplicação",
                      {{"path", folder.string()},
                       telemetry::error_field("error", shared::os_error_text(tightened.error()))});
    }
  }
  return folder / kTokenFileName;
}

// Key and encryption come before any work on the disk, so a failure in them leaves an earlier
// token file untouched. Any error makes store_token return before it updates its cache.
std::expected<void, std::string> store_token_file(std::string_view token,
                                                  const platform::FileSystem& fs) {
  telemetry::debug(kTarget, "[Auth] - criptografando token");
  auto key = get_machine_key();
  if (!key) return std::unexpected(key.error());

  // A fresh nonce for each store is essential: the key stays the same on a machine, and GCM loses
  // its protection when a nonce repeats under one key.
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected("Erro ao criptografar token: " + openssl_cause("no random bytes"));
  }
  auto sealed = encrypt(*key, nonce, token);
  if (!sealed) return std::unexpected("Erro ao criptografar token: " + sealed.error());
  // The nonce is not secret but decryption needs it, so it goes first, where read_token_file takes
  // it from.
  std::vector<std::uint8_t> bytes(nonce.begin(), nonce.end());
  bytes.insert(bytes.end(), sealed->begin(), sealed->end());
  telemetry::debug(kTarget, "[Auth] - token criptografado", {{"encrypted_size", bytes.size()}});

  auto path = get_token_file_path(fs);
  if (!path) return std::unexpected(path.error());
  telemetry::debug(kTarget, "[Auth] - salvando token no arquivo", {{"path", path->string()}});
  if (auto written = write_file_atomically(fs, *path, bytes); !written) return written;

  // Waits before looking at the file again, so that one removed just after the write is noticed.
  // Zero or a negative value skips the wait.
  if (const auto delay = detail::token_file_settle_delay_ms().load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  const auto st = fs.stat(path->string());
  if (!st) {
    const std::string cause = shared::os_error_text(st.error());
    telemetry::error(kTarget, "[Auth] - arquivo escrito mas não acessível",
                     {telemetry::error_field("error", cause)});
    return std::unexpected("Arquivo não acessível após escrita: " + cause);
  }
  telemetry::debug(kTarget, "[Auth] - arquivo de token salvo com sucesso",
                   {{"file_size", static_cast<std::uint64_t>(st->st_size)}});
  // The mode was set on the temporary file before the rename; nothing changes it at this point.
  telemetry::debug(kTarget, "[Auth] - permissões do arquivo definidas para 0o600");
  if (!platform::exists(fs, path->string())) {
    telemetry::error(kTarget, "[Auth] - arquivo desapareceu após definir permissões");
    return std::unexpected("Arquivo desapareceu após escrita");
  }
  return {};
}

// A missing file must answer exactly kTokenFileNotFound: is_token_unavailable looks for it to tell
// "no token" from a file that could not be read or decrypted.
std::expected<std::string, std::string> read_token_file(const std::filesystem::path& path,
                                                        const platform::FileSystem& fs) {
  if (!platform::exists(fs, path.string())) {
    return std::unexpected(std::string(kTokenFileNotFound));
  }
  const auto read = platform::read_file(fs, path.string());
  if (!read) return std::unexpected("Erro ao ler arquivo: " + shared::os_error_text(read.error()));
  const std::vector<std::uint8_t> bytes(read->begin(), read->end());
  // Keeps first(kNonceSize) below within the buffer. From 12 to 27 bytes pass here and fail in
  // decrypt: a 20-byte file leaves a body of 8, shorter than the tag.
  if (bytes.size() < kNonceSize) {
    return std::unexpected(
        "Token criptografado muito curto (esperado: nonce 12 bytes + ciphertext)");
  }
  auto key = get_machine_key();
  if (!key) return std::unexpected(key.error());
  const std::span<const std::uint8_t> all(bytes);
  auto plain = decrypt(*key, all.first(kNonceSize), all.subspan(kNonceSize));
  if (!plain) return std::unexpected("Erro ao descriptografar token: " + plain.error());
  // A matching tag proves the bytes are those that were sealed, not that they are text.
  if (!shared::is_valid_utf8(*plain)) return std::unexpected("Token inválido: invalid utf-8");
  return std::move(*plain);
}

// The error is the bare system cause with no prefix, since callers add their own context or only
// check for success. Failing to get the folder counts as failing to remove the file.
std::expected<void, std::string> remove_token_file(const platform::FileSystem& fs) {
  auto path = get_token_file_path(fs);
  if (!path) return std::unexpected(path.error());
  if (auto removed = platform::remove_file(fs, path->string()); !removed) {
    return std::unexpected(shared::os_error_text(removed.error()));
  }
  return {};
}

// One value for the process, created on first use and handed out by reference, so a change applies
// from the next store that reads it. The default is 50 ms.
std::atomic<std::int64_t>& detail::token_file_settle_delay_ms() {
  static std::atomic<std::int64_t> delay_ms{50};
  return delay_ms;
}

}  // namespace tovrel::modules::auth
