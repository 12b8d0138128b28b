#pragma once
// Serialises this process's writers of one database file in arrival order: they queue on a
// condition variable instead of sleeping in SQLite's busy handler. Other processes are still
// held off by the connections' busy time-out.
//
// What always holds:
// - one gate per database file, shared by every pool of this process on it; at most one thread
//   holds it at a time;
// - it goes to waiters in arrival order: a release hands it straight to the oldest waiter, so a
//   thread that arrives meanwhile never overtakes one that waits;
// - the holder's further acquisitions are granted at once, and the gate is free again only
//   after as many releases;
// - a waiter whose time ran out has left the queue and holds nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tovrel::database {

class WriteGate {
 public:
  // Told true before a wait starts and false once it ended (granted or not).
  using WaitObserver = std::function<void(bool waiting)>;

  // Granted at once to a thread that already holds the gate (each grant needs its release);
  // false when not granted within `timeout`.
  bool acquire(std::chrono::milliseconds timeout, const WaitObserver& on_wait = {});
  void release();
  bool held_by_this_thread() const;
  // Threads waiting for the gate. For the tests: defined in tests/support/database, never in
  // the program.
  std::size_t waiting() const;
  // How long the gate has been held in all, the current hold included. For the tests and
  // benchmarks: defined in tests/support/database, never in the program.
  std::chrono::nanoseconds held_for() const;

  // Log size at which the next RESTART checkpoint is tried (0: at the link's threshold); read
  // and written only by the gate's holder.
  std::int64_t restart_due_frames = 0;

 private:
  struct Waiter {
    std::condition_variable cv;
    std::thread::id id;
    bool granted = false;
  };
  mutable std::mutex mutex_;
  std::thread::id owner_;
  std::size_t depth_ = 0;
  std::list<Waiter*> queue_;
  std::chrono::steady_clock::time_point held_since_;
  std::chrono::nanoseconds held_before_{0};
};

// Holds a gate for its lifetime when the acquisition succeeded.
class WriteGateHold {
 public:
  WriteGateHold(WriteGate& gate, std::chrono::milliseconds timeout)
      : gate_(gate.acquire(timeout) ? &gate : nullptr) {}
  ~WriteGateHold() {
    if (gate_) gate_->release();
  }
  WriteGateHold(const WriteGateHold&) = delete;
  WriteGateHold& operator=(const WriteGateHold&) = delete;
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  WriteGate* gate_;
};

}  // namespace tovrel::database
