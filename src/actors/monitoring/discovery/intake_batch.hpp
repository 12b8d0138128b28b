#pragma once
// Several intakes of one folder scan in one write transaction: while a batch is open on a
// thread, the intakes that thread runs share the batch's connection, whose transaction begins
// with the first statement a file needs and commits after a number of files or a short time,
// so a file no longer pays for commits of its own. The upload row's own transaction becomes a
// savepoint inside it. Work others may only see once the rows are committed (checksum
// requests) waits for that commit. A batch dropped without commit is rolled back, as a crash
// would leave it: every intake is safe to repeat, so the next scan finds those files again.
// The batch keeps the counts of the uploads and verdicts it inserts and writes them once per
// transaction, in place of the insert triggers.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/counts_hold.hpp"
#include "runtime/clock.hpp"

namespace tovrel::actors::monitoring::discovery {

class IntakeBatch {
 public:
  // Due for its commit after `max_files` files or once its transaction is `max_hold` old: other
  // writers of the process wait for that commit.
  IntakeBatch(std::size_t max_files, std::chrono::milliseconds max_hold,
              runtime::MonotonicClock clock = runtime::steady_now);
  // Rolls back what was not committed; the work waiting for the commit is dropped.
  ~IntakeBatch();
  IntakeBatch(const IntakeBatch&) = delete;
  IntakeBatch& operator=(const IntakeBatch&) = delete;

  // The batch open on the calling thread, if any.
  static IntakeBatch* current();

  // The batch's connection, its transaction begun when none is open. When the begin fails the
  // connection is handed out all the same and the file's statements run one by one.
  std::expected<database::Connection*, database::repositories::CheckoutError> connection();

  // Runs `action` once the rows written so far are committed; at once outside a transaction.
  void after_commit(std::function<void()> action);

  // One more file went through the batch; true when it should be committed now.
  bool file_done();

  // False once the transaction ended under the batch (SQLite rolls a transaction back on some
  // failures): the writes since the last commit are gone.
  bool intact();

  // Commits and runs the waiting work; fails, dropping that work, when the writes since the
  // last commit were lost.
  std::expected<void, std::string> commit();

 private:
  std::size_t max_files_;
  std::chrono::milliseconds max_hold_;
  runtime::MonotonicClock clock_;
  IntakeBatch* outer_;
  std::optional<database::PooledConnection> conn_;
  std::optional<database::Transaction> tx_;
  // The batch counts its own inserts and writes the sums before each commit.
  std::optional<database::repositories::CountsHold> hold_;
  std::chrono::steady_clock::time_point begun_at_{};
  std::size_t files_ = 0;
  std::vector<std::function<void()>> waiting_;
};

// The connection of one intake step: the open batch's, else a pooled one of its own.
class StepConnection {
 public:
  explicit StepConnection(database::Connection& shared) : shared_(&shared) {}
  explicit StepConnection(database::PooledConnection own) : own_(std::move(own)) {}
  database::Connection& operator*() { return shared_ != nullptr ? *shared_ : own_->get(); }
  database::Connection* operator->() { return &**this; }

 private:
  database::Connection* shared_ = nullptr;
  std::optional<database::PooledConnection> own_;
};

// `checkout` gives the pooled connection of a step run outside a batch.
template <typename Checkout>
std::expected<StepConnection, database::repositories::CheckoutError> step_connection(
    Checkout&& checkout) {
  if (IntakeBatch* batch = IntakeBatch::current()) {
    auto shared = batch->connection();
    if (!shared) return std::unexpected(std::move(shared.error()));
    return StepConnection(**shared);
  }
  auto own = checkout();
  if (!own) return std::unexpected(std::move(own.error()));
  return StepConnection(std::move(*own));
}

// Runs `step` on the open batch's connection, or `pooled` (the step with a pooled connection of
// its own) when the thread has no batch. A batch that has no connection fails the step with the
// text a failed checkout gives.
template <typename Step, typename Pooled>
auto in_batch_or(Step&& step, Pooled&& pooled) -> decltype(pooled()) {
  IntakeBatch* batch = IntakeBatch::current();
  if (batch == nullptr) return pooled();
  auto conn = batch->connection();
  if (!conn) return std::unexpected(conn.error().text());
  return step(**conn);
}

}  // namespace tovrel::actors::monitoring::discovery
