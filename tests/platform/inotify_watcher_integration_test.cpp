#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/inotify_watcher.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_mount.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, std::string_view content = "x") {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A running watcher and everything it delivered so far.
class Watched {
 public:
  explicit Watched(InotifyHooks hooks = {}) : channel_(FsChannel::create()) {
    auto made = make_inotify_watcher(channel_, std::move(hooks));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    if (made) watcher_ = std::move(*made);
  }

  std::expected<void, std::string> watch(const fs::path& path, bool recursive) {
    return watcher_->watch(path.string(), recursive);
  }

  // Receives until an event of that kind for that path arrives; false after the limit.
  bool wait_for(const FsEventKind& kind, const fs::path& path,
                std::chrono::milliseconds limit = 5000ms) {
    return wait_until(
        [&](const FsEvent& e) {
          return e.kind == kind && std::ranges::find(e.paths, path.string()) != e.paths.end();
        },
        limit);
  }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    for (const auto& e : events_) {
      if (pred(e)) return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = channel_->recv_for(20ms);
      if (!message) continue;
      if (!*message) {
        errors_.push_back(message->error());
        continue;
      }
      events_.push_back(**message);
      if (pred(events_.back())) return true;
    }
    return false;
  }

  // Whether any delivered event named the path.
  bool saw(const fs::path& path) const {
    return std::ranges::any_of(events_, [&](const FsEvent& e) {
      return std::ranges::find(e.paths, path.string()) != e.paths.end();
    });
  }

  // Marks the stream: everything sent before the marker has arrived once this returns true.
  bool sync(const fs::path& dir) {
    const auto marker = dir / ("marker-" + std::to_string(markers_++));
    write_file(marker);
    return wait_for(FsEventKind::access_of(FsAccess::Close, FsAccessMode::Write), marker);
  }

  void drop() { watcher_.reset(); }
  void forget_events() { events_.clear(); }
  FsChannel& channel() { return *channel_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::shared_ptr<FsChannel> channel_;
  std::unique_ptr<FsWatcher> watcher_;
  std::vector<FsEvent> events_;
  std::vector<std::string> errors_;
  int markers_ = 0;
};

const auto kCreateFile = FsEventKind::creation(FsCreate::File);
const auto kCreateFolder = FsEventKind::creation(FsCreate::Folder);
const auto kCloseWrite = FsEventKind::access_of(FsAccess::Close, FsAccessMode::Write);

TEST(InotifyWatcher, MissingRootFailsWithTheNoPathText) {
  const auto dir = test::fresh_dir("w");
  Watched w;
  const auto missing = dir / "gone";
  auto result = w.watch(missing, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No path was found. about [\"" + missing.string() + "\"]");
}

TEST(InotifyWatcher, FileEventsMapToTheirKinds) {
  const auto root = test::fresh_dir("root");
  write_file(root / "old.jpg");
  Watched w;
  ASSERT_TRUE(w.watch(root, true));

  write_file(root / "a.jpg", "data");
  EXPECT_TRUE(w.wait_for(kCreateFile, root / "a.jpg"));
  EXPECT_TRUE(w.wait_for(FsEventKind::modification(FsModify::Data), root / "a.jpg"));
  EXPECT_TRUE(w.wait_for(kCloseWrite, root / "a.jpg"));

  fs::permissions(root / "a.jpg", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(w.wait_for(FsEventKind::modification(FsModify::Metadata), root / "a.jpg"));

  fs::rename(root / "a.jpg", root / "b.jpg");
  EXPECT_TRUE(w.wait_for(FsEventKind::name_change(FsRename::From), root / "a.jpg"));
  EXPECT_TRUE(w.wait_for(FsEventKind::name_change(FsRename::To), root / "b.jpg"));

  fs::remove(root / "old.jpg");
  EXPECT_TRUE(w.wait_for(FsEventKind::removal(FsRemove::File), root / "old.jpg"));

  const std::string odd = std::string("\xff") + "name.jpg";  // not UTF-8: passed as bytes
  write_file(root / odd);
  EXPECT_TRUE(w.wait_for(kCreateFile, root / odd));
}

// Holds the reader thread before its next read while closed.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
};

// A watcher whose reader waits at the gate before each read; the gate closes as the watch of
// `close_at_watch_of` is added (set before the watch starts), so the read after the one that
// met that folder waits. The gate is open again when the test ends, or the watcher's end would
// wait for a held reader.
struct GatedWatch {
  Gate gate;
  std::string close_at_watch_of;
  Watched w{InotifyHooks{[this](int fd, const std::string& path, std::uint32_t mask) {
                           const int wd = ::inotify_add_watch(fd, path.c_str(), mask);
                           if (path == close_at_watch_of) gate.close();
                           return wd;
                         },
                         [this] { gate.pass(); }}};
  struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
  } opener{gate};
};

