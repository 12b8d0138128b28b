// The discovery actor with the real scanner, watcher over inotify and file intake, on a real
// user database and real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "actors/monitoring/discovery/actor.hpp"
#include "actors/monitoring/discovery/intake_fixture.hpp"
#include "actors/monitoring/discovery/services.hpp"
#include "platform/inotify_watcher.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_mount.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

using test::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the discovery actor on a thread of its own, so a test reaches it only through channel
// messages and reads its answers from oneshot replies. What the actor did is then judged by rows
// in the database, by logs and by the list of active monitors. The root, the target "t1" and the
// database helpers come from the base fixture.
class LiveDiscoveryTest : public test::IntakeTest {
 protected:
  // The actor's thread uses app and checksum_tx, which the base fixture holds, so it has to be
  // joined before the base teardown runs.
  void TearDown() override {
    stop();
    IntakeTest::TearDown();
  }

  void run(DiscoverySettings settings) { run_with(bound_discovery_services(settings)); }

  // The channel is made before the thread starts, so a message sent right after this returns waits
  // in the queue until the actor reads it. The services move into the thread's lambda, which keeps
  // them for as long as run() lasts. Call it once per test: assigning over a joinable std::thread
  // ends the process.
  void run_with(DiscoveryServices services) {
    channel = runtime::Channel<DiscoveryMessage>::create();
    thread = std::thread([this, services = std::move(services)] {
      DiscoveryActor(app, channel, checksum_tx, channel, services).run();
    });
  }

  // The watch as the coordinator asks for it, holding its events for the scan.
  WatchStarted start_watch() {
    auto [tx, rx] = runtime::oneshot<WatchStarted>();
    channel->send(StartWatching{.target_id = "t1",
                                .root_path = root,
                                .recursive = true,
                                .reply = std::move(tx),
                                .hold_for_scan = true});
    // An actor that ends without replying leaves the receiver empty. That becomes an error text
    // here, so the test fails on its own check and not on an empty optional.
    return rx.recv().value_or(WatchStarted{.error = "no answer"});
  }

  // The start as the coordinator runs it: the watch, then the scan.
  ScanResult watch_then_scan() {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a result. The scan goes ahead even if the watch was refused.
    EXPECT_TRUE(start_watch().success);
    return scan();
  }

  // Closing the channel lets run() come to its end, and the join waits for that. The joinable
  // check makes a second call harmless and covers a test that never started the actor.
  void stop() {
    if (!thread.joinable()) return;
    channel->close();
    thread.join();
  }

  // Short times that keep the proportions of a real run: 400 looks 25 ms apart give a wait about
  // 10 s to succeed, while a settle window of 500 ms spans some 20 looks. Tests that want the scan
  // itself to queue files set settle_window to 0.
  static DiscoverySettings fast() {
    DiscoverySettings s;
    s.readiness_interval = 25ms;
    s.readiness_attempts = 400;
    s.reconcile_delay = 50ms;
    s.settle_window = 500ms;
    return s;
  }

  // Blocks until the actor has answered. A file that is still inside its settle window is counted
  // in the result but queued later, so a successful scan does not mean that its rows exist yet.
  ScanResult scan() {
    auto [tx, rx] = runtime::oneshot<ScanResult>();
    channel->send(StartScan{"t1", root, std::move(tx), true});
    return rx.recv().value();
  }

  // Returns once every message sent before has been handled.
  ActiveMonitors active() {
    auto [tx, rx] = runtime::oneshot<ActiveMonitors>();
    channel->send(GetActiveMonitors{std::move(tx)});
    return rx.recv().value();
  }

  // This start carries no reply, so the round trip through active() both waits until it was
  // handled and shows that it took effect. A failed ASSERT returns from this helper only; the test
  // that called it goes on.
  void watch() {
    channel->send(StartWatching{"t1", root, true});
    ASSERT_EQ(active().count("t1"), 1u);
  }

