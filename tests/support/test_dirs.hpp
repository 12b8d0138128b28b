#pragma once
// Test folders under the build tree, one per test, and scoped environment variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shared/utils.hpp"

namespace tovrel::test {

// The work folder of the tests. The watcher drops every file below a folder name that
// shared::should_skip_dir accepts ("tmp", "cache", "private", dot-names, ...), so a build tree
// below such a component moves to $HOME/tovrel-test-work/<hash>.
inline std::filesystem::path work_root(
    const std::filesystem::path& configured = TOVREL_TEST_WORK_DIR) {
  bool skipped = false;
  for (const auto& part : configured) {
    const std::string name = part.string();
    if (name != "." && name != ".." && shared::should_skip_dir(name)) skipped = true;
  }
  if (!skipped) return configured;
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home != nullptr && *home != '\0' ? home : "/var/lib";
  return base / "tovrel-test-work" /
         fmt::format("{:016x}", std::hash<std::string>{}(configured.string()));
}

// An empty folder <work root>/<suite>.<test>/<name>, emptied again on every call.
inline std::filesystem::path fresh_dir(std::string_view name) {
  std::string test = "no_test";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
  }
  for (char& c : test) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) c = '_';
  }
  const auto dir = work_root() / test / std::string(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// Sets (or, given no value, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tovrel::test
