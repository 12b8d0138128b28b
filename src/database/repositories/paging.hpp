#pragma once
// Paging arithmetic, date bounds, the filter clause and the page record shared by the paged
// lists (activity log, uploads).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/sqlite.hpp"

namespace tovrel::database::repositories {

// The filter of a paged list and the values of its placeholders, in order.
struct WhereClause {
  std::string text{};  // empty, or "WHERE " and the conditions joined by " AND "
  Params params{};
};

// One page of a list and where it stands in the whole.
template <class Item>
struct Page {
  std::vector<Item> items{};
  std::int64_t total = 0;
  std::uint64_t page = 0;
  std::uint64_t per_page = 0;
  std::uint64_t total_pages = 0;

  // items (each its own to_json), total, page, per_page, total_pages
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : items) list.push_back(item.to_json());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["items"] = std::move(list);
    out["total"] = total;
    out["page"] = page;
    out["per_page"] = per_page;
    out["total_pages"] = total_pages;
    return out;
  }
};

}  // namespace tovrel::database::repositories

namespace tovrel::database::repositories::paging {

// OFFSET of a page counted from 1 (0 counts as 1); none when it leaves the i64 range, which
// the lists answer with an empty page.
std::optional<std::int64_t> page_offset(std::uint64_t page, std::uint64_t per_page);
// LIMIT of a page: `per_page`, at most the i64 maximum.
std::int64_t page_limit(std::uint64_t per_page);
// ceil(total / per_page) with the rounding sum saturating; 0 when per_page is 0, a negative
// total counts as 0.
std::uint64_t total_pages(std::int64_t total, std::uint64_t per_page);
// The rows of a page within `rows` ordered rows: `take` of them after `skip`. Past the middle
// they are read from the far end (`skip` then counts from the end, in the reverse order, and the
// rows read are turned back), so that no page walks more than half of the rows.
struct PageWindow {
  std::int64_t take = 0;
  std::int64_t skip = 0;
  bool from_end = false;
};
PageWindow page_window(std::int64_t rows, std::int64_t skip, std::int64_t take);
// Whether walking an index in the page's order (`entries` of them, the group's `rows` among
// them, until the window's rows are passed) costs less than sorting the group: a walked entry
// (one row look-up) and a sorted row cost about the same.
bool walk_is_cheaper(std::int64_t entries, std::int64_t rows, const PageWindow& window);
// The reverse of an ORDER BY direction ("ASC" or "DESC").
std::string_view reversed(std::string_view direction);
// The values of a page's query: the clause's, then its LIMIT and OFFSET.
Params page_values(Params values, std::uint64_t per_page, std::int64_t offset);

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
