#pragma once
// Counting semaphore served strictly in arrival order: a waiter is never overtaken by a later one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

namespace tovrel::runtime {

class Semaphore {
 public:
  // Returns its permits when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    std::size_t count() const { return count_; }

   private:
    friend class Semaphore;
    Permit(Semaphore* owner, std::size_t count) : owner_(owner), count_(count) {}
    void release();

    Semaphore* owner_;
    std::size_t count_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // count must be between 1 and the permits given at construction, else it waits for ever.
  Permit acquire(std::size_t count = 1);
  std::optional<Permit> try_acquire_for(std::chrono::milliseconds timeout, std::size_t count = 1);
  std::size_t available() const;
  std::size_t waiting() const;  // callers queued for permits

 private:
  struct Waiter {
    explicit Waiter(std::size_t n) : count(n) {}
    std::size_t count;
    bool granted = false;
    std::condition_variable cv;
  };

  void release(std::size_t count);
  void grant_locked();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::list<Waiter*> waiters_;
};

}  // namespace tovrel::runtime
