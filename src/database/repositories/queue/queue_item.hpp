#pragma once
// One row of `uploads` as the queue and its readers pass it around.
#include <cstdint>
#include <optional>
#include <string>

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

  bool operator==(const QueueItem&) const = default;
};

}  // namespace tovrel::database::repositories::queue
