/*
 * Checks what the watch makes of file events by handing it events through fake watchers, so a test
 * decides which events come and in what order. An actor without a thread starts the watch inside
 * the test's own call, and the test reads the discovery channel itself to see which folder scans
 * the watch asks for. Files that pass their readiness wait go to a recording intake in place of
 * the real one. Waits run on background threads, so results are polled for, and the list of
 * offered files is shared under a mutex. A test has to start a watch before it sends an event.
 */
#include "actors/monitoring/discovery/watcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actors/monitoring/stop_generation.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/platform/fake_filesystem.hpp"
#include "support/platform/fake_fs_watchers.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

using test::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FsEvent;
using platform::FsEventKind;

// A close counts unless its mode is known to be read or execute, so an unclear mode is handled as
// a possible write. The two ends of a rename differ: the new name is something to look at, the old
// name is not. A plain open is not handled, even for writing.
TEST(WatcherEvents, HandledKindsFollowTheTable) {
  using namespace platform;
  struct Case {
    FsEventKind kind;
    bool handled;
  };
  const std::vector<Case> cases = {
      {FsEventKind::any(), true},
      {FsEventKind::creation(FsCreate::Other), true},
      {FsEventKind::modification(FsModify::Data), true},
      {FsEventKind::modification(FsModify::Metadata), true},
      {FsEventKind::modification(FsModify::Any), true},
      {FsEventKind::name_change(FsRename::To), true},
      {FsEventKind::name_change(FsRename::Any), true},
      {FsEventKind::name_change(FsRename::Both), true},
      {FsEventKind::name_change(FsRename::From), false},
      {FsEventKind::access_of(FsAccess::Close, FsAccessMode::Write), true},
      {FsEventKind::access_of(FsAccess::Close, FsAccessMode::Any), true},
      {FsEventKind::access_of(FsAccess::Close, FsAccessMode::Other), true},
      {FsEventKind::access_of(FsAccess::Close, FsAccessMode::Read), false},
      {FsEventKind::access_of(FsAccess::Close, FsAccessMode::Execute), false},
      {FsEventKind::access_of(FsAccess::Open, FsAccessMode::Write), false},
      {FsEventKind::access_of(FsAccess::Read), false},
      {FsEventKind::access_of(FsAccess::Any), false},
      {FsEventKind::removal(FsRemove::File), false},
      {FsEventKind::other(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_handled_event(c.kind), c.handled) << c.kind.describe();
}

// Joins a real WatchRuntime to an actor whose handle() is called directly. The intake is a lambda
// that notes each path, and the requests meant for the actor stay in the discovery channel for the
// test to read.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test::fresh_dir("Fotos").string();
    WatchRuntime::Options options;
    // A look every 2 ms and at most 20 of them, so a file that never becomes ready is given up
    // after about 40 ms. The settle window of 4 ms is two looks long.
    options.settings.readiness_interval = 2ms;
    options.settings.settle_window = 4ms;
    options.settings.readiness_attempts = 20;
    options.settings.reconcile_delay = 40ms;
    options.settings.executor_threads = 2;
    options.make_watcher = fakes.factory();
    // These two virtual calls reach a derived fixture's versions because they are made in SetUp
    // and not in a constructor. adjust comes after the values above so that it can replace them.
    if (const platform::FileSystem* files = file_system()) options.fs = files;
    adjust(options);
    options.intake =
        [this](const std::string& target, const std::string& path, const std::string& r,
               const Sender<ChecksumMessage>&) -> std::expected<ProcessOutcome, std::string> {
      EXPECT_EQ(target, "t1");
      EXPECT_EQ(r, root);
      // The intake runs on the runtime's executor threads, of which there are two, while the test
      // reads the same lists.
      std::lock_guard lock(mutex);
      offered.push_back(path);
      // Measured at the moment of the offer, since a test that changes the file cannot tell
      // afterwards which size the intake would have seen.
      if (file_system() != nullptr)
        offered_sizes.push_back(platform::file_size(*file_system(), path).value_or(0));
      // The path is noted before the error is returned, so a failed file still counts as offered.
      if (path.ends_with("fails.jpg")) return std::unexpected(std::string("no such table: files"));
      return ProcessOutcome::processed;
    };
    watch = std::make_shared<WatchRuntime>(std::move(options));
    // Started through the actor's message, as the program starts them: the watch works under a
    // ticket issued now, which no stop of an earlier test in this process makes stale.
    DiscoveryServices services;
    // The lambda keeps its own shared pointer to the runtime, so the actor can start watches for
    // as long as it holds the service.
    services.start_watching = [watch = watch](DiscoveryActor& a, const std::string& target,
                                              const std::string& path, bool recursive) {
      return start_watching(a, watch, target, path, recursive);
    };
    // A stub, so that a missing path has no effect outside the actor.
    services.handle_path_not_found = [](const auto&, const std::string&, const std::string&) {};
    // The actor gets the same discovery channel that the test reads, and run() is never called, so
    // nothing but the test takes messages from it.
    actor.emplace(std::make_shared<platform::RecordingAppHandle>(), discovery, checksum, discovery,
                  std::move(services));
    // The root that the target's events are judged against; a path outside it is dropped.
    actor->monitored_roots()["t1"] = root;
  }

  // The file system the waits look at; none: the machine's.
  virtual const platform::FileSystem* file_system() const { return nullptr; }
  virtual void adjust(WatchRuntime::Options&) const {}

  // Makes the parent folders as needed and returns the full path, which is the form that events
  // and the intake use. No real watcher is running, so the file alone causes nothing until send()
  // reports it.
  std::string write(const std::string& relative, std::string_view content = "abc") {
    const auto path = fs::path(root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // The error the actor answers a StartWatching of `path` with; empty when the watch started.
  std::optional<std::string> start_error(const std::string& path, bool recursive = true) {
    auto [tx, rx] = runtime::oneshot<WatchStarted>();
    // handle() runs on the test's thread, so the answer is there by the time recv() is called.
    actor->handle(StartWatching{"t1", path, recursive, std::nullopt, std::move(tx)});
    auto started = rx.recv();
    if (!started) return "no answer";
    return started->success ? std::nullopt : started->error;
  }

  void start(bool recursive = true) { ASSERT_EQ(start_error(root, recursive), std::nullopt); }

  // Delivers one event to the newest watcher.
  void send(FsEventKind kind, std::vector<std::string> paths) {
    // Watchers are numbered from 0 in the order of their creation, so the newest is created() - 1
    // and at least one start has to come first. The last field marks lost events; here it says
    // that none were.
    ASSERT_TRUE(fakes.send(fakes.created() - 1, FsEvent{kind, std::move(paths), false}));
  }

  // Empty when nothing arrives within the limit. Tests use a long limit to wait for a request and
  // a short one to show that no more come.
  std::optional<DiscoveryMessage> next_request(std::chrono::milliseconds limit = 2000ms) {
    return discovery->recv_for(limit);
  }

  std::vector<std::string> offered_paths() {
    std::lock_guard lock(mutex);
    return offered;
  }

  // Declared first, so they outlive the waits that may look at them.
  platform::FakeFileSystem tree;
  platform::ErroringFileSystem files{tree};  // counts the looks
  std::string root;
  platform::FakeFsWatchers fakes;
  std::shared_ptr<WatchRuntime> watch;
  Sender<DiscoveryMessage> discovery = runtime::Channel<DiscoveryMessage>::create();
  Sender<ChecksumMessage> checksum = runtime::Channel<ChecksumMessage>::create();
  std::optional<DiscoveryActor> actor;
  // Guards offered and offered_sizes, which executor threads fill while the test reads them.
  std::mutex mutex;
  std::vector<std::string> offered;
  std::vector<std::uint64_t> offered_sizes;  // as the file system showed them at the intake
};

// The tree is built in memory: what the waits decide comes from the stamps the file system
// shows, link and all, with no writer racing on a disk.
class FakeTreeWatcherTest : public WatcherTest {
 protected:
  // The folder is added after the base SetUp, because that is where root gets its value.
  void SetUp() override {
    WatcherTest::SetUp();
    tree.add_folder(root);
  }
  const platform::FileSystem* file_system() const override { return &files; }
  // The window is long enough for a test to change a file between two looks, which come every 5
  // ms. With 400 looks a wait lasts about 2 s, five times the window of 400 ms, so a restarted
  // window still fits.
  void adjust(WatchRuntime::Options& options) const override {
    options.settings.readiness_interval = 5ms;
    options.settings.settle_window = 400ms;
    options.settings.readiness_attempts = 400;
  }
};

const auto kCreateFile = FsEventKind::creation(platform::FsCreate::File);

TEST_F(WatcherTest, AFileIsOfferedOnceWhenStableAndItsFolderReconciledOnce) {
  test::LogCapture logs;
  start();
  const auto file = write("a.jpg");
  // The first event starts a wait and holds the key "t1:" plus the path. The two events after it
  // find the key taken and are only logged, which gives the two "already waiting" lines counted
  // below.
  send(kCreateFile, {file});
  send(FsEventKind::modification(platform::FsModify::Data), {file});
  send(FsEventKind::access_of(platform::FsAccess::Close, platform::FsAccessMode::Write), {file});

  auto request = next_request();
  ASSERT_TRUE(request);
  const auto* reconcile = std::get_if<ReconcileDirectory>(&*request);
  ASSERT_NE(reconcile, nullptr);
  EXPECT_EQ(reconcile->target_id, "t1");
  EXPECT_EQ(reconcile->path, root);
  ASSERT_TRUE(eventually([&] { return !offered_paths().empty(); }));
  // The quiet spell of 100 ms is longer than the reconcile delay of 40 ms, so a second
  // reconciliation of the folder would have shown up in it.
  EXPECT_FALSE(next_request(100ms));
  EXPECT_EQ(offered_paths(), std::vector<std::string>{file});
  EXPECT_EQ(logs->matching("[DiscoveryActor] Notify event details").size(), 3u);
  EXPECT_EQ(logs->matching("[DiscoveryActor] Path já aguardando/processando, ignorando").size(),
            2u);
  // Both keys have to be released at the end: a path whose key stayed behind would have its later
  // events ignored.
  EXPECT_TRUE(eventually([&] {
    return !actor->pending_paths()->contains("t1:" + file) &&
           !actor->pending_paths()->contains("reconcile:t1:" + root);
  }));
}

TEST_F(WatcherTest, FoldersAreScannedUnlessTheirNameIsSkipped) {
  test::LogCapture logs;
  start();
  fs::create_directories(fs::path(root) / "evento");
  fs::create_directories(fs::path(root) / ".hidden");
  fs::create_directories(fs::path(root) / "Cache");
  // "Cache" is skipped like "cache", so the case of the letters does not matter. One event carries
  // all three folders, and each path is judged by itself.
  send(FsEventKind::creation(platform::FsCreate::Folder),
       {root + "/evento", root + "/.hidden", root + "/Cache"});

  // Waited for however late a loaded machine sends them, then a quiet spell.
  std::vector<std::string> processed;
  int reconciles = 0;
  auto wait = 20'000ms;
  while (auto request = next_request(wait)) {
    if (auto* p = std::get_if<ProcessDirectory>(&*request)) processed.push_back(p->path);
    if (auto* r = std::get_if<ReconcileDirectory>(&*request)) {
      EXPECT_EQ(r->path, root);
      ++reconciles;
    }
    // The long limit holds until both kinds of request have been seen; then 300 ms of silence ends
    // the loop. Shortening it sooner could miss the slower of the two on a busy machine.
    if (!processed.empty() && reconciles > 0) wait = 300ms;
  }
  EXPECT_EQ(processed, std::vector<std::string>{root + "/evento"});
  // Three folders with the same parent lead to one reconciliation of that parent.
  EXPECT_EQ(reconciles, 1);
  EXPECT_EQ(logs->matching("[DiscoveryActor] Detectado novo diretório").size(), 1u);
  EXPECT_EQ(logs->matching("[DiscoveryActor] Diretório ignorado").size(), 2u);
}

TEST_F(WatcherTest, FilesInSkippedFoldersEmptyFilesAndFailuresAreDroppedAndReleased) {
  test::LogCapture logs;
  start();
  const auto hidden = write("cache/x.jpg");
  const auto empty = write("empty.jpg", "");
  const auto fails = write("fails.jpg");
  // Each path ends in its own way: hidden is dropped by its folder's name, empty stays at zero
  // bytes until its looks run out, and fails gets through the wait and is refused by the intake.
  send(kCreateFile, {hidden, empty, fails});

  std::vector<std::string> reconciled;
  auto wait = 20'000ms;
  while (auto request = next_request(wait)) {
    if (auto* r = std::get_if<ReconcileDirectory>(&*request)) reconciled.push_back(r->path);
    if (!reconciled.empty()) wait = 300ms;
  }
  // Activity inside a skipped folder asks for no reconciliation of it.
  EXPECT_EQ(reconciled, (std::vector<std::string>{root}));
  ASSERT_TRUE(eventually([&] {
    return logs->matching("[DiscoveryActor] Evento ignorado porque o path não ficou pronto")
               .size() == 1;
  }));
  EXPECT_EQ(offered_paths(), std::vector<std::string>{fails});
  EXPECT_EQ(logs->matching("[Discovery] - arquivo em pasta ignorada").size(), 1u);
  EXPECT_EQ(
      logs->matching("[Discovery] - erro ao processar arquivo " + fails + ": no such table: files")
          .size(),
      1u);
  // The key is released on each of the three ways out, so a later event on the same path is looked
  // at afresh.
  for (const auto& path : {hidden, empty, fails}) {
    EXPECT_TRUE(eventually([&] { return !actor->pending_paths()->contains("t1:" + path); }));
  }
}

TEST_F(WatcherTest, PathsOutsideTheRootAreDroppedAndTheRootGetsNoParentReconcile) {
  test::LogCapture logs;
  start();
  // The root is a folder and is scanned like one, but its parent lies outside the monitored tree,
  // so no reconciliation is asked for it.
  send(FsEventKind::modification(platform::FsModify::Metadata), {"/elsewhere/x.jpg", root});
  auto request = next_request();
  ASSERT_TRUE(request);
  const auto* process = std::get_if<ProcessDirectory>(&*request);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->path, root);
  EXPECT_FALSE(next_request(150ms));
  EXPECT_EQ(logs->matching("[DiscoveryActor] Evento fora da raiz monitorada ignorado").size(), 1u);
  EXPECT_TRUE(offered_paths().empty());
}

TEST_F(WatcherTest, ANameThatIsNotUtf8StillReachesTheIntake) {
  start();
  // These two bytes do not occur in UTF-8. The path travels as plain bytes, so the intake gets
  // exactly the name that is on the disk.
  const auto odd = write("\xff\xfe.jpg");
  send(kCreateFile, {odd});
  EXPECT_TRUE(eventually([&] { return offered_paths() == std::vector<std::string>{odd}; }));
}

TEST_F(WatcherTest, NothingInsideASkippedFolderBelowTheRootIsLookedAt) {
  test::LogCapture logs;
  start();
  // The skipped name can be at any depth: the last path has an ordinary folder first and
  // node_modules below it.
  const std::vector<std::string> inside = {
      write("cache/a.jpg"),
      write("tmp/b.jpg"),
      write(".oculta/c.jpg"),
      write("lost+found/d.jpg"),
      write(".Trash-1000/files/e.jpg"),
      write("Evento/node_modules/x/f.jpg"),
  };
  for (const auto& path : inside) send(kCreateFile, {path});
  // A new folder inside a skipped one is dropped like a file, without a ProcessDirectory request.
  fs::create_directories(fs::path(root) / "cache" / "nova");
  send(FsEventKind::creation(platform::FsCreate::Folder), {root + "/cache/nova"});
  const auto kept = write("Evento/g.jpg");
  send(kCreateFile, {kept});

  // The kept file's folder is reconciled after its delay, however late a loaded machine runs
  // it; once it came, a quiet spell shows nothing else follows.
  std::vector<std::string> reconciled;
  auto wait = 20'000ms;
  while (auto request = next_request(wait)) {
    ASSERT_FALSE(std::holds_alternative<ProcessDirectory>(*request));
    if (auto* r = std::get_if<ReconcileDirectory>(&*request)) reconciled.push_back(r->path);
    if (!reconciled.empty()) wait = 300ms;
  }
  EXPECT_EQ(reconciled, std::vector<std::string>{root + "/Evento"});
  EXPECT_TRUE(eventually([&] { return offered_paths() == std::vector<std::string>{kept}; }));
  // One line for each of the six files and one for the new folder inside cache, seven in all.
  EXPECT_EQ(logs->matching("[Discovery] - arquivo em pasta ignorada").size(), inside.size() + 1);
}

TEST_F(WatcherTest, LinksBelowTheRootAreNotFollowed) {
  test::LogCapture logs;
  start();
  const auto outside = test::fresh_dir("fora");
  std::ofstream(outside / "fora.jpg") << "abc";
  const auto file = write("a.jpg");
  fs::create_directory_symlink(root, fs::path(root) / "volta");
  fs::create_directory_symlink(outside, fs::path(root) / "externa");
  fs::create_symlink(file, fs::path(root) / "atalho.jpg");
  send(kCreateFile, {root + "/volta", root + "/externa", root + "/atalho.jpg"});
  // Reconciliations of the root are allowed here, as the links are activity in it. Only a scan of
  // a linked folder would mean that a link was followed.
  while (auto request = next_request(300ms)) {
    EXPECT_FALSE(std::holds_alternative<ProcessDirectory>(*request));
  }
  EXPECT_TRUE(eventually(
      [&] { return logs->matching("[DiscoveryActor] Link simbólico ignorado").size() == 3; }));
  EXPECT_TRUE(offered_paths().empty());
}

TEST_F(WatcherTest, IgnoredKindsErrorsAndLostEvents) {
  test::LogCapture logs;
  start(true);
  const auto file = write("a.jpg");
  send(FsEventKind::removal(platform::FsRemove::File), {file});
  send(FsEventKind::name_change(platform::FsRename::From), {file});
  send(FsEventKind::access_of(platform::FsAccess::Open, platform::FsAccessMode::Read), {file});
  send(FsEventKind::other(), {file});
  ASSERT_TRUE(fakes.send(0, std::unexpected(std::string("boom"))));
  // The kind alone would be ignored, but the lost flag comes first: this event asks for a new scan
  // and does not add to the four ignored ones counted below.
  ASSERT_TRUE(fakes.send(0, FsEvent{FsEventKind::other(), {root}, true}));

  auto request = next_request();
  ASSERT_TRUE(request);
  // With a recursive watch lost events can concern any depth, so the answer is a scan of the whole
  // root and not a reconciliation of one folder.
  const auto* process = std::get_if<ProcessDirectory>(&*request);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->path, root);
  EXPECT_EQ(logs->matching("[DiscoveryActor] Evento ignorado").size(), 4u);
  EXPECT_EQ(logs->matching("[Discovery] - erro no watcher: boom").size(), 1u);
  EXPECT_EQ(
      logs->matching("[DiscoveryActor] Eventos do watcher perdidos; reescaneando a raiz").size(),
      1u);

  // A watch without recursion answers lost events with a scan of the root's own files.
  start(false);
  // The second start made watcher number 1, which now receives the target's events.
  ASSERT_TRUE(fakes.send(1, FsEvent{FsEventKind::other(), {root}, true}));
  request = next_request();
  ASSERT_TRUE(request);
  const auto* reconcile = std::get_if<ReconcileDirectory>(&*request);
  ASSERT_NE(reconcile, nullptr);
  EXPECT_EQ(reconcile->path, root);
  EXPECT_FALSE(next_request(100ms));
  EXPECT_TRUE(offered_paths().empty());
}