  // Counts by base name alone, whatever the folder or the target, so files that a test tells apart
  // need different base names.
  std::int64_t uploads_of(const std::string& name) {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE file_name = ?1", {name});
  }

  Sender<DiscoveryMessage> channel;
  std::thread thread;
};

// Ten steps of 1000 bytes, 5 ms apart, take about 50 ms, well inside the 500 ms settle window.
// Each flush makes the step visible to the watcher as a change of its own, so one file causes many
// events.
TEST_F(LiveDiscoveryTest, AFileWrittenInStepsGivesOneUploadOfItsFullSize) {
  run(fast());
  ASSERT_TRUE(scan().success);
  watch();
  {
    std::ofstream out(fs::path(root) / "IMG_1.jpg", std::ios::binary);
    for (int step = 0; step < 10; ++step) {
      out << std::string(1000, 'x') << std::flush;
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(eventually([&] { return uploads_of("IMG_1.jpg") == 1; }));
  // Later events and the folder's reconciliation offer it again; the upload stays one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(uploads_of("IMG_1.jpg"), 1);
  // The size is stored when the file is taken in, so an intake in the middle of the writing would
  // show here as fewer than 10 x 1000 bytes.
  EXPECT_EQ(scalar<std::int64_t>("SELECT file_size FROM uploads WHERE file_name = 'IMG_1.jpg'"),
            10'000);
}

// A file in the tree that one descriptor writes in two halves with a pause between them.
struct OpenWriter {
  // -1 means that no descriptor is held. The destructor closes one left open when an ASSERT ends
  // the test early, and finish() sets the field back to -1 so that the same number is not closed
  // twice.
  int fd = -1;
  std::string rest;
  ~OpenWriter() {
    if (fd >= 0) ::close(fd);
  }
  void finish() {
    // A short or failed write returns from here with fd still set, which leaves the closing to the
    // destructor.
    ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(fd);
    fd = -1;
  }
};

struct WriterCase {
  std::string name;
  // Makes <root>/<file> appear with its first half written; the descriptor stays open.
  std::function<void(OpenWriter& w, const fs::path& root, const fs::path& outside,
                     const std::string& first)>
      begin;
  std::string file;
};

// Each case writes 4000 bytes, pauses with the descriptor open, then writes 4000 more and closes.
// A row that appears during the pause means that a quiet file was mistaken for a finished one; a
// final size of 8000 shows that the intake came after the last write.
TEST_F(LiveDiscoveryTest, AFileStillOpenForWritingWaitsForItsWriterHoweverItAppeared) {
  auto settings = fast();
  settings.settle_window = 200ms;
  run(settings);
  ASSERT_TRUE(scan().success);
  watch();
  // Cases below hard-link or rename from this folder into the root. Both calls fail across file
  // systems, so the two folders have to lie on the same one.
  const auto outside = test::fresh_dir("fora");
  const std::string first(4000, 'a');
  const std::string rest(4000, 'b');
  const auto open_new = [](const fs::path& path) {
    return ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  };
  const std::vector<WriterCase> cases = {
      {"a writer that pauses",
       [&](OpenWriter& w, const fs::path& r, const fs::path&, const std::string& f) {
         w.fd = open_new(r / "pausa.jpg");
         ASSERT_EQ(::write(w.fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
       },
       "pausa.jpg"},
      {"the final size set first, filled later",
       [&](OpenWriter& w, const fs::path& r, const fs::path&, const std::string& f) {
         w.fd = open_new(r / "reserva.jpg");
         // The file has its final 8000 bytes from the start, and the second half only fills the
         // hole from 4000 to 8000. Its size therefore says nothing about whether the writer is
         // done.
         ASSERT_EQ(::ftruncate(w.fd, 8000), 0);
         ASSERT_EQ(::write(w.fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
       },
       "reserva.jpg"},
      {"a hard link to a file still written outside",
       [&](OpenWriter& w, const fs::path& r, const fs::path& o, const std::string& f) {
         w.fd = open_new(o / "origem.jpg");
         ASSERT_EQ(::write(w.fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
         // The writes and the close go through the name in the outside folder, so a watch on the
         // root's folder reports the new link but not the writing behind it.
         fs::create_hard_link(o / "origem.jpg", r / "elo.jpg");
       },
       "elo.jpg"},
      {"an unnamed file linked into the tree",
       [&](OpenWriter& w, const fs::path& r, const fs::path&, const std::string& f) {
         // O_TMPFILE takes a folder, not a file name, and makes a file there that has no entry
         // yet. The first half is therefore written before the tree shows anything.
         w.fd = ::open(r.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
         ASSERT_GE(w.fd, 0) << std::strerror(errno);
         ASSERT_EQ(::write(w.fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
         const auto proc = "/proc/self/fd/" + std::to_string(w.fd);
         // Following the /proc link gives the open file a name without the extra privilege that
         // AT_EMPTY_PATH would ask for. The file appears in the root with 4000 bytes already in it
         // and its writer still at work.
         ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (r / "anonimo.jpg").c_str(),
                            AT_SYMLINK_FOLLOW),
                   0)
             << std::strerror(errno);
       },
       "anonimo.jpg"},
      {"a folder filled before its watch exists",
       [&](OpenWriter& w, const fs::path& r, const fs::path& o, const std::string& f) {
         fs::create_directories(o / "Pronta");
         w.fd = open_new(o / "Pronta" / "dentro.jpg");
         ASSERT_EQ(::write(w.fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
         // The rename moves the folder with its content in one step, so no event inside the tree
         // tells of the file. The descriptor refers to the file and not to its path, so it stays
         // usable after the move.
         fs::rename(o / "Pronta", r / "Pronta");
       },
       "dentro.jpg"},
  };
  // One actor and one watch serve all the cases in turn, so a row left by one case must not count
  // for the next: each has its own file name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWriter writer;
    writer.rest = rest;
    // An ASSERT inside begin returns from the lambda only. This wrapper carries the failure out,
    // so the test does not go on with a descriptor that was never opened.
    ASSERT_NO_FATAL_FAILURE(c.begin(writer, root, outside, first));
    // Several settle windows pass while the writer holds the file open.
    std::this_thread::sleep_for(600ms);
    // The 600 ms slept are three settle windows of 200 ms, enough for a wait that looked at quiet
    // time alone to have queued the file.
    EXPECT_EQ(uploads_of(c.file), 0) << "queued while still open for writing";
    writer.finish();
    ASSERT_TRUE(eventually([&] { return uploads_of(c.file) == 1; }));
    EXPECT_EQ(scalar<std::int64_t>("SELECT file_size FROM uploads WHERE file_name = ?1", {c.file}),
              8000);
  }
}

// Photos that land while the initial scan runs are queued once each, whichever part of the tree
// the scan has reached: its listing is done here, and the photos come before it ends.
TEST_F(LiveDiscoveryTest, PhotosAddedDuringTheInitialScanAreQueuedOnceEach) {
  write("ja.jpg", 100);
  write("big/antes.jpg", 100);
  const struct {
    std::string name;
    std::string file;
  } cases[] = {
      {"in the root, already listed", "raiz.jpg"},
      {"in a listed subfolder", "big/durante.jpg"},
      {"a folder made during the scan", "added_during_scan/1.jpg"},
      {"a second photo of that folder", "added_during_scan/2.jpg"},
      {"a folder below it", "added_during_scan/fundo/3.jpg"},
      {"a file the scan lists too", "big/listado.jpg"},
  };
  auto services = bound_discovery_services(fast());
  std::vector<std::string> late;
  for (const auto& c : cases) {
    // The excluded file is written before the real scan lists the tree; the others are written
    // after the listing, so only the watch can bring them in.
    if (c.file != "big/listado.jpg") late.push_back(c.file);
  }
  // std::function copies what it captures and an atomic cannot be copied, so the flag sits behind
  // a shared pointer. Every copy of the services then sees the same flag.
  auto initial = std::make_shared<std::atomic<bool>>(true);
  // Wraps the real scan, which is copied into the capture before services.scan is replaced.
  services.scan = [this, late, initial, real = services.scan](
                      DiscoveryActor& actor, const std::string& target_id,
                      const std::string& directory, const std::string& root_path, bool recursive) {
    // Only the initial scan: the later scans and reconciliations are left as they are.
    if (!initial->exchange(false)) return real(actor, target_id, directory, root_path, recursive);
    write("big/listado.jpg", 300);
    auto scanned = real(actor, target_id, directory, root_path, recursive);
    // The listing is over but the scan has not answered yet, so the watch is still holding its
    // events. These files are exactly what would be lost if the held events were dropped when the
    // scan ends.
    for (const auto& file : late) write(file, 300);
    return scanned;
  };
  run_with(std::move(services));
  ASSERT_TRUE(watch_then_scan().success);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto name = fs::path(c.file).filename().string();
    EXPECT_TRUE(eventually([&] { return uploads_of(name) == 1; }));
  }
  // Written just before the start, these two may still be in the readiness wait.
  EXPECT_TRUE(eventually([&] { return uploads_of("ja.jpg") == 1; }));
  EXPECT_TRUE(eventually([&] { return uploads_of("antes.jpg") == 1; }));
  // The later events and reconciliations of the same paths add nothing.
  std::this_thread::sleep_for(300ms);
  // A second look at the counts after the pause, because the eventually() above stops at the first
  // row and would not see a later duplicate.
  for (const auto& c : cases) {
    EXPECT_EQ(uploads_of(fs::path(c.file).filename().string()), 1) << c.name;
  }
}

// The kernel's watches, as a limit a test can lower: at the start it fails the start with the
// system's text; while running, every photo of every new folder is still queued, and the user is
// told once.
TEST_F(LiveDiscoveryTest, RunningOutOfWatchesFailsTheStartAndLosesNoPhotoWhileRunning) {
  // The hook is called from the actor's side while the test flips the flag, hence an atomic,
  // shared so that it lives as long as the hook does.
  auto exhausted = std::make_shared<std::atomic<bool>>(false);
  platform::InotifyHooks hooks;
  hooks.add_watch = [exhausted, root = root](int fd, const std::string& path, std::uint32_t mask) {
    // The root's own watch still succeeds, so it is a folder below it that meets the limit. The
    // root is copied into the capture under the same name, so the hook does not read the fixture.
    if (*exhausted && path != root) {
      // Fails the way the system call does, with errno set and -1 returned, since the error text
      // expected below comes from errno.
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path.c_str(), mask);
  };
  // The time between re-listings of folders that have no watch; it is kept well below the time
  // eventually() has to allow for the second photos.
  hooks.unwatched_retry = 200ms;
  run_with(bound_discovery_services(fast(), platform::inotify_watcher_factory(hooks)));

  // The start needs at least one subfolder: with the root alone, no watch would be refused and the
  // start would succeed.
  write("ja/velha.jpg", 100);
  *exhausted = true;
  const auto refused = start_watch();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "Erro ao iniciar watching: No space left on device (os error 28)");
  // A refused start must leave no entry behind, as the next start of the same target has to work
  // once the limit is lifted.
  EXPECT_EQ(active().count("t1"), 0u);

  *exhausted = false;
  ASSERT_TRUE(watch_then_scan().success);
  *exhausted = true;
  const std::vector<std::string> folders = {"novo1", "novo2", "novo3/fundo"};
  const auto photo = [](std::size_t i, char which) {
    return std::string(1, which) + std::to_string(i) + ".jpg";
  };
  // These folders are made while every new watch below the root is refused. Their first photos are
  // found because the root's watch reports the new folder and its content is scanned.
  for (std::size_t i = 0; i < folders.size(); ++i) write(folders[i] + "/" + photo(i, 'a'), 200);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return uploads_of(photo(i, 'a')) == 1; })) << folders[i];
  }
  // The second photos have no watch to report them: the re-listing finds them.
  for (std::size_t i = 0; i < folders.size(); ++i) write(folders[i] + "/" + photo(i, 'b'), 200);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return uploads_of(photo(i, 'b')) == 1; })) << folders[i];
    // The re-listing that finds the second photo meets the first one again, which must not give it
    // a second row.
    EXPECT_EQ(uploads_of(photo(i, 'a')), 1) << folders[i];
  }

  // Three new top-level folders and a nested one went without a watch, yet the user gets a single
  // notice.
  const auto told = delivered(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload.at("type"), "error");
  EXPECT_NE(told[0]
                .payload.at("data")
                .at("error_details")
                .get<std::string>()
                .find("fs.inotify.max_user_watches"),
            std::string::npos);
  const auto last_error = scalar<std::string>(
      "SELECT COALESCE(last_error, '') FROM monitorings WHERE target_id = 't1'");
  EXPECT_NE(last_error.find("fs.inotify.max_user_watches"), std::string::npos) << last_error;
  // Running without some watches is recorded in last_error only; the monitoring itself goes on and
  // keeps its active status.
  EXPECT_EQ(scalar<std::string>("SELECT status FROM monitorings WHERE target_id = 't1'"), "active");
}

// The folders are made so quickly that b and c can exist before a has its watch, in which case no
// event tells of them. The scan of the new folder has to go down the whole tree and record a row
// for each level.
TEST_F(LiveDiscoveryTest, ANewFolderTreeWithAFileIsScannedAndItsFileQueued) {
  run(fast());
  ASSERT_TRUE(scan().success);
  watch();
  fs::create_directories(fs::path(root) / "a" / "b" / "c");
  write("a/b/c/IMG_2.jpg", 2000);
  ASSERT_TRUE(eventually([&] { return uploads_of("IMG_2.jpg") == 1; }));
  EXPECT_EQ(scalar<std::string>("SELECT subfolder FROM uploads WHERE file_name = 'IMG_2.jpg'"),
            "a/b/c");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM target_folders WHERE target_id = 't1' "
                                 "AND local_path IN ('a', 'a/b', 'a/b/c')"),
            3);
}

