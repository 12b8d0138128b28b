#pragma once
// The Linux backend of FsWatcher: one inotify instance and one reader thread per watcher, a
// watch per folder of a recursive tree, a re-walk of the tree when the kernel queue overflows,
// and the mount table followed for volumes mounted below the root or unmounted under it. Each
// instance counts against fs.inotify.max_user_instances (128 by default) and each folder against
// fs.inotify.max_user_watches.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/fs_watcher.hpp"

namespace tovrel::platform {

// Folders left without a watch while running are tried again (and asked to be looked at again)
// this often.
inline constexpr std::chrono::milliseconds kUnwatchedRetryInterval{60'000};

struct InotifyHooks {
  // Stands in for inotify_add_watch: answers the watch descriptor, or -1 with errno set.
  std::function<int(int fd, const std::string& path, std::uint32_t mask)> add_watch;
  // Runs on the reader thread before each wait for the kernel queue.
  std::function<void()> before_read;
  std::chrono::milliseconds unwatched_retry = kUnwatchedRetryInterval;
};

std::expected<std::unique_ptr<FsWatcher>, std::string> make_inotify_watcher(
    std::shared_ptr<FsChannel> events, InotifyHooks hooks = {});

FsWatcherFactory inotify_watcher_factory(InotifyHooks hooks = {});

}  // namespace tovrel::platform
