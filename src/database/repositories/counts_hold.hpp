#pragma once
// A writer that inserts many uploads and verdicts in one transaction (an intake batch) counts
// them itself instead of by the insert triggers: while the hold is open the triggers stand
// aside, each insert made through `count_upload` / `count_verdict` adds to sums kept here, and
// `write` adds the sums to the kept counts in one statement per table and ends the hold, just
// before the commit. A transaction that ends under the hold (SQLite rolls some back on a full
// disk) takes the hold's mark with it: the triggers count again and the sums are dropped.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "database/sqlite.hpp"

namespace tovrel::database::repositories {

class CountsHold {
 public:
  // Holds on `db`, whose transaction is open. Absent when the mark could not be written: the
  // triggers then count as always.
  static std::optional<CountsHold> begin(Connection& db);
  // The hold open on `db` on this thread, if its transaction still stands.
  static CountsHold* on(Connection& db);

  CountsHold(CountsHold&& other) noexcept;
  CountsHold& operator=(CountsHold&&) = delete;
  ~CountsHold();

  // An upload row just inserted, as its insert's RETURNING gives it.
  struct Upload {
    std::string target_id;
    std::optional<std::int64_t> monitoring_id;
    std::string status;
    std::int64_t file_size = 0;
    std::optional<std::int64_t> file_row_size;
    bool has_verdict = false;
  };
  void count_upload(const Upload& row);
  // A verdict row just inserted, with its copied size.
  void count_verdict(std::string_view target_id, std::string_view status,
                     std::optional<std::int64_t> file_row_size);

  // Adds the sums to the kept counts and removes the mark; the caller commits next. Nothing is
  // written when the transaction ended under the hold.
  std::expected<void, SqlError> write();
  // False once the transaction ended under the hold.
  bool standing();

 private:
  explicit CountsHold(Connection& db);

  struct Sums {
    std::int64_t files = 0;
    std::int64_t listed = 0;
    std::int64_t bytes = 0;
  };
  Connection* db_;
  CountsHold* outer_;
  bool ended_ = false;
  // (scope, target, status) of monitor_stats_counts.
  std::map<std::tuple<std::string, std::string, std::string>, Sums> stats_;
  // (target, monitoring or 0, status) of upload_counts.
  std::map<std::tuple<std::string, std::int64_t, std::string>, Sums> queue_;
};

}  // namespace tovrel::database::repositories
