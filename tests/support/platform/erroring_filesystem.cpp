#include "support/platform/erroring_filesystem.hpp"

#include <algorithm>

#include "support/platform/names_listing.hpp"

namespace tovrel::platform {
namespace {

class FailingListing : public DirListing {
 public:
  FailingListing(std::unique_ptr<DirListing> inner, std::size_t entries, int error)
      : inner_(std::move(inner)), left_(entries), error_(error) {}

  std::expected<std::optional<std::string>, int> next() override {
    if (left_ == 0) return std::unexpected(error_);
    auto entry = inner_->next();
    if (entry && *entry) --left_;
    return entry;
  }

 private:
  std::unique_ptr<DirListing> inner_;
  std::size_t left_;
  int error_;
};

}  // namespace

void ErroringFileSystem::fail(FsCall call, int error, std::string path, std::size_t after,
                              std::size_t times) {
  const std::lock_guard lock(mutex_);
  faults_.push_back(Fault{call, error, std::move(path), after, times});
}

void ErroringFileSystem::list_in_name_order() {
  const std::lock_guard lock(mutex_);
  sorted_ = true;
}

void ErroringFileSystem::fail_all(int error) {
  const std::lock_guard lock(mutex_);
  all_ = error;
}

std::size_t ErroringFileSystem::calls(FsCall call, const std::string& path) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const auto& s) {
    return s.first == call && (path.empty() || s.second == path);
  }));
}

int ErroringFileSystem::injected(FsCall call, const std::string& path) const {
  const std::lock_guard lock(mutex_);
  seen_.emplace_back(call, path);
  if (all_ != 0) return all_;
  int error = 0;
  for (auto& fault : faults_) {
    if (fault.call != call || (!fault.path.empty() && fault.path != path)) continue;
    const std::size_t n = fault.seen++;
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
  if (sorted_) {
    std::vector<std::string> names;
    for (auto name = (*listing)->next(); name && *name; name = (*listing)->next()) {
      names.push_back(**name);
    }
    std::sort(names.begin(), names.end());
    listing = std::make_unique<NamesListing>(std::move(names));
  }
  for (const auto& fault : faults_) {
    if (fault.call != FsCall::list_entry || (!fault.path.empty() && fault.path != path)) continue;
    return std::make_unique<FailingListing>(std::move(*listing), fault.after, fault.error);
  }
  return listing;
}

std::expected<std::size_t, int> ErroringFileSystem::read(int fd, void* buffer,
                                                         std::size_t size) const {
  std::string path;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = opened_.find(fd); it != opened_.end()) path = it->second;
  }
  if (const int error = injected(FsCall::read, path)) return std::unexpected(error);
  return inner_.read(fd, buffer, size);
}

}  // namespace tovrel::platform
