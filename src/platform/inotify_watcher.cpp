#include "platform/inotify_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dir_listing.hpp"
#include "runtime/thread.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::platform {
namespace {

constexpr std::string_view kLog = "app::platform::fs_watcher";

constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// Folders below the root: never through a link, never something else put in their place.
constexpr std::uint32_t kSubfolderMask = kMask | IN_DONT_FOLLOW | IN_ONLYDIR;

bool within(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

// "/a/b/" -> "/a/b"; "/" stays.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The mount points (fifth field) of /proc/self/mountinfo, octal escapes ("\\040") decoded.
std::vector<std::string> mount_points(std::string_view table) {
  std::vector<std::string> points;
  std::size_t line_start = 0;
  while (line_start < table.size()) {
    std::size_t line_end = table.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = table.size();
    const std::string_view line = table.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    std::size_t field = 0;
    std::size_t pos = 0;
    while (field < 4 && pos != std::string_view::npos) {
      pos = line.find(' ', pos);
      if (pos != std::string_view::npos) ++pos;
      ++field;
    }
    if (pos == std::string_view::npos) continue;
    const std::string_view raw = line.substr(pos, line.find(' ', pos) - pos);
    std::string point;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        const auto octal = raw.substr(i + 1, 3);
        if (octal.find_first_not_of("01234567") == std::string_view::npos) {
          point.push_back(
              static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
          i += 3;
          continue;
        }
      }
      point.push_back(raw[i]);
    }
    points.push_back(std::move(point));
  }
  return points;
}

// Errors that end a start (or are reported while running) instead of skipping one folder.
bool exhausts_kernel(int err) { return err == ENOSPC || err == ENOMEM; }

class InotifyWatcher : public FsWatcher {
 public:
  InotifyWatcher(int fd, int stop_fd, std::shared_ptr<FsChannel> events, InotifyHooks hooks)
      : fd_(fd), stop_fd_(stop_fd), events_(std::move(events)), hooks_(std::move(hooks)) {
    // Mounts have no inotify event; the mount table signals changes to poll() instead.
    mountinfo_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  }

  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    if (reader_.joinable()) {
      while (::write(stop_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
      }
      reader_.join();
    }
    ::close(fd_);
    ::close(stop_fd_);
    if (mountinfo_fd_ >= 0) ::close(mountinfo_fd_);
    events_->close();
  }

