#pragma once
// The facts an activity-log entry is built from: one upload, or one monitoring event.
#include <cstdint>
#include <optional>
#include <string>

namespace tovrel::modules::logging {

struct UploadLogParams {
  std::string upload_id{};
  std::optional<std::int64_t> file_id{};
  std::optional<std::int64_t> folder_id{};
  std::optional<std::int64_t> monitoring_id{};
  std::string file_name{};
  std::int64_t file_size = 0;
  std::string media_type{};  // "photo" or "video"
  std::string target_id{};
  std::string target_name{};
  std::string target_type{};  // "album" or "evento"
  std::optional<std::string> folder_name{};
  std::optional<std::string> checksum{};
  std::optional<std::string> error{};
  std::optional<std::string> error_code{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::int64_t> upload_speed_bps{};
  std::int64_t retries = 0;

  bool operator==(const UploadLogParams&) const = default;
};

struct MonitoringLogParams {
  // Stored as the entry's folder id; the start of a monitoring passes the monitoring's id.
  std::optional<std::int64_t> folder_id{};
  std::optional<std::int64_t> file_id{};
  std::string target_id{};
  std::string target_name{};
  std::string target_type{};
  // For the caller's message text only.
  std::optional<std::string> path{};
  std::optional<std::string> folder_name{};
  std::optional<std::string> file_name{};
  std::optional<std::string> error{};
};

}  // namespace tovrel::modules::logging
