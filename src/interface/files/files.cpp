/*
 * Serves chunked file reads, folder listings and two requests to the desktop's opener. The
 * functions keep nothing between calls: a chunk read opens and closes its own descriptor, so a
 * caller moves through a file by passing a new start each time. A stat comes first in each of
 * them, and a missing path ends the call with its own text, except for the log folder, which is
 * created instead.
 */
#include "interface/files/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "platform/fs.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"
#include "telemetry_stack/file_layer.hpp"

namespace tovrel::interface::files {
namespace {

constexpr std::string_view kTarget = "app::interface::files";

// Owns one open descriptor, so every return after the open closes it. Copying is deleted because
// two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_file_chunk(
    std::string_view path, std::uint64_t start, std::uint64_t length,
    const platform::FileSystem& fs) {
  const std::string text(path);
  const auto st = fs.stat(text);
  if (!st) return std::unexpected(std::string("Arquivo não encontrado"));
  // Checked before the open, since opening a FIFO for reading can block until a writer appears.
  if (!S_ISREG(st->st_mode)) return std::unexpected(std::string("Caminho não é um arquivo"));

  const auto opened = fs.open(text, O_RDONLY | O_CLOEXEC);
  if (!opened)
    return std::unexpected("Erro ao abrir arquivo: " + shared::os_error_text(opened.error()));
  const Descriptor fd(*opened);

  // An offset beyond what the kernel can address fails like any refused seek.
  int error = 0;
  if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    error = EINVAL;
  } else if (auto moved = fs.seek(fd.get(), start); !moved) {
    error = moved.error();
  }
  if (error != 0) return std::unexpected("Erro ao buscar posição: " + shared::os_error_text(error));

  // The minimum is taken in 64 bits before narrowing: a length of 5,000,000 gives a buffer of
  // 2,097,152 bytes, a length of 100 gives 100.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxChunkBytes)));
  // A zero length still reports a bad path or offset, because those steps have already run.
  if (buffer.empty()) return buffer;
  const auto read = fs.read(fd.get(), buffer.data(), buffer.size());
  if (!read) return std::unexpected("Erro ao ler chunk: " + shared::os_error_text(read.error()));
  // The read may deliver fewer bytes than asked; without the cut the caller would get the buffer's
  // zero filling as file content.
  buffer.resize(*read);
  return buffer;
}

std::expected<std::vector<FileMetadata>, std::string> list_files_in_folder(
    std::string_view path, bool recursive, const platform::FileSystem& fs) {
  const std::string text(path);
  const auto st = fs.stat(text);
  if (!st || !S_ISDIR(st->st_mode)) return std::unexpected(std::string("Diretório não encontrado"));
  std::vector<FileMetadata> files;
  // A failed walk drops the records gathered so far, so no partial list is returned.
  if (auto walked = system::scan_dir(path, files, recursive, fs); !walked) {
    return std::unexpected(walked.error());
  }
  return files;
}

std::expected<void, std::string> open_logs_folder(const platform::FileSystem& fs) {
  const auto folder =
      telemetry_stack::choose_log_folder(platform::app_data_dir(), platform::temp_dir());
  if (!fs.stat(folder.string())) {
    if (auto made = platform::create_private_dirs(folder); !made) {
      return std::unexpected("Erro ao criar pasta de logs: " + shared::os_error_text(made.error()));
    }
  }
  telemetry::info(kTarget, "[Interface] - abrindo pasta de logs", {{"path", folder.string()}});
  if (auto opened = platform::opener()->open_directory(folder.string()); !opened) {
    return std::unexpected("Erro ao abrir pasta de logs: " + opened.error());
  }
  return {};
}

std::expected<void, shared::AppError> open_file_location(std::string_view path,
                                                         const platform::FileSystem& fs) {
  if (!fs.stat(std::string(path))) {
    return std::unexpected(
        shared::AppError::not_found("Arquivo não encontrado: " + std::string(path)));
  }
  // The log gets a UTF-8 rendering, while the opener below gets the path's original bytes.
  telemetry::info(kTarget, "[Interface] - abrindo localização do arquivo",
                  {{"path", shared::lossy_utf8(path)}});
  if (auto shown = platform::opener()->reveal(path); !shown) {
    return std::unexpected(shared::AppError::internal("Erro ao abrir Finder: " + shown.error()));
  }
  telemetry::info(kTarget, "[Interface] - pasta aberta com sucesso");
  return {};
}

}  // namespace tovrel::interface::files
