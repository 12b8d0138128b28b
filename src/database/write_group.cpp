#include "database/write_group.hpp"

#include <algorithm>
#include <utility>

#include "telemetry/log.hpp"

namespace tovrel::database {

namespace {

constexpr std::string_view kTarget = "app::database::write_group";

using GroupResult = std::expected<void, GroupedWriteFailure>;

// A leader keeps writing for at most this long before the gate goes round.
constexpr std::chrono::milliseconds kLeadFor{50};

// Through the connection's statement cache: these run several times for every group.
std::expected<void, SqlError> run_sql(Connection& db, std::string_view sql) {
  auto done = db.execute(sql);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::unexpected<GroupedWriteFailure> failure(const SqlError& error) {
  return std::unexpected(GroupedWriteFailure{false, error.text()});
}

// The unit under its savepoint: released when it keeps its writes, rolled back alone when not.
// A failure to open the savepoint becomes the unit's result. Answers whether it kept them.
bool in_savepoint(Connection& db, const WriteUnit& unit, GroupResult& result,
                  std::exception_ptr& thrown) {
  if (auto begun = run_sql(db, "SAVEPOINT grouped_write"); !begun) {
    result = failure(begun.error());
    return false;
  }
  bool keep = false;
  try {
    keep = unit(db);
  } catch (...) {
    thrown = std::current_exception();
  }
  // A transaction SQLite ended under the unit leaves no savepoint to settle.
  if (!db.in_transaction()) return keep;
  if (!keep) (void)run_sql(db, "ROLLBACK TO grouped_write");
  (void)run_sql(db, "RELEASE grouped_write");
  return keep;
}

// The unit in a transaction of its own. A unit that kept its writes learns of a failed commit;
// one that gave up keeps its own failure as the answer.
void alone(Connection& db, const WriteUnit& unit, GroupResult& result, std::exception_ptr& thrown) {
  result = {};
  thrown = nullptr;
  if (auto begun = run_sql(db, "BEGIN IMMEDIATE"); !begun) {
    result = failure(begun.error());
    return;
  }
  const bool kept = in_savepoint(db, unit, result, thrown);
  // Also fails when SQLite rolled the transaction back under the unit: nothing of it was kept.
  if (auto committed = run_sql(db, "COMMIT"); !committed) {
    if (db.in_transaction()) (void)run_sql(db, "ROLLBACK");
    if (kept && result) result = failure(committed.error());
  }
}

}  // namespace

WriteGroup::WriteGroup(std::size_t max_units, std::chrono::milliseconds max_hold, Now now)
    : max_units_(std::max<std::size_t>(max_units, 1)),
      max_hold_(max_hold),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

std::size_t WriteGroup::waiting() const {
  std::lock_guard lock(mutex_);
  return unanswered_;
}

std::expected<void, GroupedWriteFailure> WriteGroup::run(const WriteUnit& unit,
                                                         const Checkout& checkout) {
  Request me;
  me.unit = &unit;
  std::unique_lock lock(mutex_);
  queue_.push_back(&me);
  ++unanswered_;
  while (!me.done) {
    if (!leading_ && !me.taken && queue_.front() == &me) {
      leading_ = true;
      lock.unlock();
      lead(checkout);
      lock.lock();
      continue;
    }
    me.cv.wait(lock);
  }
  lock.unlock();
  if (me.thrown) std::rethrow_exception(me.thrown);
  return std::move(me.result);
}

void WriteGroup::hand_over_locked() {
  if (!leading_ && !queue_.empty()) queue_.front()->cv.notify_one();
}

void WriteGroup::answer(const std::vector<Request*>& requests) {
  std::lock_guard lock(mutex_);
  for (Request* r : requests) {
    r->done = true;
    r->cv.notify_one();
  }
  unanswered_ -= requests.size();
}

std::vector<WriteGroup::Request*> WriteGroup::take_locked() {
  std::vector<Request*> group;
  while (!queue_.empty() && group.size() < max_units_) {
    group.push_back(queue_.front());
    group.back()->taken = true;
    queue_.pop_front();
  }
  return group;
}

void WriteGroup::lead(const Checkout& checkout) {
  // The writes that arrive while this thread waits for the gate join its first group.
  auto conn = checkout();
  if (!conn) {
    std::vector<Request*> group;
    {
      std::lock_guard lock(mutex_);
      group = take_locked();
      leading_ = false;
      hand_over_locked();
    }
    for (Request* r : group) r->result = std::unexpected(GroupedWriteFailure{true, conn.error()});
    answer(group);
    return;
  }
  const auto leading_since = now_();
  for (;;) {
    std::vector<Request*> group;
    {
      std::lock_guard lock(mutex_);
      group = take_locked();
    }
    run_group(conn->get(), group);
    std::lock_guard lock(mutex_);
    // This thread goes on writing while writes keep coming: handing the gate to the next leader
    // for every group costs a wake-up each time. Past the limit the gate goes round, so that
    // the process's other writers get their turn.
    if (queue_.empty() || now_() - leading_since >= kLeadFor) {
      leading_ = false;
      hand_over_locked();
      return;
    }
  }
}

void WriteGroup::run_group(Connection& db, std::vector<Request*>& group) {
  if (auto begun = run_sql(db, "BEGIN IMMEDIATE"); !begun) {
    for (Request* r : group) r->result = failure(begun.error());
    answer(group);
    return;
  }
  const auto begun_at = now_();
  std::size_t ran = 0;
  bool lost = false;
  while (ran < group.size()) {
    if (ran > 0 && now_() - begun_at >= max_hold_) break;
    Request& r = *group[ran++];
    (void)in_savepoint(db, *r.unit, r.result, r.thrown);
    // SQLite rolled the whole transaction back (full disk, I/O error): what ran is gone.
    if (!db.in_transaction()) {
      lost = true;
      break;
    }
  }
  if (ran < group.size()) {
    // Not started: back to the front of the queue, in their order, for the leader's next group.
    std::lock_guard lock(mutex_);
    for (std::size_t i = group.size(); i-- > ran;) {
      group[i]->taken = false;
      queue_.push_front(group[i]);
    }
    group.resize(ran);
  }
  std::expected<void, SqlError> committed =
      lost ? std::expected<void, SqlError>(
                 std::unexpected(SqlError{0, 0, "transaction rolled back by the database"}))
           : run_sql(db, "COMMIT");
  if (!committed) {
    if (db.in_transaction()) (void)run_sql(db, "ROLLBACK");
    telemetry::warn(
        kTarget, "[Database] - commit em grupo falhou; gravações refeitas uma a uma",
        {{"writes", group.size()}, telemetry::error_field("error", committed.error().text())});
    for (Request* r : group) alone(db, *r->unit, r->result, r->thrown);
  }
  answer(group);
}

std::expected<void, GroupedWriteFailure> WriteGroup::run_alone(Connection& db,
                                                               const WriteUnit& unit) {
  GroupResult result;
  std::exception_ptr thrown;
  alone(db, unit, result, thrown);
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

}  // namespace tovrel::database
