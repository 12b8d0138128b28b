#pragma once
// UTC timestamps in the three text forms the system stores and prints, and their parsers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::shared {

using Clock = std::chrono::system_clock;

// "2025-03-10 12:00:00" (UTC, fraction dropped).
std::string format_db_timestamp(Clock::time_point time);
// "2025-03-10T12:00:00+00:00", with ".123", ".123456" or ".123456789" when the instant has a
// fraction: the shortest of the three that is exact.
std::string format_rfc3339(Clock::time_point time);
// "2025-03-10T12:00:00.000000Z".
std::string format_rfc3339_micros_z(Clock::time_point time);

std::string now_db();
std::string now_rfc3339();

// Exactly "YYYY-MM-DD HH:MM:SS", read as UTC.
std::optional<Clock::time_point> parse_db_timestamp(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" or a blank may stand for "T" and "z"
// for "Z"; fraction digits beyond nanoseconds are dropped.
std::optional<Clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace tovrel::shared
