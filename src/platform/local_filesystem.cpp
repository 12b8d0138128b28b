/*
 * Wraps system calls on files so that each gives a std::expected holding the result or the errno
 * value. The calls made directly on a path first refuse one holding a NUL byte, while stat and
 * list leave the whole work to shared helpers. The class keeps no state of its own, so one
 * instance serves the whole process.
 */
#include "platform/local_filesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <cerrno>

#include "platform/fs.hpp"

namespace tovrel::platform {
namespace {

class LocalFileSystem final : public FileSystem {
 public:
  std::expected<struct stat, int> stat(const std::string& path) const override {
    return stat_path(path);
  }

  std::expected<struct stat, int> lstat(const std::string& path) const override {
    // A std::string may hold a NUL, but c_str() is read only up to the first one: "/a", NUL, "b"
    // would be looked up as "/a", a different file.
    if (holds_nul(path)) return std::unexpected(EINVAL);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return st;
  }

  std::expected<int, int> open(const std::string& path, int flags, mode_t mode) const override {
    if (holds_nul(path)) return std::unexpected(EINVAL);
    int fd = -1;
    // A signal can interrupt open before it gives a descriptor, so EINTR means try again. The
    // caller owns the descriptor returned.
    do {
      fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }

  std::expected<std::unique_ptr<DirListing>, int> list(const std::string& path) const override {
    return open_dir(path);
  }

  std::expected<std::size_t, int> read(int fd, void* buffer, std::size_t size) const override {
    // Only EINTR is retried. A count below size is passed on as it is, and 0 means end of file.
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  std::expected<std::string, int> canonical(const std::string& path) const override {
    if (holds_nul(path)) return std::unexpected(EINVAL);
    // With a null buffer realpath allocates the result itself, hence the free after the copy.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::unexpected(errno);
    std::string out(real);
    std::free(real);
    return out;
  }

  std::expected<void, int> rename(const std::string& from, const std::string& to) const override {
    if (holds_nul(from) || holds_nul(to)) return std::unexpected(EINVAL);
    return done(::rename(from.c_str(), to.c_str()));
  }

  std::expected<void, int> unlink(const std::string& path) const override {
    if (holds_nul(path)) return std::unexpected(EINVAL);
    return done(::unlink(path.c_str()));
  }

  std::expected<void, int> chmod(const std::string& path, mode_t mode) const override {
    if (holds_nul(path)) return std::unexpected(EINVAL);
    return done(::chmod(path.c_str(), mode));
  }

  std::expected<void, int> mkdir(const std::string& path, mode_t mode) const override {
    if (holds_nul(path)) return std::unexpected(EINVAL);
    return done(::mkdir(path.c_str(), mode));
  }

 private:
  // The system call runs while the argument is evaluated, so errno is read here before anything
  // else can change it.
  static std::expected<void, int> done(int rc) {
    if (rc != 0) return std::unexpected(errno);
    return {};
  }
};

}  // namespace

const FileSystem& real_filesystem() {
  // Leaked on purpose: threads still ending at exit may use it.
  static const auto* local = new LocalFileSystem;
  return *local;
}

}  // namespace tovrel::platform
