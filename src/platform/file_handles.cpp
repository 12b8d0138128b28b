/*
 * Limits open files with a process-wide semaphore and opens files for reading with retries. The
 * two are separate: open_file_with_lock_retry takes no permit itself, so a caller that wants the
 * bound must acquire one and hold it while the file is open. Open descriptors travel in ReadFile,
 * a move-only owner that closes them.
 */
#include "platform/file_handles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::platform {
namespace {

// The name of its first home, which log filters know it by.
constexpr std::string_view kTarget = "app::shared::file_handles";
// Counts the waits, not the tries: 3 delays allow 4 attempts.
constexpr std::uint32_t kMaxAttempts = kOpenRetryDelays.size();

// Refusals that may pass by themselves. Others, such as ENOENT for a missing file, end the retry
// loop on the first attempt.
bool is_retryable_open_errno(int err) {
  return err == EPERM || err == EIO || err == EACCES || err == ENFILE || err == EMFILE;
}

}  // namespace

runtime::Semaphore& SEMAPHORE() {
  // Leaked on purpose: nothing may wait on it during static destruction.
  static auto* semaphore = new runtime::Semaphore(kFileHandlePermits);
  return *semaphore;
}

runtime::Semaphore::Permit acquire_file_handle_permit() { return SEMAPHORE().acquire(); }

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ReadFile, int> open_for_read(const FileSystem& fs, const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
  auto fd = fs.open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  return ReadFile(*fd);
}

std::expected<ReadFile, std::string> open_file_with_lock_retry(std::string_view file_path,
                                                               std::string_view context,
                                                               const OpenRetryDeps& deps) {
  const std::string path(file_path);
  std::string last_error;
  // Attempts 1..3 are each followed by their wait; attempt 4 comes after the last wait.
  for (std::uint32_t i = 0; i <= kMaxAttempts; ++i) {
    auto opened = open_for_read(*deps.fs, path);
    if (opened) {
      if (i > 0) {
        telemetry::info(kTarget, "[IO] arquivo abriu depois de nova tentativa de acesso local",
                        {{"file_path", file_path}, {"context", context}, {"attempt", i + 1}});
      }
      return std::move(*opened);
    }
    const int err = opened.error();
    const std::string error_text = shared::os_error_text(err);
    last_error = "Erro ao abrir arquivo para ";
    last_error.append(context).append(": ").append(error_text);
    if (!is_retryable_open_errno(err)) return std::unexpected(last_error);
    // Has to come before the delay lookup: on the last pass i is 3, one past the end of
    // kOpenRetryDelays.
    if (i == kMaxAttempts) break;
    const auto delay = kOpenRetryDelays[i];
    telemetry::warn(kTarget, "[IO] acesso local ao arquivo falhou, vai esperar e tentar de novo",
                    {{"file_path", file_path},
                     {"context", context},
                     {"attempt", i + 1},
                     {"max_attempts", kMaxAttempts},
                     {"delay_ms", static_cast<std::uint64_t>(delay.count())},
                     {"os_error", err},
                     {"error", error_text}});
    deps.sleep(delay);
  }
  // Wraps the last attempt's message, so the text tells exhausted retries from an error that was
  // not retried, which is returned without this prefix.
  std::string exhausted = "Failed after ";
  exhausted.append(std::to_string(kMaxAttempts))
      .append(" retries (")
      .append(context)
      .append("): ")
      .append(last_error);
  return std::unexpected(exhausted);
}

}  // namespace tovrel::platform