  std::expected<void, std::string> watch(const std::string& path, bool recursive) override {
    if (reader_.joinable()) return std::unexpected(std::string("watcher already running"));
    root_ = without_trailing_slashes(path);
    recursive_ = recursive;
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return std::unexpected(no_path_found_text(path));
      return std::unexpected(shared::os_error_text(err));
    }
    root_is_dir_ = S_ISDIR(st.st_mode);
    const int wd = add_watch(root_, kMask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOENT) return std::unexpected(no_path_found_text(path));
      return std::unexpected(shared::os_error_text(err));
    }
    root_wd_ = wd;
    paths_[wd] = root_;
    if (recursive_ && root_is_dir_) {
      if (auto added = add_below(root_, /*root_must_list=*/true); !added) {
        return std::unexpected(added.error());
      }
    }
    mounts_ = mounts_below_root();
    running_ = true;
    reader_ = runtime::start_thread("fs-watcher", [this](std::stop_token) { read_loop(); });
    return {};
  }

 private:
  int add_watch(const std::string& path, std::uint32_t mask) {
    if (hooks_.add_watch) return hooks_.add_watch(fd_, path, mask);
    return ::inotify_add_watch(fd_, path.c_str(), mask);
  }

  // Watches every folder below dir (not dir itself), links not followed. A folder that
  // vanishes or refuses access is skipped with a WARN; running out of watches fails the start
  // and, while running, leaves the folder to the retries.
  std::expected<void, std::string> add_below(const std::string& dir, bool root_must_list) {
    std::vector<std::string> pending{dir};
    while (!pending.empty()) {
      const std::string current = std::move(pending.back());
      pending.pop_back();
      DIR* listing = ::opendir(current.c_str());
      if (listing == nullptr) {
        const int err = errno;
        if (root_must_list && current == dir) return std::unexpected(shared::os_error_text(err));
        skipped(current, err);
        unwatched_.insert(current);
        continue;
      }
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = join_path(current, name);
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) continue;
        const int wd = add_watch(child, kSubfolderMask);
        if (wd < 0) {
          const int err = errno;
          if (exhausts_kernel(err)) {
            if (!running_) {
              ::closedir(listing);
              return std::unexpected(shared::os_error_text(err));
            }
            short_of_watches(child, err);
            continue;
          }
          skipped(child, err);
          unwatched_.insert(child);
          continue;
        }
        paths_[wd] = child;
        unwatched_.erase(child);
        pending.push_back(child);
      }
      ::closedir(listing);
    }
    return {};
  }

  // Watches a folder that appeared (created or moved in) and everything below it.
  void add_tree(const std::string& dir) {
    const int wd = add_watch(dir, kSubfolderMask);
    if (wd < 0) {
      const int err = errno;
      if (exhausts_kernel(err)) {
        short_of_watches(dir, err);
      } else {
        skipped(dir, err);
        unwatched_.insert(dir);
      }
      return;
    }
    paths_[wd] = dir;
    unwatched_.erase(dir);
    retry_.erase(dir);
    reported_.erase(dir);
    if (auto added = add_below(dir, false); !added) events_->send(std::unexpected(added.error()));
  }

  // A folder the kernel had no watch for: told once, tried again on the retry interval.
  void short_of_watches(const std::string& dir, int err) {
    if (!retry_.insert(dir).second) return;
    if (retry_.size() == 1) next_retry_ = std::chrono::steady_clock::now() + hooks_.unwatched_retry;
    if (!reported_.insert(dir).second) return;
    telemetry::warn(kLog, "[Watcher] Pasta sem watch: limite do inotify atingido",
                    {{"path", shared::lossy_utf8(dir)},
                     telemetry::error_field("error", shared::os_error_text(err))});
    FsEvent event{FsEventKind::other(), {dir}, false};
    event.unwatched = true;
    event.error = shared::os_error_text(err);
    pending_.push_back(std::move(event));
  }

  // The folders still without a watch: each tried again, and every one of them (watched now or
  // not) looked at again by the receiver, so what landed in them meanwhile is found.
  void retry_unwatched() {
    std::vector<std::string> folders(retry_.begin(), retry_.end());
    retry_.clear();
    std::vector<std::string> again;
    for (const auto& dir : folders) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        reported_.erase(dir);  // gone meanwhile
        continue;
      }
      add_tree(dir);
      again.push_back(dir);
    }
    if (!retry_.empty()) next_retry_ = std::chrono::steady_clock::now() + hooks_.unwatched_retry;
    if (!again.empty()) pending_.push_back(FsEvent{FsEventKind::other(), std::move(again), true});
    flush_pending();
  }

  void flush_pending() {
    for (auto& event : pending_) events_->send(std::move(event));
    pending_.clear();
  }

  // How long poll() may wait: until the next retry, or for ever without one.
  int poll_timeout_ms() const {
    if (retry_.empty()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_retry_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }

  // Forgets the folders at and below dir; with remove, their kernel watches go too.
  void drop_tree(const std::string& dir, bool remove) {
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (it->first != root_wd_ && within(it->second, dir)) {
        if (remove) ::inotify_rm_watch(fd_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void skipped(const std::string& path, int err) {
    telemetry::warn(kLog, "[Watcher] Subpasta ignorada: não foi possível observá-la",
                    {{"path", shared::lossy_utf8(path)},
                     telemetry::error_field("error", shared::os_error_text(err))});
  }

  void read_loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      if (hooks_.before_read) hooks_.before_read();
      pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {mountinfo_fd_, POLLPRI, 0}};
      if (::poll(fds, mountinfo_fd_ >= 0 ? 3 : 2, poll_timeout_ms()) < 0) {
        if (errno == EINTR) continue;
        events_->send(std::unexpected(shared::os_error_text(errno)));
        return;
      }
      if (fds[1].revents != 0) return;
      if (!gone_ && !retry_.empty() && std::chrono::steady_clock::now() >= next_retry_) {
        retry_unwatched();
      }
      if (!gone_ && (fds[2].revents & (POLLPRI | POLLERR)) != 0) mounts_changed();
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        events_->send(std::unexpected(shared::os_error_text(errno)));
        return;
      }
      handle_batch(buffer, static_cast<std::size_t>(n));
    }
  }

  void handle_batch(const char* buffer, std::size_t size) {
    std::vector<FsEvent> out;
    std::set<std::string> modified;              // one data change per path and read
    std::map<std::uint32_t, std::string> moved;  // cookie -> folder moved away, not yet back
    bool overflow = false;
    auto emit = [&](FsEventKind kind, std::string path) {
      out.push_back(FsEvent{kind, {std::move(path)}, false});
    };

    for (std::size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      const auto found = paths_.find(ev->wd);
      if (found == paths_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        paths_.erase(found);
        if (ev->wd == root_wd_) {
          root_wd_ = -1;
          lose_root(out, FsEventKind::removal(root_is_dir_ ? FsRemove::Folder : FsRemove::File));
          break;
        }
        continue;
      }
      const std::string dir = found->second;
      const std::string path = ev->len > 0 ? join_path(dir, ev->name) : dir;
      const bool is_dir = (ev->mask & IN_ISDIR) != 0;
      const bool tree = recursive_ && is_dir;

      if (ev->mask & IN_CREATE) {
        if (tree) add_tree(path);
        emit(FsEventKind::creation(is_dir ? FsCreate::Folder : FsCreate::File), path);
      }
      if (ev->mask & IN_MOVED_FROM) {
        if (tree) moved[ev->cookie] = path;
        emit(FsEventKind::name_change(FsRename::From), path);
      }
      if (ev->mask & IN_MOVED_TO) {
        if (tree) {
          // A rename inside the tree keeps its kernel watches; only their paths change.
          if (auto from = moved.find(ev->cookie); from != moved.end()) {
            drop_tree(from->second, false);
            moved.erase(from);
          }
          add_tree(path);
        }
        emit(FsEventKind::name_change(FsRename::To), path);
      }
      if ((ev->mask & IN_MODIFY) && modified.insert(path).second) {
        emit(FsEventKind::modification(FsModify::Data), path);
      }
      if (ev->mask & IN_ATTRIB) {
        // A folder refused at first may have become readable.
        if (tree && unwatched_.contains(path)) add_tree(path);
        emit(FsEventKind::modification(FsModify::Metadata), path);
      }
      if (ev->mask & IN_CLOSE_WRITE) {
        emit(FsEventKind::access_of(FsAccess::Close, FsAccessMode::Write), path);
      }
      if (ev->mask & IN_DELETE) {
        emit(FsEventKind::removal(is_dir ? FsRemove::Folder : FsRemove::File), path);
      }
      // A subfolder's own removal or move is already reported by its parent.
      if ((ev->mask & IN_DELETE_SELF) && ev->wd == root_wd_) {
        lose_root(out, FsEventKind::removal(root_is_dir_ ? FsRemove::Folder : FsRemove::File));
        break;
      }
      if ((ev->mask & IN_MOVE_SELF) && ev->wd == root_wd_) {
        lose_root(out, FsEventKind::name_change(FsRename::From));
        break;
      }
      if (ev->mask & IN_UNMOUNT) {
        if (ev->wd == root_wd_) {
          lose_root(out, FsEventKind::removal(FsRemove::Other));
          break;
        }
        emit(FsEventKind::removal(FsRemove::Other), dir);
      }
    }
    if (gone_) {
      pending_.clear();
      retry_.clear();
      reported_.clear();
      for (auto& event : out) events_->send(std::move(event));
      return;
    }

    // Folders that left the tree: their watches would follow them elsewhere.
    for (const auto& [cookie, path] : moved) drop_tree(path, true);

    if (overflow) {
      restore_watches();
      out.push_back(FsEvent{FsEventKind::other(), {root_}, true});
    }
    for (auto& event : out) events_->send(std::move(event));
    flush_pending();
  }

  // The watched path is no longer what was watched: one last event, and no watch is kept, so
  // that nothing below the old place or the new one is reported under the root's name.
  void lose_root(std::vector<FsEvent>& out, FsEventKind kind) {
    if (gone_) return;
    gone_ = true;
    for (const auto& [wd, path] : paths_) ::inotify_rm_watch(fd_, wd);
    paths_.clear();
    root_wd_ = -1;
    FsEvent event{kind, {root_}, false};
    event.root_gone = true;
    out.push_back(std::move(event));
  }

  // Mount points at or below the root, from the mount table.
  std::set<std::string> mounts_below_root() {
    std::set<std::string> found;
    if (mountinfo_fd_ < 0 || ::lseek(mountinfo_fd_, 0, SEEK_SET) < 0) return found;
    std::string table;
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(mountinfo_fd_, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      table.append(chunk, static_cast<std::size_t>(n));
    }
    for (const auto& point : mount_points(table)) {
      if (within(point, root_)) found.insert(point);
    }
    return found;
  }

  // The mount table changed: a volume mounted at or below the root is watched and reported as
  // a new folder; one unmounted below it uncovers the folder beneath, watched again; the root's
  // own volume gone ends the watch.
  void mounts_changed() {
    std::vector<FsEvent> out;
    auto now = mounts_below_root();
    for (const auto& point : mounts_) {
      if (now.contains(point)) continue;
      if (within(root_, point)) {
        lose_root(out, FsEventKind::removal(FsRemove::Other));
        break;
      }
      if (recursive_) add_tree(point);
    }
    if (!gone_) {
      for (const auto& point : now) {
        if (mounts_.contains(point)) continue;
        if (point == root_) {
          const int wd = add_watch(root_, kMask);
          if (wd >= 0) {
            root_wd_ = wd;
            paths_[wd] = root_;
          }
          if (recursive_) (void)add_below(root_, false);
        } else if (recursive_) {
          add_tree(point);
        } else if (point.rfind('/') != root_.size()) {
          continue;  // deeper than a watch without recursion reports
        }
        out.push_back(FsEvent{FsEventKind::creation(FsCreate::Other), {point}, false});
      }
    }
    mounts_ = std::move(now);
    for (auto& event : out) events_->send(std::move(event));
    flush_pending();
  }

  // After lost events: watch again whatever the tree holds now.
  void restore_watches() {
    if (gone_) return;
    if (root_wd_ < 0) {
      const int wd = add_watch(root_, kMask);
      if (wd < 0) return;  // the root is gone; nothing left to watch
      root_wd_ = wd;
    }
    paths_[root_wd_] = root_;
    if (!recursive_ || !root_is_dir_) return;
    if (auto added = add_below(root_, false); !added) {
      events_->send(std::unexpected(added.error()));
    }
  }

  const int fd_;
  const int stop_fd_;
  std::shared_ptr<FsChannel> events_;
  InotifyHooks hooks_;
  std::string root_;
  bool recursive_ = false;
  bool root_is_dir_ = false;
  int root_wd_ = -1;
  int mountinfo_fd_ = -1;
  bool gone_ = false;
  // Set up by watch(), then owned by the reader thread: watch descriptor -> folder path, the
  // folders that refused a watch, and the mount points at or below the root.
  std::unordered_map<int, std::string> paths_;
  std::set<std::string> unwatched_;
  std::set<std::string> mounts_;
  // Once the start has set its watches, running out of them no longer fails anything.
  bool running_ = false;
  // Folders the kernel had no watch for, when they are tried next, and what to send after the
  // batch that found them.
  std::set<std::string> retry_;
  std::set<std::string> reported_;
  std::chrono::steady_clock::time_point next_retry_{};
  std::vector<FsEvent> pending_;
  std::jthread reader_;
};

}  // namespace

std::expected<std::unique_ptr<FsWatcher>, std::string> make_inotify_watcher(
    std::shared_ptr<FsChannel> events, InotifyHooks hooks) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(shared::os_error_text(errno));
  const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(shared::os_error_text(err));
  }
  return std::make_unique<InotifyWatcher>(fd, stop_fd, std::move(events), std::move(hooks));
}

FsWatcherFactory inotify_watcher_factory(InotifyHooks hooks) {
  return [hooks = std::move(hooks)](std::shared_ptr<FsChannel> events) {
    return make_inotify_watcher(std::move(events), hooks);
  };
}

}  // namespace tovrel::platform