// The folders below a new folder, as they stand when the watcher lists it, are watched before the
// folder's event is delivered. A folder made inside it after that listing has an event of its
// own, delivered after its subtree is watched in turn; a file written into such a subtree before
// that is for the receiver's rescan of the new folder to find.
TEST(InotifyWatcher, NewFolderTreeIsWatchedBeforeItsEventArrives) {
  const struct {
    const char* name;
    bool tree_made_before_the_first_read;
  } cases[] = {
      {"the whole tree is there when the first folder's event is read", true},
      {"the tree grows after the first folder was listed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = test::fresh_dir("root");
    GatedWatch g;
    auto& w = g.w;
    if (!c.tree_made_before_the_first_read) g.close_at_watch_of = (root / "a").string();
    g.gate.close();
    ASSERT_TRUE(w.watch(root, true));

    const auto deepest = root / "a" / "b" / "c";
    if (c.tree_made_before_the_first_read) {
      fs::create_directories(deepest);
      write_file(deepest / "early.jpg");
      g.gate.open();
      ASSERT_TRUE(w.wait_for(kCreateFolder, root / "a"));
    } else {
      fs::create_directory(root / "a");
      g.gate.open();
      ASSERT_TRUE(w.wait_for(kCreateFolder, root / "a"));
      // The reader is held again: "a" was listed empty, so "b" is made under a watch of "a" and
      // "c" under none yet.
      fs::create_directories(deepest);
      write_file(deepest / "early.jpg");
      g.gate.open();
      ASSERT_TRUE(w.wait_for(kCreateFolder, root / "a" / "b"));
    }
    // The whole subtree has watches now: a file written into its deepest folder is reported.
    write_file(deepest / "late.jpg");
    EXPECT_TRUE(w.wait_for(kCreateFile, deepest / "late.jpg"));
    EXPECT_TRUE(w.errors().empty());
  }
}

TEST(InotifyWatcher, FoldersMovedInOutAndRenamedKeepTheirPaths) {
  const auto root = test::fresh_dir("root");
  const auto outside = test::fresh_dir("outside");
  fs::create_directories(outside / "in" / "sub");
  fs::create_directories(root / "d" / "sub");
  fs::create_directories(root / "out" / "sub");
  Watched w;
  ASSERT_TRUE(w.watch(root, true));

  fs::rename(outside / "in", root / "in");
  ASSERT_TRUE(w.wait_for(FsEventKind::name_change(FsRename::To), root / "in"));
  write_file(root / "in" / "sub" / "f.jpg");
  EXPECT_TRUE(w.wait_for(kCreateFile, root / "in" / "sub" / "f.jpg"));

  fs::rename(root / "d", root / "e");
  ASSERT_TRUE(w.wait_for(FsEventKind::name_change(FsRename::To), root / "e"));
  write_file(root / "e" / "sub" / "f.jpg");
  EXPECT_TRUE(w.wait_for(kCreateFile, root / "e" / "sub" / "f.jpg"));

  fs::rename(root / "out", outside / "out");
  ASSERT_TRUE(w.wait_for(FsEventKind::name_change(FsRename::From), root / "out"));
  write_file(outside / "out" / "sub" / "f.jpg");
  ASSERT_TRUE(w.sync(root));
  EXPECT_FALSE(w.saw(root / "out" / "sub" / "f.jpg"));
  EXPECT_FALSE(w.saw(outside / "out" / "sub" / "f.jpg"));
  EXPECT_TRUE(w.errors().empty());
}

TEST(InotifyWatcher, NonRecursiveSeesOnlyTheRootAndItsChildren) {
  const auto root = test::fresh_dir("root");
  fs::create_directories(root / "sub");
  Watched w;
  ASSERT_TRUE(w.watch(root, false));

  write_file(root / "sub" / "deep.jpg");
  fs::create_directories(root / "new");
  ASSERT_TRUE(w.wait_for(kCreateFolder, root / "new"));
  write_file(root / "new" / "deep.jpg");
  ASSERT_TRUE(w.sync(root));
  EXPECT_FALSE(w.saw(root / "sub" / "deep.jpg"));
  EXPECT_FALSE(w.saw(root / "new" / "deep.jpg"));
}

TEST(InotifyWatcher, PathsFollowTheWatchedPathAsGiven) {
  const auto base = test::fresh_dir("base");
  fs::create_directories(base / "real" / "sub");
  fs::create_directory_symlink(base / "real", base / "link");
  Watched w;
  ASSERT_TRUE(w.watch(base.string() + "/link/", true));
  write_file(base / "real" / "sub" / "f.jpg");
  EXPECT_TRUE(w.wait_for(kCreateFile, base / "link" / "sub" / "f.jpg"));
}

TEST(InotifyWatcher, RootRemovedOrMovedIsReported) {
  const auto base = test::fresh_dir("base");
  fs::create_directories(base / "r1");
  fs::create_directories(base / "r2");
  Watched removed;
  ASSERT_TRUE(removed.watch(base / "r1", true));
  fs::remove(base / "r1");
  EXPECT_TRUE(removed.wait_for(FsEventKind::removal(FsRemove::Folder), base / "r1"));

  Watched moved;
  ASSERT_TRUE(moved.watch(base / "r2", true));
  fs::rename(base / "r2", base / "r3");
  EXPECT_TRUE(moved.wait_for(FsEventKind::name_change(FsRename::From), base / "r2"));
}

TEST(InotifyWatcher, ALostRootEndsTheWatchWithOneLastEvent) {
  const auto base = test::fresh_dir("base");
  fs::create_directories(base / "r1" / "sub");
  fs::create_directories(base / "r2" / "sub");
  const auto gone = [](const fs::path& root) {
    return [root](const FsEvent& e) {
      return e.root_gone && e.paths == std::vector<std::string>{root.string()};
    };
  };
  Watched removed;
  ASSERT_TRUE(removed.watch(base / "r1", true));
  fs::remove_all(base / "r1");
  EXPECT_TRUE(removed.wait_until(gone(base / "r1")));

  // Moved away: nothing written at the old place or the new one is reported any more.
  Watched moved;
  ASSERT_TRUE(moved.watch(base / "r2", true));
  fs::rename(base / "r2", base / "r3");
  ASSERT_TRUE(moved.wait_until(gone(base / "r2")));
  moved.forget_events();
  write_file(base / "r3" / "sub" / "f.jpg");
  fs::create_directories(base / "r2");
  write_file(base / "r2" / "g.jpg");
  EXPECT_FALSE(moved.wait_until([](const FsEvent& e) { return !e.root_gone; }, 200ms));
}

TEST(InotifyWatcher, AFolderRefusedAtTheStartIsWatchedOnceItsAttributesChange) {
  const auto root = test::fresh_dir("root");
  fs::create_directories(root / "fechada");
  std::atomic<bool> refuse{true};  // read on the watcher's thread
  Watched w(InotifyHooks{[&](int fd, const std::string& path, std::uint32_t mask) {
                           if (refuse && path == (root / "fechada").string()) {
                             errno = EACCES;
                             return -1;
                           }
                           return ::inotify_add_watch(fd, path.c_str(), mask);
                         },
                         {}});
  ASSERT_TRUE(w.watch(root, true));
  write_file(root / "fechada" / "antes.jpg");
  ASSERT_TRUE(w.sync(root));
  EXPECT_FALSE(w.saw(root / "fechada" / "antes.jpg"));

  refuse = false;
  fs::permissions(root / "fechada", fs::perms::owner_all);
  ASSERT_TRUE(w.wait_for(FsEventKind::modification(FsModify::Metadata), root / "fechada"));
  write_file(root / "fechada" / "depois.jpg");
  EXPECT_TRUE(w.wait_for(kCreateFile, root / "fechada" / "depois.jpg"));
}

TEST(InotifyWatcher, VolumesMountedBelowTheRootAreWatchedAndTheRootsOwnUnmountEndsTheWatch) {
  const auto base = test::fresh_dir("base");
  const auto root = base / "raiz";
  fs::create_directories(root / "cartao");
  Watched w;
  ASSERT_TRUE(w.watch(root, true));
  auto card = test::ScopedTmpfs::mount(root / "cartao");
  if (!card) GTEST_SKIP() << card.error();
  ASSERT_TRUE(w.wait_for(FsEventKind::creation(FsCreate::Other), root / "cartao"));
  write_file(root / "cartao" / "foto.jpg");
  EXPECT_TRUE(w.wait_for(kCreateFile, root / "cartao" / "foto.jpg"));
  card->unmount();
  // The folder beneath the volume is watched again.
  ASSERT_TRUE(w.sync(root));
  write_file(root / "cartao" / "embaixo.jpg");
  EXPECT_TRUE(w.wait_for(kCreateFile, root / "cartao" / "embaixo.jpg"));

  // The monitored folder is itself the volume.
  const auto volume_root = base / "volume";
  auto volume = test::ScopedTmpfs::mount(volume_root);
  ASSERT_TRUE(volume) << volume.error();
  fs::create_directories(volume_root / "DCIM");
  Watched on_volume;
  ASSERT_TRUE(on_volume.watch(volume_root, true));
  volume->unmount();
  EXPECT_TRUE(on_volume.wait_until([&](const FsEvent& e) {
    return e.root_gone && e.paths == std::vector<std::string>{volume_root.string()};
  }));
}

TEST(InotifyWatcher, DroppingTheWatcherClosesItsChannel) {
  const auto root = test::fresh_dir("root");
  Watched w;
  ASSERT_TRUE(w.watch(root, true));
  write_file(root / "a.jpg");
  ASSERT_TRUE(w.wait_for(kCreateFile, root / "a.jpg"));
  w.drop();
  EXPECT_TRUE(w.channel().closed());
  write_file(root / "b.jpg");
  while (w.channel().try_recv()) {
  }
  EXPECT_FALSE(w.channel().recv_for(100ms).has_value());
}

TEST(InotifyWatcher, SubfolderFailuresAtStartSkipOrFailByCause) {
  const auto root = test::fresh_dir("root");
  fs::create_directories(root / "denied" / "below");
  fs::create_directories(root / "ok");
  auto failing = [&](int err) {
    return [&, err](int fd, const std::string& path, std::uint32_t mask) {
      if (path == (root / "denied").string()) {
        errno = err;
        return -1;
      }
      return ::inotify_add_watch(fd, path.c_str(), mask);
    };
  };

  test::LogCapture logs;
  Watched skipping(InotifyHooks{failing(EACCES), {}});
  ASSERT_TRUE(skipping.watch(root, true));
  EXPECT_EQ(logs->matching("[Watcher] Subpasta ignorada").size(), 1u);
  write_file(root / "ok" / "f.jpg");
  EXPECT_TRUE(skipping.wait_for(kCreateFile, root / "ok" / "f.jpg"));

  Watched full(InotifyHooks{failing(ENOSPC), {}});
  auto result = full.watch(root, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
}

// Out of watches while running: each folder left without one is reported once, then offered for
// a new look on every retry until a watch can be set; from then on its own events arrive.
TEST(InotifyWatcher, FoldersLeftWithoutAWatchAreReportedOnceAndRetriedUntilWatched) {
  const auto root = test::fresh_dir("root");
  auto exhausted = std::make_shared<std::atomic<bool>>(false);
  InotifyHooks hooks;
  hooks.add_watch = [exhausted](int fd, const std::string& path, std::uint32_t mask) {
    if (*exhausted) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path.c_str(), mask);
  };
  hooks.unwatched_retry = 100ms;
  Watched w(hooks);
  ASSERT_TRUE(w.watch(root, true));

  *exhausted = true;
  fs::create_directories(root / "novo" / "dentro");
  fs::create_directories(root / "outro");
  const auto unwatched = [&](const fs::path& dir) {
    return [dir](const FsEvent& e) {
      return e.unwatched && e.paths == std::vector<std::string>{dir.string()};
    };
  };
  const auto relisted = [&](const fs::path& dir) {
    return [dir](const FsEvent& e) {
      return e.rescan && std::ranges::find(e.paths, dir.string()) != e.paths.end();
    };
  };
  ASSERT_TRUE(w.wait_until(unwatched(root / "novo")));
  ASSERT_TRUE(w.wait_until(unwatched(root / "outro")));
  // Its creation is still reported by the watched root.
  EXPECT_TRUE(w.wait_for(kCreateFolder, root / "novo"));
  // Two retries later both are still offered again, and told of once only.
  w.forget_events();
  ASSERT_TRUE(w.wait_until(relisted(root / "novo")));
  w.forget_events();
  ASSERT_TRUE(w.wait_until(relisted(root / "novo")));
  EXPECT_TRUE(w.wait_until(relisted(root / "outro")));
  EXPECT_FALSE(w.wait_until([](const FsEvent& e) { return e.unwatched; }, 300ms));

  // Watches free again (and one folder gone): a retry watches the tree, and the offers stop.
  fs::remove_all(root / "outro");
  *exhausted = false;
  bool quiet = false;
  for (int i = 0; i < 50 && !quiet; ++i) {
    w.forget_events();
    quiet = !w.wait_until([](const FsEvent& e) { return e.rescan; }, 400ms);
  }
  ASSERT_TRUE(quiet);
  // A quiet spell on a busy core can come before the retry that watches the tree: a file
  // written then is found by that retry's offer of the folder instead of its own event.
  const auto file = root / "novo" / "dentro" / "f.jpg";
  write_file(file);
  EXPECT_TRUE(w.wait_until([&](const FsEvent& e) {
    return relisted(root / "novo")(e) ||
           (e.kind == kCreateFile && std::ranges::find(e.paths, file.string()) != e.paths.end());
  }));
  EXPECT_TRUE(w.errors().empty());
}

TEST(InotifyWatcher, OverflowRestoresWatchesAndAsksForARescan) {
  const auto root = test::fresh_dir("root");
  fs::create_directories(root / "files");
  GatedWatch g;
  auto& w = g.w;
  g.gate.close();
  ASSERT_TRUE(w.watch(root, true));

  // Two events per file overflow the kernel queue (16384 events by default) while the reader
  // waits; the new folder's creation is among the lost events.
  for (int i = 0; i < 9000; ++i) {
    const int fd = ::open((root / "files" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directories(root / "late" / "deeper");
  g.gate.open();

  ASSERT_TRUE(w.wait_until(
      [&](const FsEvent& e) {
        return e.rescan && e.kind == FsEventKind::other() &&
               e.paths == std::vector<std::string>{root.string()};
      },
      10'000ms));
  write_file(root / "late" / "deeper" / "f.jpg");
  EXPECT_TRUE(w.wait_for(kCreateFile, root / "late" / "deeper" / "f.jpg"));
}

}  // namespace
}  // namespace tovrel::platform
