#pragma once
// Permission bits of a path, and the process's file-creation mask set for a scope.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tovrel::test {

// The permission bits (07777) of `path`; the test fails when it cannot be read.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask until the end of the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace tovrel::test
