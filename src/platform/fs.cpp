#include "platform/fs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "shared/text.hpp"

namespace tovrel::platform {

std::expected<struct stat, int> stat_path(std::string_view path) {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  const std::string text(path);
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::string lexically_normal(std::string_view path) {
  if (path.empty()) return {};
  auto normal = std::filesystem::path(std::string(path)).lexically_normal().string();
  // "a/b/" names the same entry as "a/b".
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::expected<void, int> create_private_dirs(const std::filesystem::path& dir) {
  const std::string text = dir.string();
  if (text.empty() || text.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  // The folders to create, deepest first, up to the first that exists.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return std::unexpected(errno);
    missing.push_back(p);
    if (p == p.parent_path() || !p.has_relative_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->filename().empty()) continue;  // a trailing separator names the folder again
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs, left alone
      return std::unexpected(errno);
    }
    // The umask may have taken bits away; the folder is ours and gets exactly 0700.
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(errno);
  }
  return {};
}

std::expected<void, std::string> checked_private_dir(const std::filesystem::path& dir) {
  if (auto made = create_private_dirs(dir); !made)
    return std::unexpected(shared::os_error_text(made.error()));
  return private_dir_as_found(dir);
}

std::expected<void, std::string> private_dir_as_found(const std::filesystem::path& dir) {
  const auto text = [](int error) { return shared::os_error_text(error); };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("é um link simbólico"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("não é uma pasta"));
  if (st.st_uid != ::geteuid())
    return std::unexpected("pertence a outro usuário (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected("modo " + std::string(mode) + " em vez de 0700");
  }
  return {};
}

}  // namespace tovrel::platform
