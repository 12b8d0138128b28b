/*
 * Reads two things about a path: a metadata stamp, and whether some process has the file open for
 * writing. Both take their file access through the given FileSystem and turn refusals into values,
 * an errno for the stamp and Writers::unknown for the probe.
 */
#include "platform/file_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/fs.hpp"

namespace tovrel::platform {
namespace {

// Seconds and fraction in one number, so stamps compare at full resolution: 1 s and 500 ns become
// 1'000'000'500.
std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISDIR(mode)) return EntryType::folder;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::other;
}

// A writer opening the file while the probe holds its lease makes the kernel signal this
// process with SIGIO, whose default action ends it. Nothing here uses SIGIO otherwise.
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // A handler that is already installed stays; only the default action is replaced.
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGIO, &ignore, nullptr);
    }
  });
}

}  // namespace

std::expected<FileStamp, int> stamp_of(const std::string& path, bool follow_links,
                                       const FileSystem& fs) {
  if (holds_nul(path)) return std::unexpected(ENOENT);
  const auto st = follow_links ? fs.stat(path) : fs.lstat(path);
  if (!st) return std::unexpected(st.error());
  FileStamp stamp;
  stamp.type = type_of(st->st_mode);
  stamp.size = static_cast<std::uint64_t>(st->st_size);
  stamp.mtime_ns = nanoseconds(st->st_mtim);
  stamp.ctime_ns = nanoseconds(st->st_ctim);
  stamp.device = static_cast<std::uint64_t>(st->st_dev);
  stamp.inode = static_cast<std::uint64_t>(st->st_ino);
  return stamp;
}

Writers probe_writers(const std::string& path, const FileSystem& fs) {
  ignore_lease_breaks();
  // O_NONBLOCK keeps a FIFO with no writer from holding up the open, and O_NOFOLLOW makes a link
  // fail here, which comes out as unknown.
  const auto opened = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) return Writers::unknown;
  const int fd = *opened;
  Writers answer = Writers::none;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    // errno is read before close, which could overwrite it.
    answer = errno == EAGAIN ? Writers::writing : Writers::unknown;
  }
  ::close(fd);
  return answer;
}

}  // namespace tovrel::platform