TEST_F(WatcherTest, StartFailuresLeaveNothingAndASecondStartReplacesTheFirst) {
  // A failed creation still takes a number. This one is 0, the watcher that fails on the missing
  // folder is 1, and the two good starts below are 2 and 3.
  fakes.fail_next_create("Too many open files (os error 24)");
  EXPECT_EQ(start_error(root), "Erro ao iniciar watching: Too many open files (os error 24)");
  fakes.fail_next_watch(platform::no_path_found_text(root + "/gone"));
  EXPECT_EQ(start_error(root + "/gone"),
            "Erro ao iniciar watching: No path was found. about [\"" + root + "/gone\"]");
  EXPECT_TRUE(actor->watchers().empty());
  // This watcher was created and then failed to watch, so it has to be destroyed and not kept
  // under the target.
  EXPECT_FALSE(fakes.alive(1));

  start();
  EXPECT_TRUE(fakes.alive(2));
  start();
  // The second start drops the first watcher, as two of them would report each event twice.
  EXPECT_FALSE(fakes.alive(2));
  EXPECT_TRUE(fakes.alive(3));
  EXPECT_EQ(actor->watchers().size(), 1u);
  // The root recorded for the target is the one its events are judged against.
  actor->monitored_roots()["t1"] = root + "/elsewhere";
  test::LogCapture logs;
  // Started with the real root while the recorded one is another folder. The file lies below the
  // path being watched but outside the recorded root, and is therefore dropped.
  ASSERT_TRUE(start_watching(*actor, watch, "t1", root, true));
  send(kCreateFile, {write("a.jpg")});
  EXPECT_TRUE(eventually([&] {
    return logs->matching("[DiscoveryActor] Evento fora da raiz monitorada ignorado").size() == 1;
  }));
}

