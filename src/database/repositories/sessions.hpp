#pragma once
// Repository of the `sessions` table: stretches of continuous activity that end after a
// quarter of an hour without any.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tovrel::database::repositories
