#pragma once
// Figures about the signed-in user's database for the start-up report and the upload
// statistics; each collector reads on one pooled connection of its own and writes nothing.
// Every collector fails only without a pool (its text) or a connection ("Erro ao obter conexão
// com DB"); a count or sum that cannot be read is 0.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::database {

struct UploadTypeStats {
  std::int64_t total = 0;
  std::int64_t successful = 0;  // 'done'
  std::int64_t failed = 0;      // 'failed'

  // total, successful, failed
  nlohmann::ordered_json to_json() const;
  bool operator==(const UploadTypeStats&) const = default;
};

// Uploads added by hand (no monitoring) and found by a monitoring.
struct UploadStatsByType {
  UploadTypeStats manual;
  UploadTypeStats sync;

  nlohmann::ordered_json to_json() const;
  bool operator==(const UploadStatsByType&) const = default;
};

std::expected<UploadStatsByType, std::string> collect_upload_stats();

// The queue by status, and the bytes of every upload row whatever its status.
struct QueueMetrics {
  std::int64_t pending = 0;
  std::int64_t uploading = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t total_size_bytes = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const QueueMetrics&) const = default;
};

std::expected<QueueMetrics, std::string> collect_queue_metrics();

// One monitoring row, removed ones included.
struct MonitorFolder {
  std::int64_t id = 0;
  std::string path;
  std::string status;
  std::optional<std::string> last_sync;  // last_scan_at

  nlohmann::ordered_json to_json() const;
  bool operator==(const MonitorFolder&) const = default;
};

struct MonitorMetrics {
  std::int64_t active = 0;
  std::int64_t paused = 0;
  std::int64_t total = 0;
  std::vector<MonitorFolder> folders;  // by id

  nlohmann::ordered_json to_json() const;
  bool operator==(const MonitorMetrics&) const = default;
};

// Also fails with the database's text when the folder listing cannot be prepared; a row that
// cannot be read is left out, and a failing step ends the listing with the rows read so far.
std::expected<MonitorMetrics, std::string> collect_monitor_metrics();

struct LogMetrics {
  std::int64_t total = 0;
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  std::int64_t total_size_bytes = 0;  // characters of every message

  nlohmann::ordered_json to_json() const;
  bool operator==(const LogMetrics&) const = default;
};

std::expected<LogMetrics, std::string> collect_log_metrics();

}  // namespace tovrel::database
