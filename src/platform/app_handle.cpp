#include "platform/app_handle.hpp"

namespace tovrel::platform {

AppHandle::~AppHandle() = default;

std::expected<void, std::string> RecordingAppHandle::emit(
    const std::string& event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  ++emit_attempts_;
  if (emit_failure_) return std::unexpected(*emit_failure_);
  events_.push_back({event, payload});
  changed_.notify_all();
  return {};
}

std::optional<bool> RecordingAppHandle::main_window_focused() {
  std::lock_guard lock(mutex_);
  return focused_;
}

void RecordingAppHandle::show_notification(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body});
  changed_.notify_all();
}

void RecordingAppHandle::set_main_window_focused(std::optional<bool> focused) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
}

void RecordingAppHandle::set_emit_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(error);
}

std::vector<RecordingAppHandle::EmittedEvent> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingAppHandle::EmittedEvent> RecordingAppHandle::events_named(
    const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

std::vector<RecordingAppHandle::Notification> RecordingAppHandle::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::size_t RecordingAppHandle::emit_attempts() const {
  std::lock_guard lock(mutex_);
  return emit_attempts_;
}

void RecordingAppHandle::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  notifications_.clear();
  emit_attempts_ = 0;
}

bool RecordingAppHandle::wait_for_events(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

bool RecordingAppHandle::wait_for_notifications(std::size_t count,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return notifications_.size() >= count; });
}

}  // namespace tovrel::platform
