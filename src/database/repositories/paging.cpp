/*
 * Converts unsigned page requests into the signed numbers SQLite binds, picks the cheaper end to
 * read from and builds date conditions. The functions keep no state and run no query.
 */
#include "database/repositories/paging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "shared/utils.hpp"

namespace tovrel::database::repositories::paging {
namespace {
constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}  // namespace

std::optional<std::int64_t> page_offset(std::uint64_t page, std::uint64_t per_page) {
  const std::uint64_t before = page == 0 ? 0 : page - 1;
  std::uint64_t offset = 0;
  // Page 3 of 20 gives 2 * 20 = 40. The second test catches products that fit 64 unsigned bits but
  // not a signed integer.
  if (__builtin_mul_overflow(before, per_page, &offset) || offset > kI64Max) return std::nullopt;
  return static_cast<std::int64_t>(offset);
}

PageWindow page_window(std::int64_t rows, std::int64_t skip, std::int64_t take) {
  const std::int64_t left = rows > skip ? rows - skip : 0;
  const std::int64_t wanted = std::min(take, left);
  if (wanted <= 0) return {.take = 0, .skip = skip, .from_end = false};
  // With 95 rows, skip 80 and take 10, 15 are left and 5 follow the page, so it is read from the
  // end after skipping 5.
  const std::int64_t after = left - wanted;
  if (after < skip) return {.take = wanted, .skip = after, .from_end = true};
  return {.take = wanted, .skip = skip, .from_end = false};
}

bool walk_is_cheaper(std::int64_t entries, std::int64_t rows, const PageWindow& window) {
  if (rows <= 0) return false;
  // Assumes the group's rows are spread evenly: 20 wanted of 100 rows among 400 entries means
  // walking 80, which beats sorting 100.
  const double walked = static_cast<double>(window.skip + window.take) *
                        static_cast<double>(entries) / static_cast<double>(rows);
  return walked <= static_cast<double>(rows);
}

std::string_view reversed(std::string_view direction) {
  return direction == "ASC" ? "DESC" : "ASC";
}

std::int64_t page_limit(std::uint64_t per_page) {
  return static_cast<std::int64_t>(std::min(per_page, kI64Max));
}

Params page_values(Params values, std::uint64_t per_page, std::int64_t offset) {
  values.emplace_back(page_limit(per_page));
  values.emplace_back(offset);
  return values;
}

// 41 rows at 20 per page give (41 + 19) / 20 = 3.
std::uint64_t total_pages(std::int64_t total, std::uint64_t per_page) {
  if (per_page == 0) return 0;
  const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(rows, per_page - 1, &sum)) {
    sum = std::numeric_limits<std::uint64_t>::max();
  }
  return sum / per_page;
}

bool is_date_alone(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

std::string date_from_condition(std::string_view column) {
  return fmt::format("datetime({}) >= datetime(?)", column);
}

std::string date_to_condition(std::string_view column, std::string_view bound) {
  if (is_date_alone(bound)) {
    // "2024-03-10" becomes 2024-03-10 23:59:59, the day's last whole second.
    return fmt::format("datetime({}) <= datetime(?, '+1 day', '-1 second')", column);
  }
  return fmt::format("datetime({}) <= datetime(?)", column);
}

std::string bound_condition(std::string_view column, BoundSide side, std::string_view bound) {
  return side == BoundSide::From ? date_from_condition(column) : date_to_condition(column, bound);
}

}  // namespace tovrel::database::repositories::paging
