/*
 * Forwards file calls to an inner file system unless a configured fault answers first. Calls that
 * take a path ask injected, which records the call and picks the error; calls on a descriptor go
 * through injected_on, which first turns the descriptor back into the path it was opened with. An
 * error found there is returned without reaching the inner file system. Faults on list_entry work
 * differently: they wrap the listing so that it breaks partway. One mutex guards the faults, the
 * record of calls and the descriptor map.
 */
#include "support/platform/erroring_filesystem.hpp"

#include <algorithm>

#include "support/platform/names_listing.hpp"

namespace tovrel::platform {
namespace {

// Passes on a set number of entries, then answers every further call with the error. With entries
// 2, a directory of three names fails at the third call, while a directory of one name ends
// normally.
class FailingListing : public DirListing {
 public:
  FailingListing(std::unique_ptr<DirListing> inner, std::size_t entries, int error)
      : inner_(std::move(inner)), left_(entries), error_(error) {}

  std::expected<std::optional<std::string>, int> next() override {
    if (left_ == 0) return std::unexpected(error_);
    auto entry = inner_->next();
    // Only real entries use up the allowance; the end of the listing and inner errors do not.
    if (entry && *entry) --left_;
    return entry;
  }

 private:
  std::unique_ptr<DirListing> inner_;
  std::size_t left_;
  int error_;
};

}  // namespace

// Lets the first `after` matching calls through and fails the next `times`: with after 2 and times
// 1, only the third fails. An empty path matches every path.
void ErroringFileSystem::fail(FsCall call, int error, std::string path, std::size_t after,
                              std::size_t times) {
  const std::lock_guard lock(mutex_);
  faults_.push_back(Fault{call, error, std::move(path), after, times});
}

void ErroringFileSystem::list_in_name_order() {
  const std::lock_guard lock(mutex_);
  sorted_ = true;
}

// Overrides the single faults until it is set back to 0.
void ErroringFileSystem::fail_all(int error) {
  const std::lock_guard lock(mutex_);
  all_ = error;
}

// Counts attempts, including those that were made to fail; an empty path counts the call on all
// paths.
std::size_t ErroringFileSystem::calls(FsCall call, const std::string& path) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const auto& s) {
    return s.first == call && (path.empty() || s.second == path);
  }));
}

int ErroringFileSystem::injected(FsCall call, const std::string& path) const {
  const std::lock_guard lock(mutex_);
  seen_.emplace_back(call, path);
  // Returns before the loop, so the single faults do not count calls made meanwhile.
  if (all_ != 0) return all_;
  int error = 0;
  for (auto& fault : faults_) {
    if (fault.call != call || (!fault.path.empty() && fault.path != path)) continue;
    // Each matching fault counts the call, even when an earlier one already supplied the error, so
    // their windows advance independently. The fault added first wins.
    const std::size_t n = fault.seen++;
    // Testing n >= after first keeps the unsigned subtraction from wrapping, and subtracting
    // avoids the overflow that after + times could have with a huge times.
    if (error == 0 && n >= fault.after && n - fault.after < fault.times) error = fault.error;
  }
  return error;
}

std::expected<struct stat, int> ErroringFileSystem::stat(const std::string& path) const {
  if (const int error = injected(FsCall::stat, path)) return std::unexpected(error);
  return inner_.stat(path);
}

std::expected<struct stat, int> ErroringFileSystem::lstat(const std::string& path) const {
  if (const int error = injected(FsCall::lstat, path)) return std::unexpected(error);
  return inner_.lstat(path);
}

std::expected<int, int> ErroringFileSystem::open(const std::string& path, int flags,
                                                 mode_t mode) const {
  if (const int error = injected(FsCall::open, path)) return std::unexpected(error);
  auto fd = inner_.open(path, flags, mode);
  if (fd) {
    const std::lock_guard lock(mutex_);
    // Assignment replaces an old path when the system hands out the same descriptor number again.
    opened_[*fd] = path;
  }
  return fd;
}

