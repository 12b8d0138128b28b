/*
 * Holds the FileSystem calls that have a default, which go straight to the kernel by descriptor,
 * and helpers built on top of the interface. The helpers reach paths only through the FileSystem
 * they are given, so an override sees their stats, opens, reads, writes and folder creation.
 * Errors travel up as errno values, captured right after the failing call.
 */
#include "platform/filesystem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/fs.hpp"

namespace tovrel::platform {
namespace {

// Runs a descriptor call again while a signal cuts it short; the errno when it fails.
template <class Call>
auto retrying(Call&& call) {
  // errno is looked at only after a negative result, since a successful call leaves an old value
  // in it. EINTR means the call did nothing yet, so repeating it is harmless.
  for (;;) {
    const auto rc = call();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

std::expected<void, int> ok_or_errno(int rc) {
  if (rc != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

FileSystem::~FileSystem() = default;

std::expected<void, int> FileSystem::seek(int fd, std::uint64_t offset) const {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno);
  return {};
}

std::expected<std::size_t, int> FileSystem::write(int fd, const void* data,
                                                  std::size_t size) const {
  const ssize_t n = retrying([&] { return ::write(fd, data, size); });
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

std::expected<void, int> FileSystem::fsync(int fd) const {
  return ok_or_errno(retrying([&] { return ::fsync(fd); }));
}

std::expected<void, int> FileSystem::fchmod(int fd, mode_t mode) const {
  return ok_or_errno(::fchmod(fd, mode));
}

bool exists(const FileSystem& fs, const std::string& path) { return fs.stat(path).has_value(); }

bool is_directory(const FileSystem& fs, const std::string& path) {
  const auto st = fs.stat(path);
  return st && S_ISDIR(st->st_mode);
}

std::expected<std::uint64_t, int> file_size(const FileSystem& fs, const std::string& path) {
  const auto st = fs.stat(path);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

// Walks up from the full path, moving one name at a time from head to tail, until canonical
// accepts the head. With "/data/a/b", where only "/data" exists and links to "/mnt", tail grows to
// "a/b" and the answer is "/mnt/a/b".
std::expected<std::string, int> weakly_canonical(const FileSystem& fs, const std::string& path) {
  std::filesystem::path head(path);
  std::filesystem::path tail;
  while (!head.empty()) {
    if (auto real = fs.canonical(head.string())) {
      if (tail.empty()) return *real;  // "/" with nothing after it would add a trailing "/"
      return (std::filesystem::path(*real) / tail).lexically_normal().string();
    } else if (real.error() != ENOENT && real.error() != ENOTDIR) {
      return std::unexpected(real.error());
    }
    // The root is its own parent, so without this check a refused "/" would loop forever. A
    // relative path ends instead when its parent becomes empty.
    if (head == head.parent_path()) break;
    tail = tail.empty() ? head.filename() : head.filename() / tail;
    head = head.parent_path();
  }
  return std::filesystem::path(path).lexically_normal().string();
}

std::expected<void, int> write_all(const FileSystem& fs, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = fs.write(fd, bytes.data(), bytes.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(EIO);  // no progress: never spin on it
    // A short write only moves the view forward: 10 bytes of which 4 were taken leave 6 for the
    // next round.
    bytes.remove_prefix(*n);
  }
  return {};
}

std::expected<std::string, int> read_file(const FileSystem& fs, const std::string& path) {
  const auto fd = fs.open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  // Grows by what each read returns until a read of 0 marks the end, so no size is needed
  // beforehand. A failed read drops what was gathered, and the descriptor is closed on both ways
  // out.
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const auto n = fs.read(*fd, buffer, sizeof buffer);
    if (!n) {
      ::close(*fd);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  ::close(*fd);
  return out;
}

std::expected<void, int> remove_file(const FileSystem& fs, const std::string& path) {
  if (auto removed = fs.unlink(path); !removed && removed.error() != ENOENT) return removed;
  return {};
}

std::expected<void, int> create_dirs(const FileSystem& fs, const std::string& dir, mode_t mode,
                                     bool exact_mode) {
  if (dir.empty() || holds_nul(dir)) return std::unexpected(EINVAL);
  // The folders to create, deepest first, up to the first that exists.
  std::vector<std::string> missing;
  // For "/a/b/c" with only "/a" present, this collects "/a/b/c" and "/a/b" and stops at "/a". The
  // normalised text has no trailing slash, so each cut removes exactly one name.
  for (std::string p = lexically_normal(dir); !p.empty() && p != "/";) {
    if (const auto st = fs.stat(p)) {
      if (!S_ISDIR(st->st_mode)) return std::unexpected(ENOTDIR);
      break;
    } else if (st.error() != ENOENT) {
      return std::unexpected(st.error());
    }
    missing.push_back(p);
    const auto slash = p.rfind('/');
    // A slash at position 0 keeps "/" as the parent, and no slash at all leaves an empty string;
    // both end the loop.
    p = slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
  }
  // Walked backwards because mkdir needs the parent to exist. A failure midway leaves the folders
  // already made in place.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = fs.mkdir(*it, mode); !made) {
      if (made.error() == EEXIST) continue;  // made meanwhile by someone else: theirs, left alone
      return made;
    }
    // The umask may have taken bits away; the folder is ours.
    if (exact_mode) {
      if (auto exact = fs.chmod(*it, mode); !exact) return exact;
    }
  }
  return {};
}

}  // namespace tovrel::platform
