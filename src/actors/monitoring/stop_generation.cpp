/*
 * Decides whether monitoring work may still run after a stop, using one counter under one mutex.
 * issue stamps a ticket with the current count, a stop raises the count and records it, and a
 * ticket is stale once the recorded number exceeds its stamp. hold registers running work in a
 * list, which a stop watches until the older entries are gone or its time limit passes.
 */
#include "actors/monitoring/stop_generation.hpp"

#include <algorithm>
#include <utility>

#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring {
namespace {
constexpr std::string_view kTarget = "monitoring.discovery";
}

WorkTicket StopGenerations::issue() {
  auto pool = database::published_pool();
  std::lock_guard lock(mutex_);
  return WorkTicket{count_, pool ? std::move(*pool) : nullptr};
}

// The later of the target's own stop and the last stop of all targets counts; a target never
// stopped has 0.
std::uint64_t StopGenerations::stopped_at(const std::string& target_id) const {
  const auto found = stopped_at_.find(target_id);
  return std::max(all_stopped_at_, found == stopped_at_.end() ? 0 : found->second);
}

// A ticket issued with no database open stays valid only while none is open.
bool StopGenerations::published(const WorkTicket& ticket) const {
  const auto now = database::published_pool();
  if (!ticket.pool) return !now;
  return now && *now == ticket.pool;
}

// The wait gives up the mutex, so holds can be released meanwhile. Its result is dropped: after
// `limit` the stop returns even if work remains.
void StopGenerations::drain(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                            const std::optional<std::string>& target_id, std::uint64_t at) {
  const auto self = std::this_thread::get_id();
  // Work of this very thread cannot end while it waits here.
  (void)released_.wait_for(lock, limit, [&] {
    return std::none_of(holds_.begin(), holds_.end(), [&](const Hold::Entry& e) {
      return e.issued < at && e.thread != self && (!target_id || e.target_id == *target_id);
    });
  });
}

void StopGenerations::stop(const std::string& target_id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // A ticket stamped 3 is stale after this stop sets 4, since 4 > 3; one issued afterwards carries
  // 4 and stays live. Recording the number before draining keeps older tickets from taking new
  // holds during the wait.
  const std::uint64_t at = ++count_;
  stopped_at_[target_id] = at;
  drain(lock, limit, target_id, at);
}

void StopGenerations::stop_all(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t at = ++count_;
  all_stopped_at_ = at;
  drain(lock, limit, std::nullopt, at);
}

bool StopGenerations::stopped(const std::string& target_id, const WorkTicket& ticket) {
  std::lock_guard lock(mutex_);
  return stopped_at(target_id) > ticket.issued;
}

bool StopGenerations::stale(const std::string& target_id, const WorkTicket& ticket) {
  return stopped(target_id, ticket) || !published(ticket);
}

StopGenerations::Hold::Hold(StopGenerations& owner, std::list<Entry>::iterator entry,
                            database::PoolHandle pool)
    : owner_(owner), entry_(entry) {
  if (pool) binding_.emplace(std::move(pool));
}

StopGenerations::Hold::~Hold() {
  {
    // The entry must be gone before the notification, or a waiting stop would still find it.
    std::lock_guard lock(owner_.mutex_);
    owner_.holds_.erase(entry_);
  }
  owner_.released_.notify_all();
}

std::unique_ptr<StopGenerations::Hold> StopGenerations::hold(const std::string& target_id,
                                                             const WorkTicket& ticket,
                                                             std::string_view what) {
  const bool in_database = published(ticket);
  // The stop check and the new entry share one lock, so a concurrent stop either refuses this work
  // or sees its entry and waits.
  std::unique_lock lock(mutex_);
  const bool was_stopped = stopped_at(target_id) > ticket.issued;
  if (was_stopped || !in_database) {
    lock.unlock();
    telemetry::debug(kTarget,
                     was_stopped ? "[Discovery] Monitoramento parado; trabalho descartado"
                                 : "[Discovery] Banco de outro usuário aberto; trabalho descartado",
                     {{"target_id", target_id}, {"path", std::string(what)}});
    return nullptr;
  }
  holds_.push_back(Hold::Entry{target_id, ticket.issued, std::this_thread::get_id()});
  // List iterators survive other insertions and removals, so the hold can erase exactly its own
  // entry later.
  return std::unique_ptr<Hold>(new Hold(*this, std::prev(holds_.end()), ticket.pool));
}

StopGenerations& stop_generations() {
  static auto* generations = new StopGenerations();  // never destroyed: threads may outlive exit
  return *generations;
}

}  // namespace tovrel::actors::monitoring
