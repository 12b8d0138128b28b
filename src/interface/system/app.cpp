/*
 * Fills a four-string record about the host and checks ids character by character. get_system_info
 * starts from "unknown" for the two run-time values and overwrites them only with a usable answer.
 * Each reader reports failure as a value, so a failure moves on to the next source or leaves the
 * default. Text that reaches the record is checked as UTF-8 first, since nlohmann's dump throws by
 * default on other bytes.
 */
#include "interface/system/app.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <sstream>

#include "shared/text.hpp"

namespace tovrel::interface::system {
namespace {

constexpr const char* kOs = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
#error "unsupported build target"
#endif

std::expected<std::string, int> system_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name)) != 0) return std::unexpected(errno);
  // POSIX leaves open whether a truncated name is terminated, so the last byte is forced to zero
  // before the array is read as a C string.
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

std::expected<std::string, int> system_kernel_release() {
  struct utsname uts {};
  if (::uname(&uts) != 0) return std::unexpected(errno);
  return std::string(uts.release);
}

// VERSION_ID of an os-release file, quotes removed; none when absent or empty.
std::optional<std::string> os_release_version(const platform::FileSystem& fs,
                                              const std::filesystem::path& file) {
  const auto text = platform::read_file(fs, file.string());
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  constexpr std::string_view kKey = "VERSION_ID=";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    // The size test keeps a lone quote from counting as both opening and closing. "24.04" in
    // quotes has 7 characters, and substr(1, 5) leaves 24.04.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The first VERSION_ID line decides: an unusable value ends the search instead of trying later
    // lines.
    if (value.empty() || !shared::is_valid_utf8(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json SystemInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["os"] = os;
  out["os_version"] = os_version;
  out["arch"] = arch;
  out["hostname"] = hostname;
  return out;
}

SystemInfo get_system_info(const SystemSources& sources) {
  SystemInfo info{.os = kOs, .os_version = "unknown", .arch = kArch, .hostname = "unknown"};
  if (auto version = os_release_version(*sources.fs, sources.os_release)) {
    info.os_version = std::move(*version);
  } else if (auto release =
                 sources.kernel_release ? sources.kernel_release() : system_kernel_release();
             release && !release->empty() && shared::is_valid_utf8(*release)) {
    info.os_version = std::move(*release);
  }
  auto name = sources.hostname ? sources.hostname() : system_hostname();
  if (name && shared::is_valid_utf8(*name)) info.hostname = std::move(*name);
  return info;
}

bool is_safe_dashboard_id(std::string_view id) {
  if (id.empty()) return false;
  // Bytes of a multi-byte character fall outside these ranges, and so do "/" and ".", so an id
  // cannot add a path segment.
  for (const char c : id) {
    const bool safe = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      c == '_' || c == '-';
    if (!safe) return false;
  }
  return true;
}

}  // namespace tovrel::interface::system
