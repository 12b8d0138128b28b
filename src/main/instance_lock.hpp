#pragma once
// The single-instance lock: an exclusive, non-waiting flock on a file in the data folder,
// held until the process ends. The file's content means nothing and it is never deleted.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_filesystem.hpp"

namespace tovrel::main {

inline constexpr std::string_view kInstanceLockFile = "tovrel-uploader.instance.lock";

// Holds the open file that holds the lock; releasing it closes the file.
class InstanceGuard {
 public:
  InstanceGuard(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&& other) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

struct InstanceLockDeps {
  // The data folder; empty: database::get_app_data_dir.
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  // flock(2); empty: the system call. Tests make it fail.
  std::function<int(int fd, int operation)> flock;
  // Where the lock file is opened.
  const platform::FileSystem* fs = &platform::real_filesystem();
};

struct InstanceLock {
  enum class State {
    Acquired,       // this process holds the lock
    HeldElsewhere,  // another process holds it: this launch ends
    Unavailable,    // it could not be evaluated: start-up goes on without it
  };
  State state = State::Unavailable;
  std::optional<InstanceGuard> guard;  // when Acquired
  std::string reason;                  // when Unavailable, e.g. "try_lock: ..."
};

// Creates the data folder (missing folders 0700), opens or creates the lock file
// (0666 before the umask, never truncated) and asks for the lock without waiting. Logs the
// outcome: acquired (debug), held elsewhere (info), not evaluable (warning with `motivo`).
InstanceLock acquire_instance_lock(const InstanceLockDeps& deps = {});

}  // namespace tovrel::main