TEST_F(WatcherTest, WaitsOutliveTheWatcher) {
  start();
  const auto file = write("a.jpg");
  send(kCreateFile, {file});
  // Erasing the entry destroys the watcher and so ends the events. The wait that is already
  // running belongs to the runtime and still offers its file. No stop was issued here, so the
  // ticket stays valid.
  actor->watchers().erase("t1");
  EXPECT_FALSE(fakes.alive(0));
  EXPECT_TRUE(eventually([&] { return offered_paths() == std::vector<std::string>{file}; }));
  auto request = next_request();
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::holds_alternative<ReconcileDirectory>(*request));
}

TEST_F(WatcherTest, ScansHandFreshFilesToOneWait) {
  const auto file = write("a.jpg");
  // Built by hand because no watch is started: a scan can hand over a file without one. It shares
  // the actor's set of pending paths, so a scan and an event for the same file find each other's
  // key.
  WatchTarget target{.target_id = "t1",
                     .root = root,
                     .checksum = checksum,
                     .discovery = discovery,
                     .pending_keys = actor->pending_paths(),
                     .ticket = stop_generations().issue()};
  auto deferral = watch->deferral(target);
  deferral.wait_for_ready("t1", file, root);
  EXPECT_TRUE(deferral.waiting("t1", file));
  deferral.wait_for_ready("t1", file, root);  // already waiting: no second wait
  EXPECT_TRUE(eventually([&] { return !offered_paths().empty(); }));
  // The key is released after the offer, so the check waits for it separately and does not assume
  // that it is gone once the file was offered.
  EXPECT_TRUE(eventually([&] { return !deferral.waiting("t1", file); }));
  EXPECT_EQ(offered_paths(), std::vector<std::string>{file});

  // A root below a folder name the watcher's events skip still gets the scan's files.
  const auto under = fs::path(root) / "private";
  fs::create_directories(under);
  const auto kept = (under / "b.jpg").string();
  std::ofstream(kept) << "abc";
  WatchTarget skipped_root{.target_id = "t1",
                           .root = root,
                           .checksum = checksum,
                           .discovery = discovery,
                           .pending_keys = actor->pending_paths(),
                           .ticket = stop_generations().issue()};
  // Goes to the runtime directly, where the result tells whether a wait was started. The skipped
  // folder names that apply to events do not apply to a file handed over this way.
  EXPECT_TRUE(watch->wait_for_ready(skipped_root, kept));
  ASSERT_TRUE(eventually([&] { return offered_paths().size() == 2; }));
  EXPECT_EQ(offered_paths().back(), kept);
}

