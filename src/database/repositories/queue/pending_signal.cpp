/*
 * Keeps a process-wide list of listeners and calls them when rows become pending. Subscribing
 * returns a move-only style handle whose id removes the entry on destruction or reassignment. One
 * mutex guards the list and the id counter, and a signal copies the listeners under it before
 * calling them in order of subscription.
 */
#include "database/repositories/queue/pending_signal.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tovrel::database::repositories::queue {

namespace {

struct Listeners {
  std::mutex mutex;
  std::size_t next_id = 1;
  std::vector<std::pair<std::size_t, std::shared_ptr<const PendingListener>>> entries;
};

Listeners& listeners() {
  static auto* all = new Listeners();  // never destroyed: signals may come during exit
  return *all;
}

void unsubscribe(std::size_t id) {
  // Ids start at 1; 0 marks a handle that was moved from and owns no entry.
  if (id == 0) return;
  auto& all = listeners();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.entries, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace

PendingSubscription& PendingSubscription::operator=(PendingSubscription&& other) noexcept {
  if (this != &other) {
    unsubscribe(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PendingSubscription::~PendingSubscription() { unsubscribe(id_); }

PendingSubscription on_pending_rows(PendingListener listener) {
  auto& all = listeners();
  std::lock_guard lock(all.mutex);
  const std::size_t id = all.next_id++;
  all.entries.emplace_back(id, std::make_shared<const PendingListener>(std::move(listener)));
  return PendingSubscription(id);
}

void signal_pending_rows(std::size_t rows) {
  if (rows == 0) return;
  // The shared pointers keep a listener alive if it is unsubscribed while running, and calling
  // without the lock lets it subscribe or unsubscribe itself.
  std::vector<std::shared_ptr<const PendingListener>> current;
  {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    current.reserve(all.entries.size());
    for (const auto& entry : all.entries) current.push_back(entry.second);
  }
  for (const auto& listener : current) (*listener)();
}

}  // namespace tovrel::database::repositories::queue
