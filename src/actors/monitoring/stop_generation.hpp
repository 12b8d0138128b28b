#pragma once
// The stops of monitored targets, counted process-wide. A stop makes every ticket of its target
// issued before it stale, and returns once the work running under such tickets on other threads
// has ended, so that nothing of the stopped watch is queued after the stop answers. A stop of
// every target (a sign-in of another user) does the same for all of them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "actors/monitoring/work_ticket.hpp"
#include "database/connection.hpp"

namespace tovrel::actors::monitoring {

// How long a stop waits at most for the writes running under older tickets.
inline constexpr std::chrono::milliseconds kStopDrainLimit{15'000};

class StopGenerations {
 public:
  // A claim for work starting now, on the database published now.
  WorkTicket issue();

  // Makes the target's older tickets stale, then waits (at most `limit`) for the work holding
  // one of them on another thread.
  void stop(const std::string& target_id, std::chrono::milliseconds limit = kStopDrainLimit);
  // The same for every target.
  void stop_all(std::chrono::milliseconds limit = kStopDrainLimit);

  // The target was stopped after the ticket was issued.
  bool stopped(const std::string& target_id, const WorkTicket& ticket);
  // Stopped, or its database is no longer the published one.
  bool stale(const std::string& target_id, const WorkTicket& ticket);

  // Work under a live ticket: a stop waits for it to end. While held, the thread's database
  // calls go to the ticket's database.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class StopGenerations;
    struct Entry {
      std::string target_id;
      std::uint64_t issued;
      std::thread::id thread;
    };
    Hold(StopGenerations& owner, std::list<Entry>::iterator entry, database::PoolHandle pool);
    StopGenerations& owner_;
    std::list<Entry>::iterator entry_;
    std::optional<database::PoolBinding> binding_;
  };
  // Null, with a DEBUG line naming `what`, when the ticket is stale.
  std::unique_ptr<Hold> hold(const std::string& target_id, const WorkTicket& ticket,
                             std::string_view what);

 private:
  // Called with the mutex held.
  std::uint64_t stopped_at(const std::string& target_id) const;
  bool published(const WorkTicket& ticket) const;
  void drain(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
             const std::optional<std::string>& target_id, std::uint64_t at);

  std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t count_ = 0;
  std::uint64_t all_stopped_at_ = 0;
  std::map<std::string, std::uint64_t> stopped_at_;
  std::list<Hold::Entry> holds_;
};

// The stops of this process.
StopGenerations& stop_generations();

}  // namespace tovrel::actors::monitoring