TEST_F(LiveDiscoveryTest, TheInitialScanLeavesAFileStillBeingWrittenToTheReadinessWait) {
  auto settings = fast();
  settings.readiness_interval = 150ms;  // ready no sooner than 600 ms after the scan
  run(settings);
  write("fresh.jpg", 100);
  const auto result = scan();
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // The file counts as found although it is not queued yet. With looks every 150 ms and a window
  // of 500 ms, the first look past the window is the fourth, at 600 ms, which leaves time for the
  // check that nothing is queued.
  EXPECT_EQ(result.files_found, 1u);
  EXPECT_EQ(uploads_of("fresh.jpg"), 0);
  ASSERT_TRUE(eventually([&] { return uploads_of("fresh.jpg") == 1; }));
}

TEST_F(LiveDiscoveryTest, StoppedOrVanishedRootsTakeNoMoreFiles) {
  test::LogCapture logs;
  run(fast());
  watch();
  // The stop has no reply; the active() call on the next line is what shows that it was handled
  // before the late file is written.
  channel->send(StopWatching{"t1"});
  EXPECT_TRUE(active().empty());
  write("late.jpg", 100);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(uploads_of("late.jpg"), 0);

  watch();
  fs::remove_all(root);
  // The target no longer counts as monitored, so that a later start runs again.
  EXPECT_TRUE(eventually([&] { return active().count("t1") == 0; }));
  // Losing the root is logged once, as an end of the monitoring, and not also as a watcher error.
  EXPECT_EQ(logs->matching("[Discovery] Pasta monitorada removida, movida ou desmontada; "
                           "monitoramento parado")
                .size(),
            1u);
  EXPECT_TRUE(logs->matching("[Discovery] - erro no watcher").empty());
  fs::create_directories(root);
  // A new start of the same target on the recreated folder works, so the lost root left no entry
  // that would block it.
  watch();
}

