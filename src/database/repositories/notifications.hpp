#pragma once
// Repository of the `notifications` table: the stored record and its row reader, the insert
// of a delivered batch, and clearing the history together with its full-text index.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tovrel::database::repositories
