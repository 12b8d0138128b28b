/*
 * Puts switchable failures in front of NullOpener: an override with an error set returns it at
 * once, so the base never sees that request.
 */
#include "support/platform/recording_opener.hpp"

#include <utility>

namespace tovrel::platform {

std::expected<void, std::string> RecordingOpener::launch_uri(const std::string& uri) {
  {
    // The inner block drops the lock before the base call, so mutex_ guards just the two errors
    // and isn't held while NullOpener runs.
    std::lock_guard lock(mutex_);
    if (launch_error_) return std::unexpected(*launch_error_);
  }
  return NullOpener::launch_uri(uri);
}

std::expected<void, std::string> RecordingOpener::show_item(const std::string& file_uri) {
  {
    std::lock_guard lock(mutex_);
    if (show_error_) return std::unexpected(*show_error_);
  }
  return NullOpener::show_item(file_uri);
}

void RecordingOpener::fail_launch(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  launch_error_ = std::move(error);
}

void RecordingOpener::fail_show(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  show_error_ = std::move(error);
}

void RecordingOpener::clear() {
  NullOpener::clear();
  std::lock_guard lock(mutex_);
  launch_error_.reset();
  show_error_.reset();
}

}  // namespace tovrel::platform
