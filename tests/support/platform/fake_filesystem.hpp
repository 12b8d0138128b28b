#pragma once
// An in-memory file system for tests: folders, files and links made by the test, listed in name
// order. Opening is for reading only; what it hands out is a real read-only descriptor of an
// anonymous file holding the contents, so code may use and close it as any other. Names can be
// renamed, removed and made, and modes changed.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/filesystem.hpp"

namespace tovrel::platform {

class FakeFileSystem : public FileSystem {
 public:
  // Each makes the missing folders above the path; paths are absolute.
  void add_folder(const std::string& path, mode_t mode = 0755);
  void add_file(const std::string& path, std::string contents, mode_t mode = 0644);
  void add_link(const std::string& path, std::string target);
  // Takes the entry away (a folder with all it holds).
  void remove(const std::string& path);

  std::expected<struct stat, int> stat(const std::string& path) const override;
  std::expected<struct stat, int> lstat(const std::string& path) const override;
  std::expected<int, int> open(const std::string& path, int flags, mode_t mode) const override;
  std::expected<std::unique_ptr<DirListing>, int> list(const std::string& path) const override;
  std::expected<std::size_t, int> read(int fd, void* buffer, std::size_t size) const override;
  std::expected<std::string, int> canonical(const std::string& path) const override;
  std::expected<void, int> rename(const std::string& from, const std::string& to) const override;
  std::expected<void, int> unlink(const std::string& path) const override;
  std::expected<void, int> chmod(const std::string& path, mode_t mode) const override;
  std::expected<void, int> mkdir(const std::string& path, mode_t mode) const override;

 private:
  struct Node {
    mode_t mode = 0;       // type and permission bits
    std::string contents;  // a file's bytes, a link's target
    std::uint64_t inode = 0;
  };
  void put(const std::string& path, Node node) const;
  // The entry after following links (at most 8), or the errno.
  std::expected<std::string, int> resolve(const std::string& path) const;
  struct stat stat_of(const Node& node) const;

  mutable std::mutex mutex_;
  mutable std::map<std::string, Node> nodes_{{"/", Node{S_IFDIR | 0755, {}, 1}}};
  mutable std::uint64_t next_inode_ = 2;
};

}  // namespace tovrel::platform
