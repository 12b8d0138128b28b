/*
 * Keeps one process-wide list of listeners for both signals and calls the matching ones on the
 * signalling thread. Subscribing adds an entry under a fresh id, and the PendingSubscription
 * holding that id removes it when destroyed or assigned over. The list's mutex guards the entries
 * but is not held while listeners run.
 */
#include "database/pending_signal.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tovrel::database {

namespace {

enum class Word { pending_rows, queue_changed };

struct Entry {
  std::size_t id;
  Word word;
  std::shared_ptr<const PendingListener> listener;
};

struct Listeners {
  std::mutex mutex;
  // Starts at 1 because id 0 marks a subscription that is empty or moved from, which unsubscribe
  // ignores.
  std::size_t next_id = 1;
  std::vector<Entry> entries;
};

Listeners& listeners() {
  static auto* all = new Listeners();  // never destroyed: signals may come during exit
  return *all;
}

void unsubscribe(std::size_t id) {
  if (id == 0) return;
  auto& all = listeners();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.entries, [id](const auto& entry) { return entry.id == id; });
}

PendingSubscription subscribe(Word word, PendingListener listener) {
  auto& all = listeners();
  std::lock_guard lock(all.mutex);
  const std::size_t id = all.next_id++;
  all.entries.push_back({id, word, std::make_shared<const PendingListener>(std::move(listener))});
  return PendingSubscription(id);
}

void tell(Word word) {
  // Matching listeners are copied under the lock and called after it, so a listener may subscribe
  // or unsubscribe without deadlock. The shared pointers keep them alive if an entry is erased
  // meanwhile.
  std::vector<std::shared_ptr<const PendingListener>> current;
  {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    for (const auto& entry : all.entries) {
      if (entry.word == word) current.push_back(entry.listener);
    }
  }
  for (const auto& listener : current) (*listener)();
}

}  // namespace

PendingSubscription& PendingSubscription::operator=(PendingSubscription&& other) noexcept {
  // Without this check a self-move would unsubscribe its own live entry.
  if (this != &other) {
    unsubscribe(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PendingSubscription::~PendingSubscription() { unsubscribe(id_); }

PendingSubscription on_pending_rows(PendingListener listener) {
  return subscribe(Word::pending_rows, std::move(listener));
}

PendingSubscription on_queue_changed(PendingListener listener) {
  return subscribe(Word::queue_changed, std::move(listener));
}

void signal_pending_rows(std::size_t rows) {
  if (rows != 0) tell(Word::pending_rows);
}

void signal_queue_changed() { tell(Word::queue_changed); }

}  // namespace tovrel::database
