/*
 * Lets a test stand in for the watching side: the factory hands out fakes, and the test sends
 * messages into the channel each one was made with. The controls, the factory and the fakes share
 * one State through shared_ptr, so none depends on another outliving it. Watchers are known by the
 * order of their creation, and their slots are never removed, so a number stays valid after its
 * watcher is gone.
 */
#include "support/platform/fake_fs_watchers.hpp"

#include <utility>

namespace tovrel::platform {

struct FakeFsWatchers::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::optional<std::string> create_failure;
  std::optional<std::string> watch_failure;
  std::vector<std::shared_ptr<FsChannel>> channels;  // null once that fake is dropped
  std::size_t created = 0;
  std::vector<Watch> watches;
};

class FakeFsWatchers::Fake : public FsWatcher {
 public:
  Fake(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}
  ~Fake() override {
    std::shared_ptr<FsChannel> channel;
    {
      std::lock_guard lock(state_->mutex);
      // Moving the pointer out leaves null in the slot, which is what alive and send look at. The
      // channel is closed only after the lock is released, so close never runs under it.
      channel = std::move(state_->channels[index_]);
    }
    if (channel) channel->close();
  }

  std::expected<void, std::string> watch(const std::string& path, bool recursive) override {
    std::lock_guard lock(state_->mutex);
    // Recorded before the failure is looked at, so a failed call shows up in watches too.
    state_->watches.push_back({path, recursive});
    // The exchange empties the slot, so a set failure hits one call, whichever fake makes it, and
    // the next one succeeds.
    if (auto failure = std::exchange(state_->watch_failure, std::nullopt)) {
      return std::unexpected(std::move(*failure));
    }
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::size_t index_;
};

FakeFsWatchers::FakeFsWatchers() : state_(std::make_shared<State>()) {}

FsWatcherFactory FakeFsWatchers::factory() {
  return [state = state_](std::shared_ptr<FsChannel> events)
             -> std::expected<std::unique_ptr<FsWatcher>, std::string> {
    std::size_t index = 0;
    {
      std::lock_guard lock(state->mutex);
      ++state->created;
      if (auto failure = std::exchange(state->create_failure, std::nullopt)) {
        // A failed creation takes a slot as well, which keeps numbers in step with created: if the
        // first attempt fails, the second watcher is number 1.
        state->channels.push_back(nullptr);
        state->changed.notify_all();
        return std::unexpected(std::move(*failure));
      }
      index = state->channels.size();
      state->channels.push_back(std::move(events));
    }
    state->changed.notify_all();
    return std::make_unique<Fake>(state, index);
  };
}

void FakeFsWatchers::fail_next_create(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->create_failure = std::move(error);
}

void FakeFsWatchers::fail_next_watch(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->watch_failure = std::move(error);
}

std::size_t FakeFsWatchers::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

std::vector<FakeFsWatchers::Watch> FakeFsWatchers::watches() const {
  std::lock_guard lock(state_->mutex);
  return state_->watches;
}

bool FakeFsWatchers::alive(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  return n < state_->channels.size() && state_->channels[n] != nullptr;
}

bool FakeFsWatchers::send(std::size_t n, FsMessage message) {
  std::shared_ptr<FsChannel> channel;
  {
    std::lock_guard lock(state_->mutex);
    if (n >= state_->channels.size()) return false;
    // The copy keeps the channel alive if the watcher is dropped meanwhile, and lets the send run
    // without the lock.
    channel = state_->channels[n];
  }
  return channel && channel->send(std::move(message));
}

bool FakeFsWatchers::wait_for_created(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The count is tested before any waiting, so creations that already happened are not missed.
  // False means the time ran out first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->created >= count; });
}

}  // namespace tovrel::platform
