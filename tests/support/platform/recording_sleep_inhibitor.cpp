/*
 * Imitates an inhibitor with plain numbers in place of real descriptors. Both operations log the
 * call before they look at the set errors, and held_ links them: acquire adds a number that
 * release takes out again.
 */
#include "support/platform/recording_sleep_inhibitor.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "shared/text.hpp"

namespace tovrel::platform {

std::expected<int, std::string> RecordingSleepInhibitor::acquire(std::string_view what,
                                                                 std::string_view who,
                                                                 std::string_view why,
                                                                 std::string_view mode) {
  std::lock_guard lock(mutex_);
  acquired_.push_back({std::string(what), std::string(who), std::string(why), std::string(mode)});
  if (acquire_error_) return std::unexpected(*acquire_error_);
  // Numbers start at 100 and are not reused: two successes give 100 and 101, and a failed acquire
  // in between uses none up.
  held_.push_back(next_);
  return next_++;
}

std::expected<void, std::string> RecordingSleepInhibitor::release(int descriptor) {
  std::lock_guard lock(mutex_);
  released_.push_back(descriptor);
  const auto it = std::find(held_.begin(), held_.end(), descriptor);
  const bool known = it != held_.end();
  // Erased before the error check, so a release made to fail still ends the hold.
  if (known) held_.erase(it);
  if (release_error_) return std::unexpected(*release_error_);
  // A second release of 100, or a number not handed out, gets the system's EBADF text unless a set
  // error came first.
  if (!known) return std::unexpected(shared::os_error_text(EBADF));
  return {};
}

void RecordingSleepInhibitor::fail_acquire(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  acquire_error_ = std::move(error);
}

void RecordingSleepInhibitor::fail_release(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  release_error_ = std::move(error);
}

std::vector<RecordingSleepInhibitor::Acquired> RecordingSleepInhibitor::acquired() const {
  std::lock_guard lock(mutex_);
  return acquired_;
}

std::vector<int> RecordingSleepInhibitor::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

std::vector<int> RecordingSleepInhibitor::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace tovrel::platform
