#pragma once
// File-system watchers for tests: a factory of fakes that a test drives by hand.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs_watcher.hpp"

namespace tovrel::platform {

// A factory of fake watchers and the controls of every fake it made. Thread-safe.
class FakeFsWatchers {
 public:
  struct Watch {
    std::string path;
    bool recursive = false;
    friend bool operator==(const Watch&, const Watch&) = default;
  };

  FakeFsWatchers();
  FsWatcherFactory factory();

  // The next creation fails with this text.
  void fail_next_create(std::string error);
  // The next watch call fails with this text.
  void fail_next_watch(std::string error);

  // Watchers made so far (failed ones included) and their watch calls.
  std::size_t created() const;
  std::vector<Watch> watches() const;
  // Whether watcher n (from 0) still lives.
  bool alive(std::size_t n) const;
  // Delivers to watcher n; false when it is gone.
  bool send(std::size_t n, FsMessage message);
  bool wait_for_created(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  class Fake;
  std::shared_ptr<State> state_;
};

}  // namespace tovrel::platform
