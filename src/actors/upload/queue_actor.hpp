#pragma once
// The one taker of work from `uploads` for the automatic uploader: claims pending rows in
// batches into a buffer and hands them to the workers one request at a time, backing off while
// the table has nothing pending.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "actors/channels.hpp"
#include "actors/upload/messages.hpp"
#include "database/connection.hpp"
#include "modules/auth/token.hpp"
#include "runtime/clock.hpp"

namespace tovrel::actors::upload {

inline constexpr std::size_t kQueueBufferSize = 100;
inline constexpr std::size_t kQueueRefillThreshold = 25;
inline constexpr std::uint64_t kQueueBaseBackoffSecs = 5;
inline constexpr std::uint64_t kQueueMaxBackoffSecs = 30;
inline constexpr std::uint64_t kQueueMinNotOpenBackoffSecs = 2;

using ClaimFn = std::function<std::expected<std::vector<PendingUpload>, std::string>(
    const database::PoolHandle& pool, std::size_t limit)>;

// The storage name a claim stores for a row: drawn from its file's original name; none for a
// path without a usable name (its transfer fails on that name anyway).
std::optional<std::string> storage_name_for(const PendingUpload& row);

// Set once when the program ends: from then on nothing is claimed or handed out.
std::atomic<bool>& claims_stopped();

struct QueueActorSettings {
  runtime::MonotonicClock clock = runtime::steady_now;
  // Returns once the user's database is ready.
  std::function<void()> wait_for_database = [] { database::wait_for_database_initialized(); };
  std::function<std::expected<database::PoolHandle, std::string>()> get_pool = database::get_pool;
  // Defaults to the repository's claim on the given pool, storing storage_name_for each row.
  ClaimFn claim{};
  // The pause switch (the tray's when null): while paused nothing is handed out or claimed, and
  // ReturnBuffered (the pool's ticks) gives the buffer back to the queue.
  const std::atomic<bool>* paused = nullptr;
  // True while no token may sign the uploads (none, refused, or not this database's user's yet):
  // nothing is claimed or handed out and the buffer goes back to the queue, until the token
  // store's word of pending rows.
  std::function<bool()> claims_held = modules::auth::claims_held;
  // How many seconds of `clock` pass in a real second: the wait for a back-off window's end
  // lasts the window's rest divided by it (tests run the clock faster).
  double clock_rate = 1.0;
};

class QueueActor {
 public:
  explicit QueueActor(Sender<QueueMessage> receiver, QueueActorSettings settings = {});

  // Waits for the database, then answers requests until the channel is closed; the askers it
  // told to wait get their Wake when the window ends, as well as on any message that ends it.
  void run();
  // One request (the loop's body once the database is ready). Nothing to hand out while the
  // back-off window holds: an asker that gave its channel waits for Wake instead of asking again.
  void handle(NextUpload request);
  // While paused or while claims are held: the buffered rows go back to 'pending' with their
  // earlier retries and are released. A failed write keeps them for the next ReturnBuffered.
  void return_buffer_if_paused();
  // New pending rows (PendingRows): an open back-off window ends, unless paused.
  void end_backoff_for_new_rows();

  std::size_t buffered() const { return buffer_.size(); }
  std::uint64_t backoff_secs() const { return backoff_secs_; }
  bool window_open() const { return last_empty_at_.has_value(); }
  // True while nothing can be handed out before the window's end or a message: not stopped, not
  // paused, nothing buffered, and the window still holding or claims held.
  bool idle_until_word() const;
  // Real time until the open window ends (0 when none is open or it has ended).
  std::chrono::milliseconds rest_of_window() const;
  // Sends Wake to the askers told to wait, unless they still have to.
  void wake_waiters_unless_idle();
  std::size_t waiters() const { return waiters_.size(); }

 private:
  void drop_rows_of_other_pools();
  void refill_buffer_with_retry_and_backoff();
  // True: rows appended or buffer full; false: nothing pending.
  std::expected<bool, std::string> try_refill_buffer();
  void release_all();
  void wake_waiters();

  Sender<QueueMessage> receiver_;
  QueueActorSettings settings_;
  std::deque<ClaimedUpload> buffer_;
  std::optional<std::chrono::steady_clock::time_point> last_empty_at_;
  std::uint64_t backoff_secs_ = kQueueBaseBackoffSecs;
  std::vector<Sender<WorkerMessage>> waiters_;
};

}  // namespace tovrel::actors::upload
