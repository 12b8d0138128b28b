#pragma once
// Group commit for one pool: threads hand in their writes and wait; the pool's writer thread
// takes the write gate and runs the queued writes in one BEGIN IMMEDIATE ... COMMIT, in the
// order they were handed in, each inside a savepoint of its own, then wakes their threads, and
// goes on with the next group while writes keep coming (for a short while: then the gate goes
// round). Many small writes then pay for one commit and one pass of the gate instead of one
// each, and the gate is held by a thread of its own rather than by one of many waiting writers
// that the scheduler may keep off a core meanwhile. No write is reported before its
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.hpp"

namespace tovrel::database {

class WriteGroup {
 public:
  using Checkout = std::function<std::expected<PooledConnection, std::string>()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // Starts the writer thread; `checkout` gives it the write connection (the gate held) for
  // each turn. A waiting thread holds nothing of the pool's.
  WriteGroup(std::size_t max_units, std::chrono::milliseconds max_hold, Now now, Checkout checkout);
  ~WriteGroup();
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;

  // Hands `unit` to the writer and waits for its answer; what the unit threw is thrown here.
  std::expected<void, GroupedWriteFailure> run(const WriteUnit& unit);
  // Writes handed in and not yet answered. For the tests: defined in tests/support/database,
  // never in the program.
  std::size_t waiting() const;
  // Answers every write not started yet, and every later one, as a checkout that failed with
  // `text`; the group in hand is still answered by its outcome.
  void close(std::string text);
  // close, then waits for the writer thread to end.
  void stop(std::string text);

  // `unit` in a transaction of its own on `db`, as a write of a group whose commit failed.
  static std::expected<void, GroupedWriteFailure> run_alone(Connection& db, const WriteUnit& unit);

 private:
  struct Request {
    const WriteUnit* unit = nullptr;
    std::condition_variable cv;
    bool done = false;
    // The rest of its group, for the first of it to wake: the writer wakes one thread per group.
    Request* next = nullptr;
    std::expected<void, GroupedWriteFailure> result;
    std::exception_ptr thrown;
  };

  void write_loop();
  // One turn of the gate: groups on one connection while writes keep coming.
  void turn();
  std::vector<Request*> take_locked();
  // Runs and answers `group` in one transaction on `db` (the list is emptied); writes it did
  // not start go back to the queue.
  void run_group(Connection& db, std::vector<Request*>& group);
  // Answers `requests` and empties the list.
  void answer(std::vector<Request*>& requests);
  void fail(std::vector<Request*>& requests, std::exception_ptr thrown);

  const std::size_t max_units_;
  const std::chrono::milliseconds max_hold_;
  const Now now_;
  const Checkout checkout_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // the writer waits here for writes or the close
  std::deque<Request*> queue_;    // handed in, not taken by the writer yet
  std::size_t unanswered_ = 0;
  std::optional<std::string> closed_;  // the answer of writes handed in after the close
  std::thread writer_;                 // last: started once the rest is set up
};

}  // namespace tovrel::database
