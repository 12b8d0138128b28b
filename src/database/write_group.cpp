#include "database/write_group.hpp"

#include <algorithm>
#include <utility>

#include "runtime/thread.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {

namespace {

constexpr std::string_view kTarget = "app::database::write_group";

using GroupResult = std::expected<void, GroupedWriteFailure>;

// The writer keeps the gate for at most this long before it goes round.
constexpr std::chrono::milliseconds kTurnFor{50};

// Within the kernel's 15 characters.
constexpr std::string_view kWriterName = "db-writer";

// The answer of a write handed to a group that is gone.
constexpr std::string_view kClosedText = "write group closed";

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

WriteGroup::WriteGroup(std::size_t max_units, std::chrono::milliseconds max_hold, Now now,
                       Checkout checkout)
    : max_units_(std::max<std::size_t>(max_units, 1)),
      max_hold_(max_hold),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      checkout_(std::move(checkout)),
      writer_([this] {
        runtime::set_current_thread_name(kWriterName);
        write_loop();
      }) {}

WriteGroup::~WriteGroup() { stop(std::string(kClosedText)); }

std::expected<void, GroupedWriteFailure> WriteGroup::run(const WriteUnit& unit) {
  Request me;
  me.unit = &unit;
  std::unique_lock lock(mutex_);
  if (closed_) return std::unexpected(GroupedWriteFailure{true, *closed_});
  queue_.push_back(&me);
  ++unanswered_;
  if (queue_.size() == 1) work_.notify_one();
  me.cv.wait(lock, [&] { return me.done; });
  // Each of them waits for its flag under this lock, so none is gone before it is woken here.
  for (Request* r = std::exchange(me.next, nullptr); r != nullptr;) {
    Request* after = std::exchange(r->next, nullptr);
    r->done = true;
    r->cv.notify_one();
    r = after;
  }
  lock.unlock();
  if (me.thrown) std::rethrow_exception(me.thrown);
  return std::move(me.result);
}

void WriteGroup::close(std::string text) {
  std::vector<Request*> left;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) closed_ = std::move(text);
    left.assign(queue_.begin(), queue_.end());
    queue_.clear();
    for (Request* r : left) r->result = std::unexpected(GroupedWriteFailure{true, *closed_});
  }
  work_.notify_one();
  answer(left);
}

void WriteGroup::stop(std::string text) {
  close(std::move(text));
  if (!writer_.joinable()) return;
  // Only a write run by the writer itself could end its pool; it cannot wait for itself.
  if (writer_.get_id() == std::this_thread::get_id()) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

void WriteGroup::answer(std::vector<Request*>& requests) {
  if (requests.empty()) return;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 1; i < requests.size(); ++i) requests[i - 1]->next = requests[i];
  // Each wake-up can hand the writer's core to the woken thread: the first of the group wakes
  // the others.
  requests.front()->done = true;
  requests.front()->cv.notify_one();
  unanswered_ -= requests.size();
  requests.clear();
}

void WriteGroup::fail(std::vector<Request*>& requests, std::exception_ptr thrown) {
  for (Request* r : requests) r->thrown = thrown;
  answer(requests);
}

std::vector<WriteGroup::Request*> WriteGroup::take_locked() {
  std::vector<Request*> group;
  while (!queue_.empty() && group.size() < max_units_) {
    group.push_back(queue_.front());
    queue_.pop_front();
  }
  return group;
}

void WriteGroup::write_loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) break;
    }
    turn();
  }
  // Writes of the last group that it did not start went back to the queue.
  close({});
}

void WriteGroup::turn() {
  // The writes that arrive while the writer waits for the gate join its first group.
  std::vector<Request*> group;
  try {
    auto conn = checkout_();
    if (!conn) {
      {
        std::lock_guard lock(mutex_);
        group = take_locked();
      }
      for (Request* r : group) r->result = std::unexpected(GroupedWriteFailure{true, conn.error()});
      answer(group);
      return;
    }
    const auto turn_since = now_();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        group = take_locked();
      }
      if (group.empty()) return;
      run_group(conn->get(), group);
      std::lock_guard lock(mutex_);
      // The writer goes on while writes keep coming: giving the gate back for every group
      // costs a pass of the gate each time. Past the limit the gate goes round, so that the
      // process's other writers get their turn.
      if (closed_ || queue_.empty() || now_() - turn_since >= kTurnFor) return;
    }
  } catch (...) {
    // Out of memory or a failing checkout: the writes in hand hear of it, the writer goes on.
    fail(group, std::current_exception());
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
    // Not started: back to the front of the queue, in their order, for the next group.
    std::lock_guard lock(mutex_);
    for (std::size_t i = group.size(); i-- > ran;) {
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
