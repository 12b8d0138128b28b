#pragma once
// Bound on the files the checksum and upload paths hold open, and a file open that rides out
// short OS refusals (permission flaps, descriptor exhaustion).
#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/local_filesystem.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::platform {

inline constexpr std::size_t kFileHandlePermits = 128;

// The process-wide limiter; created on first use, never closed.
runtime::Semaphore& SEMAPHORE();

// Waits, first come first served, for one of the 128 permits.
runtime::Semaphore::Permit acquire_file_handle_permit();

// A descriptor opened for reading; closed when the value is dropped.
class ReadFile {
 public:
  ReadFile() = default;
  explicit ReadFile(int fd) : fd_(fd) {}
  ReadFile(ReadFile&& other) noexcept : fd_(other.release()) {}
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens a path for reading; on failure the errno.
std::expected<ReadFile, int> open_for_read(const FileSystem& fs, const std::string& path);

// Waits after the first, second and third refused attempt.
inline constexpr std::array<std::chrono::milliseconds, 3> kOpenRetryDelays = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(5000)};

struct OpenRetryDeps {
  const FileSystem* fs = &real_filesystem();
  runtime::SleepFn sleep = runtime::sleep_plain;
};

// Opens the file, retrying OS errors 1, 5, 13, 23 and 24 after each delay of kOpenRetryDelays
// (a fourth attempt follows the third wait); other errors fail at once.
std::expected<ReadFile, std::string> open_file_with_lock_retry(std::string_view file_path,
                                                               std::string_view context,
                                                               const OpenRetryDeps& deps = {});

}  // namespace tovrel::platform
