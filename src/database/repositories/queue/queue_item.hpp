#pragma once
// One row of `uploads` as the queue commands exchange it with the interface, and the one select
// (with its row reader) that every reader of queue items uses.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.hpp"

namespace tovrel::database::repositories::queue {

struct QueueItem {
  std::string id{};
  std::string target_id{};
  std::string target_name{};
  std::string target_type{};
  std::optional<std::int64_t> file_id{};
  std::optional<std::int64_t> folder_id{};
  std::optional<std::string> folder_name{};
  std::optional<std::string> subfolder{};
  std::string file_name{};
  std::string file_path{};
  std::int64_t file_size = 0;
  std::optional<std::string> file_mime{};
  std::optional<std::string> file_extension{};
  std::optional<std::string> media_type{};
  std::optional<std::string> checksum{};
  std::string status{};
  std::int64_t progress = 0;
  std::int64_t retries = 0;
  std::optional<std::string> error{};
  std::optional<std::string> discovered_at{};
  std::optional<std::string> upload_started_at{};
  std::optional<std::string> uploaded_at{};
  std::optional<std::int64_t> monitoring_id{};

  // Unknown keys are ignored; optional fields may be absent or null; integers must be JSON
  // integers within i64.
  static std::expected<QueueItem, std::string> from_json(const nlohmann::json& value);
  // Strict parse of a JSON text (a key given twice is refused), then from_json.
  static std::expected<QueueItem, std::string> parse(std::string_view text);
  // All 23 keys in field order, an absent value as null.
  nlohmann::ordered_json to_json() const;

  bool operator==(const QueueItem&) const = default;
};

// The 23 columns of QueueItem in field order, from `uploads u` left-joined with `targets t`
// (a missing target reads as "Álbum" / "album"). Callers append their WHERE and ORDER BY.
inline constexpr std::string_view kQueueItemSelect =
    "SELECT u.id, u.target_id, COALESCE(t.name, 'Álbum') as target_name, "
    "COALESCE(t.type, 'album') as target_type, u.file_id, u.folder_id, u.folder_name, "
    "u.subfolder, u.file_name, u.file_path, u.file_size, u.file_mime, u.file_extension, "
    "u.media_type, u.checksum, u.status, u.progress, u.retries, u.error, u.discovered_at, "
    "u.upload_started_at, u.uploaded_at, u.monitoring_id FROM uploads u LEFT JOIN targets t ON "
    "u.target_id = t.id";

// One row of kQueueItemSelect.
std::expected<QueueItem, SqlError> read_queue_item(const Row& row);

}  // namespace tovrel::database::repositories::queue
