/*
 * Pins the arithmetic that turns page numbers into SQL offsets, limits and page counts, above all
 * at the integer limits, and the SQL text built for date range filters.
 */
#include "database/repositories/paging.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovrel::database::repositories::paging {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

TEST(Paging, OffsetsLimitsAndPageCounts) {
  // Pages count from 1 and page 0 is read as page 1. Page 3 of 50 skips (3 - 1) * 50 = 100 rows.
  EXPECT_EQ(page_offset(0, 50), 0);
  EXPECT_EQ(page_offset(1, 50), 0);
  EXPECT_EQ(page_offset(3, 50), 100);
  EXPECT_EQ(page_offset(2, static_cast<std::uint64_t>(kI64Max)), kI64Max);
  // Twice kI64Max still fits in 64 unsigned bits but not in a signed offset, so the answer is
  // nullopt instead of a wrapped value.
  EXPECT_EQ(page_offset(3, static_cast<std::uint64_t>(kI64Max)), std::nullopt);
  EXPECT_EQ(page_offset(kU64Max, 2), std::nullopt);
  EXPECT_EQ(page_limit(kU64Max), kI64Max);
  EXPECT_EQ(page_limit(7), 7);

  EXPECT_EQ(total_pages(0, 50), 0u);
  EXPECT_EQ(total_pages(101, 50), 3u);
  EXPECT_EQ(total_pages(-5, 50), 0u);
  EXPECT_EQ(total_pages(10, 0), 0u);
  // Wrapping instead of saturating would leave a sum below the page size and give 0 pages.
  EXPECT_EQ(total_pages(kI64Max, kU64Max), 1u);  // the rounding sum saturates
}

TEST(Paging, DateBounds) {
  EXPECT_TRUE(is_date_alone("2025-05-10"));
  for (const char* t : {"2025-05-10 03:00:00", "2025-5-10", "", "2025/05/10", "20250510xx"}) {
    EXPECT_FALSE(is_date_alone(t)) << t;
  }
  EXPECT_EQ(date_from_condition("u.created_at"), "datetime(u.created_at) >= datetime(?)");
  // A bare date covers its whole day: 2025-05-10 becomes 2025-05-10 23:59:59. A value with a time
  // is used as it stands.
  EXPECT_EQ(date_to_condition("u.created_at", "2025-05-10"),
            "datetime(u.created_at) <= datetime(?, '+1 day', '-1 second')");
  EXPECT_EQ(date_to_condition("u.created_at", "2025-05-10 02:59:59"),
            "datetime(u.created_at) <= datetime(?)");
}

}  // namespace
}  // namespace tovrel::database::repositories::paging
