#pragma once
// Group commit for one pool: threads hand in their writes and wait; the oldest of them takes
// the write gate and runs the queued writes in one BEGIN IMMEDIATE ... COMMIT, each inside a
// savepoint of its own, then wakes their threads, and goes on with the next group while writes
// keep coming (for a short while: then the gate goes round). Many small writes then pay for one
// commit and one pass of the gate instead of one each. No write is reported before its
// transaction committed; a commit that fails (or a transaction SQLite rolled back under the
// group) runs every write of the group again alone, so that each learns its own outcome.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <vector>

#include "database/connection.hpp"

namespace tovrel::database {

class WriteGroup {
 public:
  using Checkout = std::function<std::expected<PooledConnection, std::string>()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  WriteGroup(std::size_t max_units, std::chrono::milliseconds max_hold, Now now);

  // `checkout` gives the write connection (the gate held) of the thread that runs a group.
  // A waiting thread holds nothing of the pool's: the leader checks out as any writer does.
  std::expected<void, GroupedWriteFailure> run(const WriteUnit& unit, const Checkout& checkout);
  // Writes handed in and not yet answered.
  std::size_t waiting() const;

  // `unit` in a transaction of its own on `db`, as a write of a group whose commit failed.
  static std::expected<void, GroupedWriteFailure> run_alone(Connection& db, const WriteUnit& unit);

 private:
  struct Request {
    const WriteUnit* unit = nullptr;
    std::condition_variable cv;
    bool taken = false;
    bool done = false;
    std::expected<void, GroupedWriteFailure> result;
    std::exception_ptr thrown;
  };

  void lead(const Checkout& checkout);
  std::vector<Request*> take_locked();
  // Runs and answers `group` in one transaction on `db`; writes it did not start go back to
  // the queue.
  void run_group(Connection& db, std::vector<Request*>& group);
  // Wakes the oldest waiting write when no thread leads, so that it leads next.
  void hand_over_locked();
  void answer(const std::vector<Request*>& requests);

  const std::size_t max_units_;
  const std::chrono::milliseconds max_hold_;
  const Now now_;
  mutable std::mutex mutex_;
  std::deque<Request*> queue_;  // handed in, not taken by a leader yet
  bool leading_ = false;        // a thread holds or waits for the gate to run the queue
  std::size_t unanswered_ = 0;
};

}  // namespace tovrel::database
