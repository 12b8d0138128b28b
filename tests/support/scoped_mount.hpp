#pragma once
// A small tmpfs mounted on a test folder for the length of a scope. Mounting needs privileges a
// test machine may not give: mount() then answers the reason to skip with.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace tovrel::test {

class ScopedTmpfs {
 public:
  static std::expected<ScopedTmpfs, std::string> mount(const std::filesystem::path& at) {
    std::filesystem::create_directories(at);
    if (::mount("tovrel-test", at.c_str(), "tmpfs", 0, "size=8m") != 0) {
      return std::unexpected("mount -t tmpfs is not possible here: " +
                             std::string(std::strerror(errno)));
    }
    return ScopedTmpfs(at);
  }

  ScopedTmpfs(ScopedTmpfs&& other) noexcept : at_(std::exchange(other.at_, {})) {}
  ScopedTmpfs& operator=(ScopedTmpfs&&) = delete;
  ~ScopedTmpfs() { unmount(); }

  // Detaches at once, even while something still has files open on it.
  void unmount() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    at_.clear();
  }

 private:
  explicit ScopedTmpfs(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

}  // namespace tovrel::test
