#pragma once
// The events a watch set up before its initial scan meets while that scan runs: kept, one per
// path, and handed over once the scan ends, so a photo written meanwhile is neither lost nor
// looked at twice.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs_watcher.hpp"

namespace tovrel::actors::monitoring::discovery {

class EventHold {
 public:
  using Sink = std::function<void(std::vector<platform::FsEvent>)>;

  // True when the event is kept (the hold is on); the caller handles it otherwise. A later event
  // of a path already kept takes its place only when it confirms the write (the writer's close,
  // a move into place), which the readiness wait then needs no settle window for.
  bool keep(const platform::FsEvent& event, bool confirms) {
    std::lock_guard lock(mutex_);
    if (released_) return false;
    for (const auto& path : event.paths) {
      platform::FsEvent one{.kind = event.kind, .paths = {path}};
      auto [slot, fresh] = index_.try_emplace(path, kept_.size());
      if (fresh) {
        kept_.push_back(std::move(one));
        confirming_.push_back(confirms);
      } else if (confirms && !confirming_[slot->second]) {
        kept_[slot->second] = std::move(one);
        confirming_[slot->second] = true;
      }
    }
    return true;
  }

  // Where the kept events go on release; set by the watch once it runs.
  void set_sink(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }

  // Ends the hold: the kept events go to the sink, in the order their paths first came.
  void release() {
    std::vector<platform::FsEvent> kept;
    Sink sink;
    {
      std::lock_guard lock(mutex_);
      if (released_) return;
      released_ = true;
      kept.swap(kept_);
      index_.clear();
      confirming_.clear();
      sink = sink_;
    }
    if (sink && !kept.empty()) sink(std::move(kept));
  }

  bool held() const {
    std::lock_guard lock(mutex_);
    return !released_;
  }

 private:
  mutable std::mutex mutex_;
  bool released_ = false;
  std::vector<platform::FsEvent> kept_;
  std::vector<bool> confirming_;
  std::map<std::string, std::size_t> index_;
  Sink sink_;
};

}  // namespace tovrel::actors::monitoring::discovery
