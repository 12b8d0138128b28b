/*
 * Fills in defaults for omitted arguments and forwards to the notification repository, whose text
 * errors pass through unchanged. The batch window takes another path: it is read from and written
 * to the running notification manager, so it depends on that manager existing.
 */
#include "interface/storage/notifications.hpp"

#include <algorithm>

#include "modules/notifications/notify.hpp"

namespace tovrel::interface::storage {

namespace repo = database::repositories;

std::expected<std::vector<Notification>, std::string> get_notifications(
    std::optional<std::uint64_t> limit, std::optional<bool> only_unread) {
  // Only a missing limit becomes 50; an explicit 0 is passed on as 0. A missing only_unread means
  // read and unread together.
  return repo::get_notifications(limit.value_or(kDefaultNotificationLimit),
                                 only_unread.value_or(false));
}

std::expected<std::vector<Notification>, std::string> search_notifications(
    const std::string& query, std::optional<std::uint64_t> limit) {
  return repo::search_notifications(query, limit.value_or(kDefaultNotificationLimit));
}

std::expected<void, std::string> mark_notification_as_read(const std::string& id) {
  return repo::mark_notification_as_read(id);
}

// Reading never fails, so a returned default does not show that a manager is running. The setter
// reports an error in that same state.
std::uint64_t get_notification_batch_window_secs() {
  auto manager = modules::notifications::get_notification_manager();
  return manager ? manager->batch_window_secs() : modules::notifications::kDefaultBatchWindowSecs;
}

std::expected<std::uint64_t, std::string> set_notification_batch_window_secs(std::uint64_t secs) {
  auto manager = modules::notifications::get_notification_manager();
  if (!manager) return std::unexpected(std::string("NotificationManager não inicializado"));
  // For example, 2 is stored as 5, 60 stays 60 and 1000 becomes 300.
  const std::uint64_t stored = std::clamp(secs, kMinBatchWindowSecs, kMaxBatchWindowSecs);
  manager->set_batch_window_secs(stored);
  return stored;
}

std::expected<std::int64_t, std::string> cleanup_old_notifications(
    std::optional<std::uint32_t> days) {
  return repo::cleanup_old_notifications(days.value_or(kDefaultCleanupDays));
}

std::expected<std::int64_t, std::string> get_unread_count() { return repo::get_unread_count(); }

std::expected<void, std::string> clear_all_notifications() {
  return repo::clear_all_notifications();
}

std::expected<void, std::string> mark_all_notifications_as_read() {
  return repo::mark_all_notifications_as_read();
}

}  // namespace tovrel::interface::storage
