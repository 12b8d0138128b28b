/*
 * Path helpers and the check for private folders. Creation is handed to create_dirs with the exact
 * mode 0700, and the folder is then examined by lstat, so one that existed beforehand has to pass
 * the same test as a new one. The checks answer with a readable reason, the other calls with an
 * errno.
 */
#include "platform/fs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "shared/text.hpp"

namespace tovrel::platform {

std::expected<struct stat, int> stat_path(std::string_view path) {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  // The view may not end in a NUL, which stat needs, hence the copy.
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

std::expected<void, int> create_private_dirs(const std::filesystem::path& dir,
                                             const FileSystem& fs) {
  return create_dirs(fs, dir.string(), 0700, /*exact_mode=*/true);
}

std::expected<void, std::string> checked_private_dir(const std::filesystem::path& dir,
                                                     const FileSystem& fs) {
  if (auto made = create_private_dirs(dir, fs); !made)
    return std::unexpected(shared::os_error_text(made.error()));
  return private_dir_as_found(dir, fs);
}

std::expected<void, std::string> private_dir_as_found(const std::filesystem::path& dir,
                                                      const FileSystem& fs) {
  // lstat rather than stat: a link must show up as a link, not as the folder it points to.
  const auto found = fs.lstat(dir.string());
  if (!found) return std::unexpected(shared::os_error_text(found.error()));
  const struct stat& st = *found;
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("é um link simbólico"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("não é uma pasta"));
  if (st.st_uid != ::geteuid())
    return std::unexpected("pertence a outro usuário (uid " + std::to_string(st.st_uid) + ")");
  // The mask includes the setuid, setgid and sticky bits, so a folder with mode 02700 is refused
  // as "2700" although its permission bits are right.
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected("modo " + std::string(mode) + " em vez de 0700");
  }
  return {};
}

}  // namespace tovrel::platform
