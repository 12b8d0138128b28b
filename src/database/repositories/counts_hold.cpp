/*
 * Sums up inserted uploads and verdicts in memory and adds them to the count tables in one go.
 * Open holds form a chain per thread, newest first, in which `on` finds the hold of a connection.
 * The calls run in a fixed order inside one transaction: begin, the counting, write, commit. Both
 * `on` and `write` ask `standing` first, so sums of a transaction that has ended are dropped
 * instead of written.
 */
#include "database/repositories/counts_hold.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tovrel::database::repositories {
namespace {

thread_local CountsHold* t_hold = nullptr;

}  // namespace

CountsHold::CountsHold(Connection& db) : db_(&db), outer_(t_hold) { t_hold = this; }

// The source is left ended and without a connection: its standing() answers false before it would
// touch the null db_, and its destructor leaves the chain alone.
CountsHold::CountsHold(CountsHold&& other) noexcept
    : db_(other.db_),
      outer_(other.outer_),
      ended_(std::exchange(other.ended_, true)),
      stats_(std::move(other.stats_)),
      queue_(std::move(other.queue_)) {
  // The chain stores addresses, so its head has to follow the object to its new place.
  if (t_hold == &other) t_hold = this;
  other.outer_ = nullptr;
  other.db_ = nullptr;
}

CountsHold::~CountsHold() {
  // Only the head is unlinked, so nested holds must be destroyed innermost first.
  if (db_ != nullptr && t_hold == this) t_hold = outer_;
}

std::optional<CountsHold> CountsHold::begin(Connection& db) {
  // The mark has to belong to a transaction: outside one, SQLite would commit the insert at once
  // and a later rollback could not remove it.
  if (!db.in_transaction()) return std::nullopt;
  if (!db.execute("INSERT INTO counts_held (held) VALUES (1)")) return std::nullopt;
  // The new hold is moved into the optional, which is why the move constructor must carry the
  // chain entry along.
  return CountsHold(db);
}

CountsHold* CountsHold::on(Connection& db) {
  for (CountsHold* hold = t_hold; hold != nullptr; hold = hold->outer_) {
    // The innermost hold on this connection decides; if it has ended, outer ones are not tried.
    if (hold->db_ == &db) return hold->standing() ? hold : nullptr;
  }
  return nullptr;
}

bool CountsHold::standing() {
  if (!ended_ && !db_->in_transaction()) {
    ended_ = true;
    stats_.clear();
    queue_.clear();
  }
  return !ended_;
}

// One upload can count in both scopes and once in the queue. With file_size 500 and no
// file_row_size, the scopes gain 500 bytes, while the queue gains 1 file, 0 listed and 0 bytes.
void CountsHold::count_upload(const Upload& row) {
  const auto add = [&](std::string_view scope) {
    Sums& sums = stats_[{std::string(scope), row.target_id, row.status}];
    sums.files += 1;
    sums.bytes += row.file_size;
  };
  if (row.monitoring_id) add("monitored");
  if (row.has_verdict) add("judged");
  // 0 replaces an absent monitoring so that such rows share one key; SQLite treats NULLs in a
  // unique key as distinct, and they would never conflict.
  Sums& queue = queue_[{row.target_id, row.monitoring_id.value_or(0), row.status}];
  queue.files += 1;
  queue.listed += row.file_row_size ? 1 : 0;
  queue.bytes += row.file_row_size.value_or(0);
}

void CountsHold::count_verdict(std::string_view target_id, std::string_view status,
                               std::optional<std::int64_t> file_row_size) {
  // A verdict without a size is left out altogether, not counted as a file of 0 bytes.
  if (!file_row_size) return;
  Sums& sums = stats_[{"verdicts", std::string(target_id), std::string(status)}];
  sums.files += 1;
  sums.bytes += *file_row_size;
}

std::expected<void, SqlError> CountsHold::write() {
  if (!standing()) return {};
  // Set before the statements run: after a failure a second call would answer success and write
  // nothing, so the caller should roll back on an error.
  ended_ = true;
  if (!stats_.empty()) {
    std::string sql =
        "INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes) VALUES ";
    Params params;
    for (const auto& [key, sums] : stats_) {
      // Empty params mark the first row, the one without a leading comma.
      sql += params.empty() ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
      params.insert(params.end(),
                    {std::get<0>(key), std::get<1>(key), std::get<2>(key), sums.files, sums.bytes});
    }
    sql +=
        " ON CONFLICT (scope, target_id, status) DO UPDATE SET files = files + excluded.files, "
        "bytes = bytes + excluded.bytes";
    if (auto done = db_->execute(sql, params); !done) return std::unexpected(done.error());
  }
  if (!queue_.empty()) {
    std::string sql =
        "INSERT INTO upload_counts (target_id, monitoring_id, status, files, listed, bytes) "
        "VALUES ";
    Params params;
    for (const auto& [key, sums] : queue_) {
      sql += params.empty() ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
      params.insert(params.end(), {std::get<0>(key), std::get<1>(key), std::get<2>(key), sums.files,
                                   sums.listed, sums.bytes});
    }
    sql +=
        " ON CONFLICT (target_id, monitoring_id, status) DO UPDATE SET files = files + "
        "excluded.files, listed = listed + excluded.listed, bytes = bytes + excluded.bytes";
    if (auto done = db_->execute(sql, params); !done) return std::unexpected(done.error());
  }
  stats_.clear();
  queue_.clear();
  if (auto done = db_->execute("DELETE FROM counts_held"); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

}  // namespace tovrel::database::repositories