std::expected<std::unique_ptr<DirListing>, int> ErroringFileSystem::list(
    const std::string& path) const {
  if (const int error = injected(FsCall::list, path)) return std::unexpected(error);
  auto listing = inner_.list(path);
  if (!listing) return listing;
  const std::lock_guard lock(mutex_);
  // Sorting comes before the fault wrapper, so a listing cut short after a given number of entries
  // always yields the same names.
  if (sorted_) {
    std::vector<std::string> names;
    for (auto name = (*listing)->next(); name && *name; name = (*listing)->next()) {
      names.push_back(**name);
    }
    std::sort(names.begin(), names.end());
    listing = std::make_unique<NamesListing>(std::move(names));
  }
  for (const auto& fault : faults_) {
    // Here `after` counts entries within one listing and `times` is not consulted, so every
    // matching listing breaks at the same point. The first matching fault is used.
    if (fault.call != FsCall::list_entry || (!fault.path.empty() && fault.path != path)) continue;
    return std::make_unique<FailingListing>(std::move(*listing), fault.after, fault.error);
  }
  return listing;
}

int ErroringFileSystem::injected_on(FsCall call, int fd) const {
  // Stays empty for a descriptor not opened through this object; then only faults without a path
  // can match.
  std::string path;
  {
    // Released at the end of the block because injected locks the same mutex.
    const std::lock_guard lock(mutex_);
    if (const auto it = opened_.find(fd); it != opened_.end()) path = it->second;
  }
  return injected(call, path);
}

std::expected<std::size_t, int> ErroringFileSystem::read(int fd, void* buffer,
                                                         std::size_t size) const {
  if (const int error = injected_on(FsCall::read, fd)) return std::unexpected(error);
  return inner_.read(fd, buffer, size);
}

std::expected<void, int> ErroringFileSystem::seek(int fd, std::uint64_t offset) const {
  if (const int error = injected_on(FsCall::seek, fd)) return std::unexpected(error);
  return inner_.seek(fd, offset);
}

std::expected<std::size_t, int> ErroringFileSystem::write(int fd, const void* data,
                                                          std::size_t size) const {
  if (const int error = injected_on(FsCall::write, fd)) return std::unexpected(error);
  return inner_.write(fd, data, size);
}

std::expected<void, int> ErroringFileSystem::fsync(int fd) const {
  if (const int error = injected_on(FsCall::fsync, fd)) return std::unexpected(error);
  return inner_.fsync(fd);
}

std::expected<void, int> ErroringFileSystem::fchmod(int fd, mode_t mode) const {
  if (const int error = injected_on(FsCall::fchmod, fd)) return std::unexpected(error);
  return inner_.fchmod(fd, mode);
}

std::expected<std::string, int> ErroringFileSystem::canonical(const std::string& path) const {
  if (const int error = injected(FsCall::canonical, path)) return std::unexpected(error);
  return inner_.canonical(path);
}

std::expected<void, int> ErroringFileSystem::rename(const std::string& from,
                                                    const std::string& to) const {
  // Faults and call counts see only the source path of a rename.
  if (const int error = injected(FsCall::rename, from)) return std::unexpected(error);
  return inner_.rename(from, to);
}

std::expected<void, int> ErroringFileSystem::unlink(const std::string& path) const {
  if (const int error = injected(FsCall::unlink, path)) return std::unexpected(error);
  return inner_.unlink(path);
}

std::expected<void, int> ErroringFileSystem::chmod(const std::string& path, mode_t mode) const {
  if (const int error = injected(FsCall::chmod, path)) return std::unexpected(error);
  return inner_.chmod(path, mode);
}

std::expected<void, int> ErroringFileSystem::mkdir(const std::string& path, mode_t mode) const {
  if (const int error = injected(FsCall::mkdir, path)) return std::unexpected(error);
  return inner_.mkdir(path, mode);
}

}  // namespace tovrel::platform
