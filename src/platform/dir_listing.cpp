/*
 * Lists a folder through readdir behind the DirListing interface. open_dir opens the directory and
 * hands the stream to a PosixListing, which owns it and closes it when destroyed; errors travel as
 * errno values.
 */
#include "platform/dir_listing.hpp"

#include <dirent.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace tovrel::platform {
namespace {

class PosixListing : public DirListing {
 public:
  explicit PosixListing(DIR* dir) : dir_(dir) {}
  ~PosixListing() override { ::closedir(dir_); }
  PosixListing(const PosixListing&) = delete;
  PosixListing& operator=(const PosixListing&) = delete;

  std::expected<std::optional<std::string>, int> next() override {
    for (;;) {
      // readdir returns null both at the end and on an error, and sets errno just for the error; a
      // value left from an earlier call would make a normal end look like a failure.
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(errno);
        return std::optional<std::string>{};
      }
      const std::string_view name = entry->d_name;
      // Copied because the next readdir may overwrite the entry.
      if (name != "." && name != "..") return std::optional<std::string>{std::string(name)};
    }
  }

 private:
  DIR* dir_;
};

}  // namespace

DirListing::~DirListing() = default;

std::expected<std::unique_ptr<DirListing>, int> open_dir(const std::string& path) {
  // opendir would list the folder named by the part before the NUL.
  if (holds_nul(path)) return std::unexpected(ENOENT);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(errno);
  return std::make_unique<PosixListing>(dir);
}

// "/a" and "/a/" both give "/a/x" for the name "x"; an empty dir gives "/x".
std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace tovrel::platform
