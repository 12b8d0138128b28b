/*
 * Groups the database work of consecutive files on one thread into a single immediate transaction.
 * A constructed batch becomes the thread's current one, which is how step_connection and
 * in_batch_or find it; connection() then lends its pooled connection and begins the transaction on
 * first use. The caller reports each file with file_done() and calls commit() when that answers
 * true. While a transaction stands, actions given to after_commit() wait in order and run after a
 * successful commit. Nested batches restore the outer one, so they must end in reverse order, on
 * the thread that made them.
 */
#include "actors/monitoring/discovery/intake_batch.hpp"

#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

namespace repo = database::repositories;

constexpr std::string_view kTarget = "app::actors::monitoring::discovery::intake_batch";
constexpr std::string_view kLostText = "transação do lote desfeita pelo banco";

thread_local IntakeBatch* t_current = nullptr;

}  // namespace

IntakeBatch::IntakeBatch(std::size_t max_files, std::chrono::milliseconds max_hold,
                         runtime::MonotonicClock clock)
    : max_files_(max_files),
      max_hold_(max_hold),
      clock_(clock ? std::move(clock) : runtime::MonotonicClock(runtime::steady_now)),
      outer_(t_current) {
  t_current = this;
}

IntakeBatch::~IntakeBatch() {
  // The hold and the transaction both work on the pooled connection, so they end before it is
  // given back.
  waiting_.clear();
  hold_.reset();
  tx_.reset();
  conn_.reset();
  t_current = outer_;
}

IntakeBatch* IntakeBatch::current() { return t_current; }

std::expected<database::Connection*, repo::CheckoutError> IntakeBatch::connection() {
  if (!conn_) {
    auto conn = repo::checkout_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    conn_.emplace(std::move(*conn));
  }
  database::Connection& db = conn_->get();
  // A transaction that ended under the batch took the hold's mark with it: the triggers count
  // what the rest of the file writes.
  if (hold_) (void)hold_->standing();
  // A transaction that ended under the batch is not begun again before the batch is settled:
  // the rest of the file runs statement by statement.
  if (!tx_ && !db.in_transaction()) {
    auto tx = db.transaction(database::TxMode::Immediate);
    if (tx) {
      tx_.emplace(std::move(*tx));
      begun_at_ = clock_();
      hold_.reset();
      if (auto hold = repo::CountsHold::begin(db)) hold_.emplace(std::move(*hold));
    } else {
      telemetry::debug(kTarget, "intake batch not begun; statements run one by one",
                       {telemetry::error_field("error", tx.error().text())});
    }
  }
  return &db;
}

void IntakeBatch::after_commit(std::function<void()> action) {
  if (tx_ && intact()) {
    waiting_.push_back(std::move(action));
  } else {
    action();
  }
}

bool IntakeBatch::file_done() {
  ++files_;
  if (!tx_) return false;
  // A lost transaction is due at once as well: commit() then reports the loss and clears the way
  // for a new one.
  return !intact() || files_ >= max_files_ || clock_() - begun_at_ >= max_hold_;
}

bool IntakeBatch::intact() { return !tx_ || conn_->get().in_transaction(); }

std::expected<void, std::string> IntakeBatch::commit() {
  files_ = 0;
  if (!tx_) {
    waiting_.clear();  // nothing waits outside a transaction
    return {};
  }
  const bool whole = intact();
  std::expected<void, database::SqlError> done;
  // The kept counts are written inside the transaction, so they land together with their rows;
  // when that write fails, `tx` is never committed.
  if (whole && hold_) done = hold_->write();
  hold_.reset();
  database::Transaction tx = std::move(*tx_);
  tx_.reset();
  if (done) {
    done = whole ? tx.commit()
                 : std::expected<void, database::SqlError>(
                       std::unexpected(database::SqlError{0, 0, std::string(kLostText)}));
  }
  std::vector<std::function<void()>> waiting = std::exchange(waiting_, {});
  if (!done) return std::unexpected(std::move(done.error().message));
  for (auto& action : waiting) action();
  return {};
}

}  // namespace tovrel::actors::monitoring::discovery