TEST_F(LiveDiscoveryTest, SkippedFoldersAndLinksMadeAfterTheStartQueueNothing) {
  run(fast());
  ASSERT_TRUE(scan().success);
  watch();
  const auto outside = test::fresh_dir("fora");
  std::ofstream(outside / "alheia.jpg") << std::string(100, 'x');
  for (const auto* folder : {"cache", "tmp", ".oculta", "lost+found", ".Trash-1000/files"}) {
    write(std::string(folder) + "/lixo.jpg", 100);
  }
  write("Sub/real.jpg", 100);
  // Following this link would lead back to the root and round again without end. The next one
  // leads out of the tree, and the third would give real.jpg a second name.
  fs::create_directory_symlink(root, fs::path(root) / "volta");
  fs::create_directory_symlink(outside, fs::path(root) / "externa");
  fs::create_symlink(fs::path(root) / "Sub" / "real.jpg", fs::path(root) / "atalho.jpg");
  // Written last as a marker: once it is queued, the watcher has been at work on this batch, and
  // the pause below leaves time for anything that should not come.
  write("marca.jpg", 100);
  ASSERT_TRUE(eventually([&] { return uploads_of("marca.jpg") == 1; }));
  ASSERT_TRUE(eventually([&] { return uploads_of("real.jpg") == 1; }));
  std::this_thread::sleep_for(300ms);  // reconciliations of every folder with activity ran
  // Counts the whole table, so a file queued under an unexpected name or folder shows up too. The
  // two rows are marca.jpg and real.jpg.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 2);
  EXPECT_EQ(uploads_of("lixo.jpg") + uploads_of("alheia.jpg") + uploads_of("atalho.jpg"), 0);
}

