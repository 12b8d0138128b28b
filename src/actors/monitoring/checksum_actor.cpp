/*
 * Hashes queued files with SHA-1 and stores the hex digest in the database. run() waits for the
 * database, then takes one message at a time from the channel, drops those whose pool is no longer
 * the published one and hands the rest to process_checksum. That method checks the file, has
 * calculate_checksum_streaming read it, records the digest in files_dedupe, then in the files and
 * uploads rows, and last looks for a duplicate when the file came from monitoring. Errors travel
 * up as text and end in the log, so one bad file does not end the loop.
 */
#include "actors/monitoring/checksum_actor.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/file_discovery/actor_helpers.hpp"
#include "database/repositories/security_scope.hpp"
#include "runtime/clock.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring {

namespace {

constexpr std::string_view kTarget = "monitoring.checksum";

// The checksum is the conflict key. A second file with the same content changes only last_seen_at,
// and the size stays the one first inserted.
constexpr std::string_view kDedupeUpsert =
    "INSERT INTO files_dedupe (checksum, size, last_seen_at)\n"
    "     VALUES (?1, ?2, CURRENT_TIMESTAMP)\n"
    "     ON CONFLICT(checksum) DO UPDATE SET\n"
    "        last_seen_at = CURRENT_TIMESTAMP";

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The files_dedupe row of the checksum; its failure never fails the message.
std::expected<void, std::string> upsert_dedupe(const std::string& checksum, std::int64_t size) {
  auto conn = database::repositories::checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->execute(kDedupeUpsert, {checksum, size});
  if (!done)
    return std::unexpected("Erro ao inserir/atualizar files_dedupe: " + done.error().text());
  return {};
}

// Updates the files row first, then at most one uploads condition: by upload id when the message
// has one, otherwise by the file and target pair for a monitored file. With neither upload_id nor
// monitoring_root, only the files row is written.
std::expected<void, std::string> write_checksum(const ChecksumMessage& message,
                                                const std::string& checksum) {
  auto checkout = database::repositories::checkout_connection();
  if (!checkout) {
    const auto& failure = checkout.error();
    // A failure marked as coming from the pool is passed on in its own words; others get the
    // connection prefix.
    return std::unexpected(failure.from_pool ? failure.cause : "Erro conexao: " + failure.cause);
  }
  auto& conn = checkout->get();
  if (auto r =
          conn.execute("UPDATE files SET checksum = ?1 WHERE id = ?2", {checksum, message.file_id});
      !r) {
    return std::unexpected("Erro update checksum em files: " + r.error().text());
  }
  if (message.upload_id) {
    if (auto r = conn.execute("UPDATE uploads SET checksum = ?1 WHERE id = ?2",
                              {checksum, *message.upload_id});
        !r) {
      return std::unexpected("Erro update checksum em uploads: " + r.error().text());
    }
  } else if (message.monitoring_root) {
    if (auto r =
            conn.execute("UPDATE uploads SET checksum = ?1 WHERE file_id = ?2 AND target_id = ?3",
                         {checksum, message.file_id, message.target_id});
        !r) {
      return std::unexpected("Erro update checksum em uploads monitorados: " + r.error().text());
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> calculate_checksum_streaming(
    const std::string& path, const platform::FileSystem& fs) {
  // The access, the permit and the open file are locals of the whole function, so they last
  // through the final read and are given up on every return path. The permit is taken before the
  // open, so waiting for one happens with no descriptor of this call open yet.
  auto access = database::repositories::access_for_file_path(path);
  auto permit = platform::acquire_file_handle_permit();
  auto file = platform::open_for_read(fs, path);
  if (!file) {
    return std::unexpected("Erro ao abrir arquivo para checksum: " +
                           shared::os_error_text(file.error()));
  }
  (void)::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // Owned from the start, because the error returns below would otherwise leak the context.
  // EVP_MD_CTX_new can return null, which is tested before the context is used.
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    return std::unexpected(std::string("Erro ao iniciar SHA-1"));
  }
  std::vector<unsigned char> buffer(kChecksumBufferSize, 0);
  while (true) {
    // A read may fill only part of the buffer, so just the first *n bytes are hashed; the rest
    // still holds bytes of an earlier round. With full reads, a file of 2.5 MiB takes rounds of 1
    // MiB, 1 MiB and 0.5 MiB, then one that returns 0.
    const auto n = fs.read(file->fd(), buffer.data(), buffer.size());
    if (!n) {
      return std::unexpected("Erro ao ler arquivo durante cálculo de checksum: " +
                             shared::os_error_text(n.error()));
    }
    // Zero means end of file. An empty file stops here in the first round and gets the SHA-1 of no
    // bytes, not an error.
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The array has room for the largest digest OpenSSL knows; length is set to the 20 bytes of
  // SHA-1, which become 40 hex digits.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return std::unexpected(std::string("Erro ao finalizar SHA-1"));
  }
  return shared::hex_lower(digest, length);
}

ChecksumActor::ChecksumActor(Sender<ChecksumMessage> channel, ChecksumActorDeps deps)
    : channel_(std::move(channel)), deps_(std::move(deps)) {
  // Filled in here so that run() can call it without testing for an empty function.
  if (!deps_.wait_for_database) {
    deps_.wait_for_database = [] { database::wait_for_database_initialized(); };
  }
}

void ChecksumActor::run() {
  telemetry::debug(kTarget, "[Checksum] Aguardando banco de dados ser inicializado...", {});
  deps_.wait_for_database();
  while (auto message = channel_->recv()) {
    // A message without a pool skips both this test and the binding below.
    if (message->pool && database::published_pool() != message->pool) {
      // Queued in the previous user's database: its row is not in this one.
      telemetry::debug(kTarget, "[Checksum] Arquivo de outro banco de usuário descartado",
                       {{"target_id", message->target_id}, {"file_id", message->file_id}});
      continue;
    }
    // Declared outside the if so that the binding covers process_checksum and ends with this
    // round, before the next message is received.
    std::optional<database::PoolBinding> bound;
    if (message->pool) bound.emplace(message->pool);
    auto done = process_checksum(*message);
    if (done) continue;
    const std::string& error = done.error();
    // The class of the error decides only the log level and wording. Either way the message is
    // finished and is not queued again.
    const bool warning = shared::is_warning_error(error);
    telemetry::log(warning ? telemetry::Level::Warn : telemetry::Level::Error, kTarget,
                   (warning ? "[Checksum] Aviso ao processar checksum (arquivo não encontrado ou "
                              "transiente): "
                            : "[Checksum] Erro ao processar checksum: ") +
                       error,
                   {{"target_id", message->target_id},
                    {"file_id", message->file_id},
                    {"file_path", message->file_path},
                    telemetry::error_field("error", error)});
  }
  channel_->close();
}

std::expected<void, std::string> ChecksumActor::process_checksum(const ChecksumMessage& message) {
  // calculate_checksum_streaming asks for access to the same path while this one is still held, so
  // the two have to be able to nest.
  auto access = database::repositories::access_for_file_path(message.file_path);

  // A file already gone returns success with no row touched. One that disappears after this test
  // comes back as an error from the stat or the open instead.
  if (!platform::exists(*deps_.fs, message.file_path)) {
    telemetry::warn(kTarget,
                    "[Checksum] Arquivo não encontrado (foi deletado durante processamento)",
                    {{"target_id", message.target_id},
                     {"file_id", message.file_id},
                     {"file_path", message.file_path}});
    return {};
  }
  const auto info = deps_.fs->stat(message.file_path);
  if (!info)
    return std::unexpected("Erro ao ler metadados: " + shared::os_error_text(info.error()));
  const std::int64_t size = info->st_size;

  const auto started = std::chrono::steady_clock::now();
  auto checksum = calculate_checksum_streaming(message.file_path, *deps_.fs);
  if (!checksum) return std::unexpected(checksum.error());

  if (*checksum != kMockChecksum) {
    if (auto saved = upsert_dedupe(*checksum, size); !saved) {
      telemetry::warn(kTarget, "[Checksum] Erro ao salvar em files_dedupe",
                      {{"target_id", message.target_id},
                       {"file_id", message.file_id},
                       telemetry::error_field("error", saved.error())});
    }
  }
  // The rows get their checksum before the duplicate check below, and an error here skips that
  // check.
  if (auto written = write_checksum(message, *checksum); !written) {
    return std::unexpected(written.error());
  }
  // Monitored files are checksummed only with the local check on: one whose content the
  // target already sent or queued is not sent again.
  if (message.monitoring_root && *checksum != kMockChecksum) {
    auto duplicate = database::repositories::file_discovery::mark_checksum_duplicate(
        message.file_id, message.target_id, *checksum);
    if (!duplicate) return std::unexpected(duplicate.error());
    // A duplicate is still a success. The answer adds a log line here, while an error from the
    // check fails the message even though the checksum is already stored.
    if (*duplicate) {
      telemetry::info(kTarget, "[Checksum] Conteúdo já enviado ou na fila; arquivo duplicado",
                      {{"target_id", message.target_id},
                       {"file_id", message.file_id},
                       {"file_path", message.file_path},
                       {"checksum", *checksum}});
    }
  }
  telemetry::debug(kTarget, "[Checksum] Checksum calculado e persistido",
                   {{"target_id", message.target_id},
                    {"file_id", message.file_id},
                    {"file_size", size},
                    {"checksum", *checksum},
                    {"elapsed_ms", runtime::whole_ms(std::chrono::steady_clock::now() - started)}});
  return {};
}

}  // namespace tovrel::actors::monitoring
