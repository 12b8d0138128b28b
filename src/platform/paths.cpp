/*
 * Works out folders from environment variables, with the account database and fixed defaults
 * behind them, and answers an empty path for a data or runtime folder it cannot place.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "shared/version.hpp"

namespace tovrel::platform {
namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A zero return with a null result means the uid has no entry, so both are checked. pw_dir
  // points into buffer, so it is copied into the returned path before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return result->pw_dir;
  }
  return {};
}

}  // namespace

std::filesystem::path app_data_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const auto home = home_dir();
    // Without this check the base would become the relative .local/share, under whatever the
    // working directory is.
    if (home.empty()) return {};
    base = home / ".local" / "share";
  }
  return base / shared::kBundleIdentifier;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

std::filesystem::path app_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  return std::filesystem::path(runtime) / "tovrel-uploader";
}

}  // namespace tovrel::platform