// A photo still being copied changes between the wait's looks: it is offered once it has held
// still for the settle window, at its final size.
TEST_F(FakeTreeWatcherTest, AFileThatChangesBetweenLooksIsOfferedAtItsFinalSize) {
  start();
  const std::string path = root + "/IMG_0001.jpg";
  tree.add_file(path, "ab");
  send(kCreateFile, {path});
  // Two looks show that the wait has already seen the file at two bytes. The change then falls
  // inside the window of 400 ms and has to start it again.
  ASSERT_TRUE(eventually([&] { return files.calls(platform::FsCall::lstat, path) >= 2; }));
  tree.add_file(path, "abcdef");  // the copy goes on: another size and another identity
  ASSERT_TRUE(eventually([&] { return !offered_paths().empty(); }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(offered, std::vector<std::string>{path});
  // Six bytes is the size of the second version; an offer of the first one would have noted two.
  EXPECT_EQ(offered_sizes, std::vector<std::uint64_t>{6});
}

TEST_F(FakeTreeWatcherTest, LinksToAFileOrBackToTheRootAreNotFollowed) {
  test::LogCapture logs;
  start();
  tree.add_file(root + "/foto.jpg", "abc");
  tree.add_link(root + "/atalho.jpg", root + "/foto.jpg");
  tree.add_link(root + "/volta", root);
  // The links go first and the real file after them, so the file's offer shows that events are
  // being worked on while the links stay out.
  send(kCreateFile, {root + "/atalho.jpg", root + "/volta"});
  send(kCreateFile, {root + "/foto.jpg"});
  ASSERT_TRUE(eventually([&] { return !offered_paths().empty(); }));
  EXPECT_TRUE(eventually(
      [&] { return logs->matching("[DiscoveryActor] Link simbólico ignorado").size() == 2; }));
  // The photo is offered once under its own name, although atalho.jpg leads to the same content.
  EXPECT_EQ(offered_paths(), std::vector<std::string>{root + "/foto.jpg"});
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
