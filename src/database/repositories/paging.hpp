#pragma once
// Paging arithmetic and date bounds shared by the paged lists (activity log, uploads).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::database::repositories::paging {

// OFFSET of a page counted from 1 (0 counts as 1); none when it leaves the i64 range, which
// the lists answer with an empty page.
std::optional<std::int64_t> page_offset(std::uint64_t page, std::uint64_t per_page);
// LIMIT of a page: `per_page`, at most the i64 maximum.
std::int64_t page_limit(std::uint64_t per_page);
// ceil(total / per_page) with the rounding sum saturating; 0 when per_page is 0, a negative
// total counts as 0.
std::uint64_t total_pages(std::int64_t total, std::uint64_t per_page);

// "YYYY-MM-DD" with nothing after it.
bool is_date_alone(std::string_view text);
// Conditions over a time column, comparing instants whichever stored form the column holds
// (database form or RFC 3339); each binds the bound once. An upper bound given as a date alone
// covers that whole day; one with a time is used as given.
std::string date_from_condition(std::string_view column);
std::string date_to_condition(std::string_view column, std::string_view bound);

enum class BoundSide { From, To };
// The condition of one bound of a time filter. A bound that is no instant (empty, blank or
// unreadable) matches nothing: a filter given is a filter applied.
std::string bound_condition(std::string_view column, BoundSide side, std::string_view bound);

}  // namespace tovrel::database::repositories::paging
