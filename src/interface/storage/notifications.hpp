#pragma once
// The notification center's commands: the newest notifications, full-text search, marking
// read, the unread count, clearing and trimming the history, and the batch window of the
// running notification manager.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/repositories/notifications.hpp"

namespace tovrel::interface::storage {

inline constexpr std::uint64_t kDefaultNotificationLimit = 50;
inline constexpr std::uint32_t kDefaultCleanupDays = 30;
inline constexpr std::uint64_t kMinBatchWindowSecs = 5;
inline constexpr std::uint64_t kMaxBatchWindowSecs = 300;

using database::repositories::Notification;

std::expected<std::vector<Notification>, std::string> get_notifications(
    std::optional<std::uint64_t> limit, std::optional<bool> only_unread);
std::expected<std::vector<Notification>, std::string> search_notifications(
    const std::string& query, std::optional<std::uint64_t> limit);
std::expected<void, std::string> mark_notification_as_read(const std::string& id);

// The running manager's window; 30 while no manager exists.
std::uint64_t get_notification_batch_window_secs();
// Clamps to 5..300, stores it in the running manager (memory only) and answers what was
// stored; "NotificationManager não inicializado" while no manager exists.
std::expected<std::uint64_t, std::string> set_notification_batch_window_secs(std::uint64_t secs);

std::expected<std::int64_t, std::string> cleanup_old_notifications(
    std::optional<std::uint32_t> days);
std::expected<std::int64_t, std::string> get_unread_count();
std::expected<void, std::string> clear_all_notifications();
std::expected<void, std::string> mark_all_notifications_as_read();

}  // namespace tovrel::interface::storage
