#pragma once
// Batches file notifications per kind and target over a time window, then delivers each batch
// once: a stored row, the interface event "notification:batch" and, for some kinds, a desktop
// notification while the main window is not in front.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/repositories/notifications.hpp"
#include "platform/app_handle.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::modules::notifications {

inline constexpr std::uint64_t kDefaultBatchWindowSecs = 30;
// A delivery of this many files builds tens of MB of text and trees, freed at once but kept by
// the allocator (the last one of a run for as long as the program idles): memory goes back
// after it.
inline constexpr std::size_t kFilesPerMemoryReturn = 2000;
inline constexpr std::string_view kBatchEvent = "notification:batch";
inline constexpr std::string_view kSystemKind = "system";

struct FileInfo {
  std::string name;
  std::uint64_t size = 0;
  std::string path;
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct NotificationData {
  std::string title;
  std::string message;
  std::vector<FileInfo> files;
  std::uint64_t count = 0;
  std::vector<std::string> preview;
  std::string target_name;
  std::optional<std::string> error_details;
};

// Keys in ascending order; "error_details" only when there are some.
nlohmann::json to_json_value(const NotificationData& data);

// Title and message of a batch in the current interface language.
std::string batch_title(std::string_view kind, std::size_t count, std::string_view target_name);
std::string batch_message(const std::vector<FileInfo>& files);

// Runs delayed work off the calling thread. The delay is asked for when the waiting starts.
class FlushScheduler {
 public:
  virtual ~FlushScheduler();
  virtual void schedule(std::function<std::chrono::milliseconds()> delay,
                        std::function<void()> task) = 0;
};

// Waits on a task of the shared spawn pool.
class RuntimeFlushScheduler : public FlushScheduler {
 public:
  void schedule(std::function<std::chrono::milliseconds()> delay,
                std::function<void()> task) override;
};

using PersistFn =
    std::function<std::expected<void, std::string>(const database::repositories::NewNotification&)>;

struct NotificationManagerOptions {
  std::uint64_t batch_window_secs = kDefaultBatchWindowSecs;
  bool native_notifications_enabled = true;
  // Empty: a RuntimeFlushScheduler.
  std::shared_ptr<FlushScheduler> scheduler;
  // One insert attempt; empty: repositories::create_notification.
  PersistFn persist;
  // Sleep between write attempts; empty: a plain blocking sleep.
  runtime::SleepFn retry_sleep;
  // Run after a delivery of kFilesPerMemoryReturn files or more; empty:
  // database::give_memory_back.
  std::function<void()> give_memory_back;
};

class NotificationManager : public std::enable_shared_from_this<NotificationManager> {
 public:
  static std::shared_ptr<NotificationManager> create(
      std::shared_ptr<platform::AppHandle> app_handle, NotificationManagerOptions options = {});

  NotificationManager(const NotificationManager&) = delete;
  NotificationManager& operator=(const NotificationManager&) = delete;

  // Adds files to the batch of kind and target; the first add of a batch fixes its target name
  // and error details and schedules its delivery one window later. Never fails.
  void add_batch(std::string notification_type, std::vector<FileInfo> files, std::string target_id,
                 std::string target_name, std::optional<std::string> error_details);

  // Delivers the batch open under `key` now, if there is one.
  void flush_batch(const std::string& key);
  // Delivers one notice of the program itself ("system") at once, without batching: the stored
  // row and the interface event.
  void deliver_system(std::string title, std::string message);

  std::uint64_t batch_window_secs() const;
  // Applies to flushes that start waiting afterwards.
  void set_batch_window_secs(std::uint64_t secs);

  bool native_notifications_enabled() const { return native_notifications_enabled_; }

 private:
  struct BatchAccumulator {
    std::string notification_type;
    std::string target_id;
    std::string target_name;
    std::vector<FileInfo> files;
    std::optional<std::string> error_details;
  };

  NotificationManager(std::shared_ptr<platform::AppHandle> app_handle,
                      NotificationManagerOptions options);

  void persist(const std::string& kind, const std::string& target_id, const nlohmann::json& data);
  void emit(const std::string& kind, const nlohmann::json& data);
  void show_native(const std::string& title, const std::string& message);

  std::mutex batches_mutex_;
  std::unordered_map<std::string, BatchAccumulator> batches_;
  std::mutex scheduled_mutex_;
  std::unordered_set<std::string> scheduled_;
  std::atomic<std::uint64_t> batch_window_secs_;
  std::shared_ptr<platform::AppHandle> app_handle_;
  const bool native_notifications_enabled_;
  std::shared_ptr<FlushScheduler> scheduler_;
  PersistFn persist_;
  runtime::SleepFn retry_sleep_;
  std::function<void()> give_memory_back_;
};

}  // namespace tovrel::modules::notifications
