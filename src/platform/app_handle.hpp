#pragma once
// The application handle through which the back end reaches the shell: events to the
// interface, the focus of the main window, desktop notifications. Plus a recording fake.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::platform {

class AppHandle {
 public:
  virtual ~AppHandle();
  // Sends the event with its payload to the interface; the payload keeps its key order.
  virtual std::expected<void, std::string> emit(const std::string& event,
                                                const nlohmann::ordered_json& payload) = 0;
  // Whether the window labelled "main" has the focus; no value when there is no such window.
  virtual std::optional<bool> main_window_focused() = 0;
  virtual void show_notification(const std::string& title, const std::string& body) = 0;
};

// Records what the back end asked of the shell; safe to use from any thread.
class RecordingAppHandle : public AppHandle {
 public:
  struct EmittedEvent {
    std::string event;
    nlohmann::ordered_json payload;
    friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
  };
  struct Notification {
    std::string title;
    std::string body;
    friend bool operator==(const Notification&, const Notification&) = default;
  };

  std::expected<void, std::string> emit(const std::string& event,
                                        const nlohmann::ordered_json& payload) override;
  std::optional<bool> main_window_focused() override;
  void show_notification(const std::string& title, const std::string& body) override;

  // nullopt: no window "main" (the default is a window without focus).
  void set_main_window_focused(std::optional<bool> focused);
  // While set, every emit fails with this text and records nothing.
  void set_emit_failure(std::optional<std::string> error);

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(const std::string& event) const;
  std::vector<Notification> notifications() const;
  std::size_t emit_attempts() const;
  void clear();

  // Waits until at least `count` events (or notifications) were recorded.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_notifications(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::vector<Notification> notifications_;
  std::optional<bool> focused_ = false;
  std::optional<std::string> emit_failure_;
  std::size_t emit_attempts_ = 0;
};

}  // namespace tovrel::platform
