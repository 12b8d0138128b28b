/*
 * Checks the time formatters and parsers against fixed instants, and the two "now" functions
 * against the running clock. One table holds three text forms of each instant and drives both
 * directions, so a formatter and its parser cannot drift apart unnoticed. Two further tables feed
 * the parsers text in other shapes, where an empty optional stands for a refusal. The last test
 * takes no fixed instant and instead brackets the answer between two clock readings.
 */
#include "shared/time.hpp"

#include <gtest/gtest.h>

namespace tovrel::shared {
namespace {

using namespace std::chrono;

// 2025-03-10 12:34:56 UTC
const Clock::time_point kBase = Clock::time_point{sys_days{2025y / March / 10} + 12h + 34min + 56s};

TEST(TimeTest, FormsOfOneInstant) {
  struct Case {
    Clock::time_point time;
    std::string db;
    std::string rfc3339;
    std::string micros_z;
  };
  // The three forms treat the fraction differently. The db form drops it, the RFC 3339 form writes
  // none, three, six or nine digits, whichever is the shortest that loses nothing, and the micros
  // form cuts to exactly six. So 5 ns gives no fraction, .000000005 and .000000, and 999999999 ns
  // stays .999999 instead of rounding up into the next second.
  const std::vector<Case> cases = {
      {kBase, "2025-03-10 12:34:56", "2025-03-10T12:34:56+00:00", "2025-03-10T12:34:56.000000Z"},
      {kBase + 120ms, "2025-03-10 12:34:56", "2025-03-10T12:34:56.120+00:00",
       "2025-03-10T12:34:56.120000Z"},
      {kBase + 1us, "2025-03-10 12:34:56", "2025-03-10T12:34:56.000001+00:00",
       "2025-03-10T12:34:56.000001Z"},
      {kBase + 123456us, "2025-03-10 12:34:56", "2025-03-10T12:34:56.123456+00:00",
       "2025-03-10T12:34:56.123456Z"},
      {kBase + 5ns, "2025-03-10 12:34:56", "2025-03-10T12:34:56.000000005+00:00",
       "2025-03-10T12:34:56.000000Z"},
      {kBase + 999999999ns, "2025-03-10 12:34:56", "2025-03-10T12:34:56.999999999+00:00",
       "2025-03-10T12:34:56.999999Z"},
      {Clock::time_point{}, "1970-01-01 00:00:00", "1970-01-01T00:00:00+00:00",
       "1970-01-01T00:00:00.000000Z"},
      // Before the epoch the fraction still counts forward from the whole second below.
      {Clock::time_point{} - 1ms, "1969-12-31 23:59:59", "1969-12-31T23:59:59.999+00:00",
       "1969-12-31T23:59:59.999000Z"},
      {Clock::time_point{sys_days{2024y / February / 29} + 23h + 59min + 59s},
       "2024-02-29 23:59:59", "2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59.000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(format_db_timestamp(c.time), c.db);
    EXPECT_EQ(format_rfc3339(c.time), c.rfc3339);
    EXPECT_EQ(format_rfc3339_micros_z(c.time), c.micros_z);
    EXPECT_EQ(parse_rfc3339(c.rfc3339), c.time);
    // The db form has lost the fraction, so only the whole second can come back. floor matters
    // before the epoch: -1 ms floors to -1 s, which is 23:59:59, while a cast towards zero would
    // give 00:00:00.
    EXPECT_EQ(parse_db_timestamp(c.db), floor<seconds>(c.time));
  }
}

TEST(TimeTest, ParseRfc3339) {
  struct Case {
    std::string text;
    std::optional<Clock::time_point> expected;
  };
  // An offset is subtracted to reach UTC: 15:34:56+03:00 and 09:04:56-03:30 are both 12:34:56.
  // Digits after the ninth of a fraction are cut, but a dot needs at least one digit.
  const std::vector<Case> cases = {
      {"2025-03-10T12:34:56Z", kBase},
      {"2025-03-10t12:34:56z", kBase},
      {"2025-03-10 12:34:56+00:00", kBase},
      {"2025-03-10T15:34:56+03:00", kBase},
      {"2025-03-10T09:04:56-03:30", kBase},
      {"2025-03-10T12:34:56.5Z", kBase + 500ms},
      {"2025-03-10T12:34:56.1234567891Z", kBase + 123456789ns},
      {"2025-03-10T12:34:56", std::nullopt},  // no offset
      {"2025-03-10T12:34:56.Z", std::nullopt},
      {"2025-03-10T12:34:56+0000", std::nullopt},
      {"2025-03-10T12:34:56+24:00", std::nullopt},
      {"2025-03-10T12:34:56Z ", std::nullopt},
      {"2025-02-30T12:34:56Z", std::nullopt},
      {"2025-03-10T24:00:00Z", std::nullopt},
      {"2025-3-10T12:34:56Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.expected);
  }
}

TEST(TimeTest, ParseDbTimestamp) {
  struct Case {
    std::string text;
    std::optional<Clock::time_point> expected;
  };
  // Only the exact form with a space and whole seconds is read, and the date must exist: 2023 is
  // no leap year, so its 29 February is refused.
  const std::vector<Case> cases = {
      {"2025-03-10 12:34:56", kBase},
      {"2025-03-10T12:34:56", std::nullopt},
      {"2025-03-10 12:34:56.000", std::nullopt},
      {"2025-03-10 12:34", std::nullopt},
      {"2025-13-10 12:34:56", std::nullopt},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2025-03-10 12:60:00", std::nullopt},
      {"２025-03-10 12:34:56", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_db_timestamp(c.text), c.expected);
  }
}

TEST(TimeTest, NowFormsAreUtcAndParse) {
  // now_db has whole seconds only. A reading at 56.7 s comes back as 56 s, which would lie before
  // an unfloored lower bound.
  const auto before = floor<seconds>(Clock::now());
  const auto db = parse_db_timestamp(now_db());
  const auto rfc = parse_rfc3339(now_rfc3339());
  const auto after = Clock::now();
  ASSERT_TRUE(db && rfc);
  EXPECT_GE(*db, before);
  EXPECT_LE(*db, after);
  EXPECT_GE(*rfc, before);
  EXPECT_LE(*rfc, after);
}

}  // namespace
}  // namespace tovrel::shared
