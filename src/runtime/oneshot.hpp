/*
 * Passes at most one value through a heap state that both ends share. send() stores the value and
 * sets sender_done, dropping an unused sender sets only the flag, and recv() sleeps until the flag
 * is up, then tells the two cases apart by whether a value is there. Flags and value are touched
 * only under the state's mutex. An end whose pointer is null, after a move or a send, answers at
 * once without waiting.
 */
#pragma once
// Single reply from one thread to another; the receiver learns when the sender went away
// unanswered.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovrel::runtime {

// Timeout leaves the channel usable, so a later call can still get the value; Dropped also answers
// a receive after the value was taken.
enum class RecvError { Timeout, Dropped };

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      // The old channel's receiver must be told before its state is let go, or it could wait for
      // ever.
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Delivers once; false when already used or the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    // Emptying state_ turns a second send() and the destructor into no-ops, while the local
    // pointer keeps the mutex and condition variable alive until notify_all() returns, even if the
    // receiver is destroyed meanwhile.
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (state->receiver_gone) return false;
      state->value.emplace(std::move(value));
    }
    state->ready.notify_all();
    return true;
  }

  // True once the receiver has gone away (or this sender was used).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
    }
    state->ready.notify_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  std::expected<T, RecvError> recv() {
    if (!state_) return std::unexpected(RecvError::Dropped);
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->sender_done; });
    return take();
  }

  std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
    if (!state_) return std::unexpected(RecvError::Dropped);
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] { return state_->sender_done; })) {
      return std::unexpected(RecvError::Timeout);
    }
    return take();
  }

 private:
  // Called with the state locked and the sender done.
  std::expected<T, RecvError> take() {
    if (!state_->value) return std::unexpected(RecvError::Dropped);
    T value = std::move(*state_->value);
    // A second receive then finds sender_done set and no value, so it does not block.
    state_->value.reset();
    return value;
  }

  // Nothing is notified, since the sender never waits; a value nobody received is destroyed here.
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tovrel::runtime
