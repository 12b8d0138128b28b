#pragma once
// Repository of the `notifications` table: the stored record and its row reader, the insert
// of a delivered batch, the lists and full-text search of the notification center, marking
// read, and the housekeeping of the history together with its full-text index.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"

namespace tovrel::database::repositories {

struct Notification {
  std::string id;
  std::string type;
  std::string data;  // the stored JSON text
  std::optional<std::string> target_id;
  std::optional<std::string> upload_id;
  std::optional<std::string> notifiable_type;
  std::optional<std::string> notifiable_id;
  std::optional<std::string> read_at;
  std::string created_at;
};

// The columns `read_notification_row` expects, in its order.
inline constexpr std::string_view kNotificationColumns =
    "id, type, data, target_id, upload_id, notifiable_type, notifiable_id, read_at, created_at";

// Keys in field order; "data" stays a JSON string, absent values are null.
void to_json(nlohmann::ordered_json& j, const Notification& n);

// Columns 0, 1, 2 and 8 must be texts; 3 to 7 are optional texts.
std::expected<Notification, SqlError> read_notification_row(const Row& row);

struct NewNotification {
  std::string id;
  std::string type;
  std::string target_id;
  std::string data;
  std::string created_at;
};

// One insert attempt. A target without a `targets` row is stored as a NULL target id; its
// name is still in the data.
std::expected<void, std::string> create_notification(const NewNotification& row);

// Removes every notification and every full-text row, both or neither.
std::expected<void, std::string> clear_all_notifications();

// The newest `limit` notifications (limits beyond the i64 range are the i64 maximum), only the
// unread ones when asked.
std::expected<std::vector<Notification>, std::string> get_notifications(std::uint64_t limit,
                                                                        bool only_unread);
// `query` is an FTS5 expression, used as given; best rank first, then newest. A malformed
// expression fails on the first step: "Erro ao coletar resultados FTS5: <parser message>".
std::expected<std::vector<Notification>, std::string> search_notifications(std::string_view query,
                                                                           std::uint64_t limit);
// Sets `read_at` to now, also when it was set before; an unknown id changes nothing.
std::expected<void, std::string> mark_notification_as_read(std::string_view id);
// Only the unread ones: a read notification keeps its first `read_at`.
std::expected<void, std::string> mark_all_notifications_as_read();
std::expected<std::int64_t, std::string> get_unread_count();
// Deletes the notifications created more than `days` days ago; answers how many went.
std::expected<std::int64_t, std::string> cleanup_old_notifications(std::uint32_t days);

}  // namespace tovrel::database::repositories
