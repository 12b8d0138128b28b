#pragma once
// One lock per key, re-entrant for the thread that holds it; a key's entry lives only while in use.
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tovrel::runtime {

class KeyedLocks {
  struct Entry {
    std::thread::id owner;
    std::size_t depth = 0;    // holds by the owner
    std::size_t waiters = 0;  // threads blocked on this key
    std::condition_variable cv;
  };
  using Map = std::map<std::string, Entry, std::less<>>;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, Map::iterator entry) : owner_(owner), entry_(entry) {}
    void release();

    KeyedLocks* owner_;
    Map::iterator entry_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Blocks while another thread holds key; the holding thread may lock it again.
  Guard lock(const std::string& key);

  // Keys currently held or waited for.
  std::size_t size() const;

 private:
  void unlock(Map::iterator entry);

  mutable std::mutex mutex_;
  Map entries_;
};

}  // namespace tovrel::runtime
