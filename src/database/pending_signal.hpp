#pragma once
// Word that rows became 'pending' (new, retried, released or recovered), so that whoever takes
// work from the queue need not wait out a back-off meant for an empty table; and word that any
// row of the queue was added, changed or removed, for whoever shows its counts.
#include <cstddef>
#include <functional>

namespace tovrel::database {

using PendingListener = std::function<void()>;

// Listening lasts as long as the subscription; a listener runs on the signalling thread, after
// its rows were committed, and must not block.
class PendingSubscription {
 public:
  PendingSubscription() = default;
  explicit PendingSubscription(std::size_t id) : id_(id) {}
  PendingSubscription(PendingSubscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  PendingSubscription& operator=(PendingSubscription&& other) noexcept;
  PendingSubscription(const PendingSubscription&) = delete;
  PendingSubscription& operator=(const PendingSubscription&) = delete;
  ~PendingSubscription();

 private:
  std::size_t id_ = 0;
};

[[nodiscard]] PendingSubscription on_pending_rows(PendingListener listener);
[[nodiscard]] PendingSubscription on_queue_changed(PendingListener listener);

// Called once the rows are committed (a count of 0 tells nobody).
void signal_pending_rows(std::size_t rows = 1);
// Called by the pooled connections after every commit that changed `uploads` rows, whichever
// path wrote them; listeners must not use the database.
void signal_queue_changed();

}  // namespace tovrel::database
