#pragma once
// Repository of the `sessions` table: stretches of continuous activity that end after a
// quarter of an hour without any, and the discovery and upload figures recorded per target
// into them (`session_metrics`).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/time.hpp"

namespace tovrel::database::repositories {

inline constexpr std::int64_t kSessionInactivityTimeoutMinutes = 15;

struct Session {
  std::string id;
  std::string started_at;
  std::optional<std::string> ended_at;
  bool is_active = false;
  std::string last_activity_at;
  std::int64_t inactivity_timeout_minutes = kSessionInactivityTimeoutMinutes;

  nlohmann::ordered_json to_json() const;
};

// The figures of `session_metrics` rows summed up, with their speed.
struct MetricTotals {
  std::int64_t total_photos = 0;
  std::int64_t total_videos = 0;
  std::int64_t total_discovered = 0;
  std::int64_t total_ignored = 0;
  std::int64_t total_failed = 0;
  std::int64_t total_bytes = 0;
  std::int64_t total_time_ms = 0;
  std::optional<double> avg_speed;  // bytes per second; none without upload time

  // Adds the eight keys in their order.
  void write(nlohmann::ordered_json& out) const;
};

// One usage session with the figures recorded into it.
struct SessionSummary {
  std::string id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::int64_t duration_ms = 0;  // 0 while open or when a time cannot be read
  bool is_active = false;
  MetricTotals totals;
  std::int64_t target_count = 0;

  nlohmann::ordered_json to_json() const;
};

// One target's figures summed over every session.
struct TargetMetricsSummary {
  std::string target_id;
  std::string target_name;  // the target's id when it has no `targets` row
  MetricTotals totals;
  std::int64_t session_count = 0;

  nlohmann::ordered_json to_json() const;
};

// The current time; empty means the system clock.
using SessionClock = std::function<shared::Clock::time_point()>;

std::expected<Session, std::string> create_new_session(const SessionClock& clock = {});
// An unknown id changes nothing and is no failure.
std::expected<void, std::string> update_session_activity(std::string_view session_id,
                                                         const SessionClock& clock = {});
// The active session that started last, closed and replaced by a new one when its last
// activity lies more whole minutes back than its timeout. Records no activity itself.
std::expected<Session, std::string> get_or_create_active_session(const SessionClock& clock = {});

// Closes the active sessions idle for longer than their timeout, counted in fractional
// minutes; answers how many.
std::expected<std::int64_t, std::string> check_inactive_sessions(const SessionClock& clock = {});
// The open session that started last; creates, closes and touches nothing.
std::expected<std::optional<Session>, std::string> get_active_session();

// Each recording takes the current session, refreshes its activity and then adds its figures
// to the session's row of the target; a target without a `targets` row fails on the foreign
// key after the activity was refreshed.
std::expected<void, std::string> record_discovered_files(std::string_view target_id,
                                                         std::int64_t discovered,
                                                         std::int64_t ignored,
                                                         const SessionClock& clock = {});
// One upload of a photo or a video; the row's average speed is its total bytes over its total
// time (none while that time is 0).
std::expected<void, std::string> record_upload_metrics(std::string_view target_id, bool is_photo,
                                                       std::int64_t bytes, std::int64_t duration_ms,
                                                       const SessionClock& clock = {});

// Most bytes first.
std::expected<std::vector<TargetMetricsSummary>, std::string> get_target_metrics(
    std::int64_t limit);
// Newest start first.
std::expected<std::vector<SessionSummary>, std::string> get_recent_sessions(std::int64_t limit);

}  // namespace tovrel::database::repositories
