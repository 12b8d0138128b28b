/*
 * Writes UTC instants as text and reads them back. The formatters break an instant into Parts with
 * split and share date_time for the part up to the seconds, differing in separator, fraction and
 * zone. The parsers share date_time_prefix for the same 19 characters, and parse_rfc3339 goes on
 * with fraction and offset. Bad input gives an empty optional, never a partial result.
 */
#include "shared/time.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tovrel::shared {
namespace {

using namespace std::chrono;

struct Parts {
  int year;
  unsigned month, day;
  long hour, minute, second;
  std::int64_t nanos;
};

// Calendar arithmetic of <chrono>: no libc time functions, so no locale and no shared state.
Parts split(Clock::time_point time) {
  // Rounds down and not toward zero, so nanos is never negative, even before 1970: half a second
  // before the epoch becomes 23:59:59 with 500,000,000 ns.
  const auto secs = floor<seconds>(time);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()),
          static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count()),
          duration_cast<nanoseconds>(time - secs).count()};
}

std::string date_time(const Parts& p, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", p.year, p.month, p.day, separator,
                     p.hour, p.minute, p.second);
}

// Reads exactly `count` ASCII digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, long& out) {
  if (pos + count > text.size()) return false;
  long value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Written only on success; on failure the caller's variable keeps its old value.
  out = value;
  return true;
}

// "YYYY-MM-DD?HH:MM:SS" at the start of `text`, any separator accepted by `separator_ok`.
template <class SeparatorOk>
std::optional<Clock::time_point> date_time_prefix(std::string_view text, SeparatorOk separator_ok) {
  long y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Checked first because the separators below are read by fixed index, up to text[16].
  if (text.size() < 19) return std::nullopt;
  if (!digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || !separator_ok(text[10]) || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 2025-02-30 and must pass before the conversion to sys_days. A leap
  // second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return Clock::time_point{sys_days{ymd} + hours{h} + minutes{mi} + seconds{s}};
}

}  // namespace

std::string format_db_timestamp(Clock::time_point time) { return date_time(split(time), ' '); }

std::string format_rfc3339(Clock::time_point time) {
  const Parts p = split(time);
  std::string out = date_time(p, 'T');
  // A whole second gets no fraction. Otherwise the coarsest exact unit wins: 120,000,000 ns gives
  // ".120", while 1,500 ns is not a whole number of microseconds and gives ".000001500".
  if (p.nanos == 0) {
  } else if (p.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", p.nanos / 1'000'000);
  } else if (p.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", p.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", p.nanos);
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_micros_z(Clock::time_point time) {
  const Parts p = split(time);
  // Always six digits, and the rest is cut off, not rounded: 1,999 ns gives ".000001".
  return fmt::format("{}.{:06}Z", date_time(p, 'T'), p.nanos / 1'000);
}

std::string now_db() { return format_db_timestamp(Clock::now()); }

std::string now_rfc3339() { return format_rfc3339(Clock::now()); }

std::optional<Clock::time_point> parse_db_timestamp(std::string_view text) {
  // The prefix reader ignores what follows the seconds, so the exact length is what refuses
  // trailing text.
  if (text.size() != 19) return std::nullopt;
  return date_time_prefix(text, [](char c) { return c == ' '; });
}

std::optional<Clock::time_point> parse_rfc3339(std::string_view text) {
  auto base = date_time_prefix(text, [](char c) { return c == 'T' || c == 't' || c == ' '; });
  if (!base) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Weight of the next digit: ".5" adds 5 * 100,000,000 ns. After nine digits it reaches 0, so
    // further digits are read but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot needs at least one digit after it.
    if (pos == start) return std::nullopt;
  }
  // The zone is required; a time without one is refused instead of being taken as UTC.
  if (pos >= text.size()) return std::nullopt;
  long offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    long oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The text gives local time, so the offset is subtracted: 12:00 at "+02:00" has 120 minutes
  // taken off and is 10:00 UTC.
  return *base + nanoseconds{nanos} - minutes{offset_minutes};
}

}  // namespace tovrel::shared
