#pragma once
// A file system for tests that passes every call on to another (the machine's by default) and
// fails the calls it is told to, with the errno it is told: every call, or one kind of call on
// one path, after a number of successful ones.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/local_filesystem.hpp"

namespace tovrel::platform {

enum class FsCall {
  stat,
  lstat,
  open,
  list,
  list_entry,
  read,
  seek,
  write,
  fsync,
  fchmod,
  rename,
  unlink,
  chmod,
  mkdir,
  canonical
};

class ErroringFileSystem : public FileSystem {
 public:
  explicit ErroringFileSystem(const FileSystem& inner = real_filesystem()) : inner_(inner) {}

  // From now on `call` fails with `error` on `path` (empty: on any path) `times` times, once
  // `after` such calls have passed. A list_entry fault ends every listing of the path with the
  // error after `after` entries; a descriptor's call (read, seek, write, fsync, fchmod) counts
  // on the path it was opened on here; a rename counts on its source.
  void fail(FsCall call, int error, std::string path = {}, std::size_t after = 0,
            std::size_t times = SIZE_MAX);
  // Every call fails with `error`.
  void fail_all(int error);
  // Listings come in byte order of the names, so that a test knows the order entries are met
  // in (a failing read ends the names read so far).
  void list_in_name_order();
  // The calls of that kind made so far on `path` (empty: on any path), failed ones included.
  std::size_t calls(FsCall call, const std::string& path = {}) const;

  std::expected<struct stat, int> stat(const std::string& path) const override;
  std::expected<struct stat, int> lstat(const std::string& path) const override;
  std::expected<int, int> open(const std::string& path, int flags, mode_t mode) const override;
  std::expected<std::unique_ptr<DirListing>, int> list(const std::string& path) const override;
  std::expected<std::size_t, int> read(int fd, void* buffer, std::size_t size) const override;
  std::expected<void, int> seek(int fd, std::uint64_t offset) const override;
  std::expected<std::size_t, int> write(int fd, const void* data, std::size_t size) const override;
  std::expected<void, int> fsync(int fd) const override;
  std::expected<void, int> fchmod(int fd, mode_t mode) const override;
  std::expected<std::string, int> canonical(const std::string& path) const override;
  std::expected<void, int> rename(const std::string& from, const std::string& to) const override;
  std::expected<void, int> unlink(const std::string& path) const override;
  std::expected<void, int> chmod(const std::string& path, mode_t mode) const override;
  std::expected<void, int> mkdir(const std::string& path, mode_t mode) const override;

 protected:
  const FileSystem& inner() const { return inner_; }

 private:
  struct Fault {
    FsCall call;
    int error;
    std::string path;
    std::size_t after;
    std::size_t times;
    std::size_t seen = 0;
  };
  // The errno the call on `path` fails with, 0 when it passes; counts the call.
  int injected(FsCall call, const std::string& path) const;
  // The same for a call on a descriptor, counted on the path it was opened on.
  int injected_on(FsCall call, int fd) const;

  const FileSystem& inner_;
  mutable std::mutex mutex_;
  mutable std::vector<Fault> faults_;
  mutable std::vector<std::pair<FsCall, std::string>> seen_;
  mutable std::map<int, std::string> opened_;  // descriptor -> the path it was opened on
  int all_ = 0;
  bool sorted_ = false;
};

}  // namespace tovrel::platform