TEST_F(LiveDiscoveryTest, ANameThatIsNotUtf8IsReportedFromTheScanAndTheWatcher) {
  test::LogCapture logs;
  const std::string warning = "[Discovery] Nome de arquivo não é UTF-8 válido";
  write("antes \xff.jpg", 100);
  auto settings = fast();
  // With no settle window the scan deals with the file itself, so its warning is there as soon as
  // the scan has answered.
  settings.settle_window = 0ms;
  run(settings);
  ASSERT_TRUE(scan().success);
  EXPECT_EQ(logs->matching(warning).size(), 1u);
  watch();
  write("depois \xfe.jpg", 100);
  // At least two and not exactly two: the event and the folder's reconciliation can both come
  // across the same file.
  EXPECT_TRUE(eventually([&] { return logs->matching(warning).size() >= 2; }));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 0);
}

// The bytes of the name shown as they are, and the scan's summary counting the file apart.
TEST_F(LiveDiscoveryTest, ANameThatIsNotUtf8IsNamedEscapedAndCountedInTheScansSummary) {
  test::LogCapture logs;
  write("bom.jpg", 100);
  write("ruim \xff\xfe.jpg", 100);
  auto settings = fast();
  settings.settle_window = 0ms;
  run(settings);
  const auto result = scan();
  ASSERT_TRUE(result.success);
  // The file with the bad name is in both numbers: two found, of which one was skipped.
  EXPECT_EQ(result.files_found, 2u);
  EXPECT_EQ(result.files_skipped, 1u);
  const auto warned = logs->matching("[Discovery] Nome de arquivo não é UTF-8 válido");
  ASSERT_EQ(warned.size(), 1u);
  // Stops the test when the field is missing, since the next line reads through the pointer.
  ASSERT_NE(warned[0].find("file"), nullptr);
  EXPECT_EQ(telemetry::value_text(warned[0].find("file")->value), root + "/ruim \\xff\\xfe.jpg");
  const auto summary = logs->matching("[Discovery] StartScan concluído");
  ASSERT_EQ(summary.size(), 1u);
  ASSERT_NE(summary[0].find("files_invalid_name"), nullptr);
  EXPECT_EQ(telemetry::value_text(summary[0].find("files_invalid_name")->value), "1");
  EXPECT_EQ(uploads_of("bom.jpg"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 1);
}

TEST_F(LiveDiscoveryTest, AVolumeMountedBelowTheRootIsScanned) {
  run(fast());
  ASSERT_TRUE(scan().success);
  watch();
  const auto staging = fs::path(root) / "cartao";
  auto card = test::ScopedTmpfs::mount(staging);
  // Mounting needs rights that the machine may not give; the test is then skipped with the reason
  // and not failed.
  if (!card) GTEST_SKIP() << card.error();
  ASSERT_TRUE(eventually([&] { return active().count("t1") == 1; }));
  // Files already on the volume are found by the scan of its mount point, later ones by events.
  std::ofstream(staging / "IMG_10.jpg", std::ios::binary) << std::string(500, 'c');
  ASSERT_TRUE(eventually([&] { return uploads_of("IMG_10.jpg") == 1; }));
  write("cartao/IMG_11.jpg", 600);
  ASSERT_TRUE(eventually([&] { return uploads_of("IMG_11.jpg") == 1; }));
  // The subfolder is taken relative to the monitored root, so the mount point counts as an
  // ordinary folder name.
  EXPECT_EQ(scalar<std::string>("SELECT subfolder FROM uploads WHERE file_name = 'IMG_11.jpg'"),
            "cartao");
}

// A root moved away: the monitoring is paused with the reason, the user told, the interface
// told by its event, and the queued rows wait for the folder's return.
TEST_F(LiveDiscoveryTest, ARootMovedAwayPausesTheMonitoringWithItsReasonAndKeepsItsRows) {
  write("IMG_1.jpg", 100);
  auto settings = fast();
  settings.settle_window = 0ms;
  run(settings);
  ASSERT_TRUE(watch_then_scan().success);
  ASSERT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'pending'"), 1);
  const auto away = test::fresh_dir("fora") / "Fotos";
  // A rename keeps the folder itself alive, so its watch goes on existing under a path that is no
  // longer the monitored one. The move has to be noticed as the end of the monitoring.
  fs::rename(root, away);
  EXPECT_TRUE(eventually([&] { return active().count("t1") == 0; }));
  // In SQL, joining with NULL gives NULL, so this one comparison fails if either the status or the
  // reason was not written.
  EXPECT_EQ(scalar<std::string>("SELECT status || '|' || last_error FROM monitorings WHERE "
                                "target_id = 't1'"),
            "paused|Pasta não encontrada: " + root);
  const auto gone = app->events_named("monitoring:path-not-found");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].payload.at("target_id"), "t1");
  EXPECT_EQ(gone[0].payload.at("path"), root);
  const auto told = delivered(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload.at("type"), "error");
  // Not cancelled: the row waits for the folder (a read meanwhile may have found it missing).
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status <> 'cancelled'"), 1);
}

TEST_F(LiveDiscoveryTest, AnUnmountedRootStopsItsWatchAndKeepsItsRows) {
  test::LogCapture logs;
  // Mounted before the photos are written, so that they lie on the volume and go away with it.
  auto volume = test::ScopedTmpfs::mount(root);
  if (!volume) GTEST_SKIP() << volume.error();
  write("IMG_1.jpg", 100);
  write("IMG_2.jpg", 100);
  auto settings = fast();
  settings.settle_window = 0ms;
  run(settings);
  ASSERT_TRUE(scan().success);
  watch();
  ASSERT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'pending'"), 2);
  volume->unmount();
  EXPECT_TRUE(eventually([&] { return active().count("t1") == 0; }));
  EXPECT_EQ(logs->matching("[Discovery] Pasta monitorada removida, movida ou desmontada; "
                           "monitoramento parado")
                .size(),
            1u);
  // Both rows are still pending: the files are out of reach, not deleted, so the end of the watch
  // must not cancel them.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'pending'"), 2);
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
