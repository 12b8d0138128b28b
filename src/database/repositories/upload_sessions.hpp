#pragma once
// Upload sessions (stretches of time the upload workers ran) and their per-target rows, as the
// storage commands hand them to the interface.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace tovrel::database::repositories::upload_sessions {

struct UploadSession {
  std::string id{};
  std::string started_at{};
  std::optional<std::string> ended_at{};      // absent while the session is open
  std::optional<std::int64_t> duration_ms{};  // likewise
  std::int64_t total_files_uploaded = 0;
  std::int64_t total_files_failed = 0;
  std::int64_t total_bytes_uploaded = 0;
  std::optional<double> avg_speed_bytes_per_sec{};
  std::optional<double> min_speed_bytes_per_sec{};
  std::optional<double> max_speed_bytes_per_sec{};
  std::optional<double> avg_workers{};
  std::optional<std::int64_t> min_workers{};
  std::optional<std::int64_t> max_workers{};

  nlohmann::ordered_json to_json() const;
  bool operator==(const UploadSession&) const = default;
};

struct UploadSessionTarget {
  std::int64_t id = 0;
  std::string session_id{};
  std::string target_id{};
  std::optional<std::string> target_name{};
  std::int64_t files_uploaded = 0;
  std::int64_t files_failed = 0;
  std::int64_t bytes_uploaded = 0;
  std::optional<double> avg_speed_bytes_per_sec{};
  std::optional<double> min_speed_bytes_per_sec{};
  std::optional<double> max_speed_bytes_per_sec{};

  nlohmann::ordered_json to_json() const;
  bool operator==(const UploadSessionTarget&) const = default;
};

// A session in the history list: an open one has `duration_ms` 0.
struct UploadSessionSummary {
  UploadSession session{};
  bool is_active = false;
  std::int64_t target_count = 0;  // distinct targets of its `upload_metrics` rows

  nlohmann::ordered_json to_json() const;
};

// One target's upload metrics over every session.
struct UploadTargetMetricsSummary {
  std::string target_id{};
  std::string target_name{};  // the target's id when it has no `targets` row
  std::int64_t total_files_uploaded = 0;
  std::int64_t total_files_failed = 0;
  std::int64_t total_bytes_uploaded = 0;
  std::optional<double> avg_speed_bytes_per_sec{};
  std::optional<double> min_speed_bytes_per_sec{};
  std::optional<double> max_speed_bytes_per_sec{};
  std::int64_t session_count = 0;

  nlohmann::ordered_json to_json() const;
};

using SessionDetails = std::pair<UploadSession, std::vector<UploadSessionTarget>>;

// Newest start first.
std::expected<std::vector<UploadSessionSummary>, std::string> get_upload_sessions(
    std::int64_t limit);
// The open session that started last; none when no session is open.
std::expected<std::optional<UploadSession>, std::string> get_active_upload_session();
// Most bytes first; the speeds and byte totals of every status count.
std::expected<std::vector<UploadTargetMetricsSummary>, std::string> get_upload_target_metrics(
    std::int64_t limit);

// The session with its targets, most bytes first; none for an unknown id.
std::expected<std::optional<SessionDetails>, std::string> get_upload_session_details(
    std::string_view session_id);

// The command's answer: [session, [targets...]], or null.
nlohmann::ordered_json session_details_json(const std::optional<SessionDetails>& details);

// The session to tag uploads with: the newest open one (`ended_at` NULL), else a new one started
// at `now` (UTC "%Y-%m-%d %H:%M:%S"). Answers its id.
std::expected<std::string, std::string> start_or_resume_session(std::string_view now);
// The same on the given pool: a session belongs to one database.
std::expected<std::string, std::string> start_or_resume_session(const PoolHandle& pool,
                                                                std::string_view now);

// Closes the session at `ended_at` with its totals, speeds and the worker counts sampled while it
// was open (none: the worker columns stay NULL), then replaces its per-target rows. Not atomic:
// a failure after the session update leaves the session closed without its target rows.
std::expected<void, std::string> close_session(std::string_view session_id,
                                               std::string_view ended_at,
                                               const std::vector<std::size_t>& worker_snapshots);
std::expected<void, std::string> close_session(const PoolHandle& pool, std::string_view session_id,
                                               std::string_view ended_at,
                                               const std::vector<std::size_t>& worker_snapshots);

// Closes every open session at `ended_at` with its duration only; answers how many.
std::expected<std::int64_t, std::string> close_orphan_sessions(std::string_view ended_at);

}  // namespace tovrel::database::repositories::upload_sessions
