/*
 * Runs the folder scan over real directories and over fake or failing file systems, and checks
 * what it offers, counts, registers and logs. The intake is replaced by a lambda that records the
 * path, returns a prepared answer and moves a fake clock, so durations come out exact. Found files
 * go to that lambda, subfolders are registered in target_folders, and the totals come back in
 * ScanStats. Tests set answers and options before they call scan(); the list of offered paths
 * keeps growing over several scans in one test.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actors/monitoring/discovery/scanner.hpp"
#include "database/repositories/repo_test.hpp"
#include "support/log_capture.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/platform/fake_filesystem.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the fake intake answers for one file name, and how long it takes on the fake clock.
struct Answer {
  std::int64_t ms = 0;
  std::expected<ProcessOutcome, std::string> result = ProcessOutcome::processed;
};

class ScanTest : public test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    root = test::fresh_dir("Fotos").string();
    exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura')");
    // Time stands still except when the intake lambda adds to the counter, so work outside the
    // intake measures as 0 ms. The counter is captured as a shared pointer and stays alive as long
    // as the clock does.
    options.settings.clock = [now = now_ms] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
    };
    // Captures the fixture itself, so the options must not be used after the test object is gone.
    options.intake = [this](const std::string&, const std::string& path, const std::string& r,
                            const Sender<ChecksumMessage>&) {
      // Keeps the recording and the lookup of one call together should intake calls overlap.
      std::lock_guard lock(mutex);
      EXPECT_EQ(r, root);
      offered.push_back(path);
      const auto found = answers.find(fs::path(path).filename().string());
      // A file without a prepared answer counts as processed and takes no time, so tests list just
      // the names that matter.
      const Answer answer = found != answers.end() ? found->second : Answer{};
      *now_ms += answer.ms;
      return answer.result;
    };
  }

  std::string write(const std::string& relative, std::string_view content = "x") {
    const auto path = fs::path(root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  void mkdir(const std::string& relative) { fs::create_directories(fs::path(root) / relative); }

  // An empty folder stands for the root. The options are read at the call, so a test may change
  // them between two scans.
  std::expected<ScanStats, std::string> scan(bool recursive, const std::string& target = "t1",
                                             std::string folder = {}) {
    if (folder.empty()) folder = root;
    return discover_recursive_impl(target, folder, root, checksum, recursive, options);
  }

  // Sorted by path, so the result does not depend on the order in which the folders were walked.
  std::vector<std::string> cached_folders() {
    std::vector<std::string> out;
    auto conn = db->conn();
    auto rows = conn->query_map<std::string>(
        "SELECT local_path FROM target_folders WHERE target_id = 't1' ORDER BY local_path", {},
        [](const database::Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<std::string>{});
  }

  // Keeps the order of offering, which a real directory does not fix; tests that expect several
  // files sort the names first.
  std::vector<std::string> offered_names() {
    std::vector<std::string> out;
    for (const auto& p : offered) out.push_back(fs::path(p).lexically_relative(root).string());
    return out;
  }

  std::string root;
  std::shared_ptr<std::atomic<std::int64_t>> now_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  ScanOptions options;
  std::mutex mutex;
  std::vector<std::string> offered;
  // Keyed by file name without its folder, so two files of the same name would share an answer.
  std::map<std::string, Answer> answers;
  Sender<ChecksumMessage> checksum = runtime::Channel<ChecksumMessage>::create();
};

// A scan that finds nothing logs its start but no summary.
TEST_F(ScanTest, EmptyFolderCountsNothing) {
  test::LogCapture logs;
  auto stats = scan(true);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files_found + stats->folders_found + stats->folders_cached, 0u);
  EXPECT_TRUE(stats->slow_directories.empty());
  EXPECT_TRUE(logs->matching("[Discovery] Resumo do scan").empty());
  EXPECT_EQ(logs->matching("[Discovery] Escaneando diretório (async)").size(), 1u);
}

// The nested file shows where the walk stops: b is registered, while c below it is neither
// registered nor counted and deep.jpg is not offered.
TEST_F(ScanTest, WithoutRecursionSubfoldersAreRegisteredButNotEntered) {
  mkdir("a");
  write("b/c/deep.jpg");
  auto stats = scan(false);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files_found, 0u);
  EXPECT_EQ(stats->folders_found, 2u);
  EXPECT_EQ(stats->folders_cached, 2u);
  EXPECT_EQ(cached_folders(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(offered.empty());
}

// The folder names are skipped in mixed or upper case too. The links point at a file and a folder
// that are scanned anyway, so following either would offer the picture a second time or count
// another folder.
TEST_F(ScanTest, SkippedFoldersLinksAndSpecialEntriesAreNeitherCountedNorEntered) {
  test::LogCapture logs;
  const auto kept = write("evento/IMG_1.jpg");
  for (const char* skipped :
       {"Node_Modules/a.jpg", "CACHE/b.jpg", ".hidden/c.jpg", "Tmp/d.jpg", "lost+found/e.jpg"}) {
    write(skipped);
  }
  fs::create_symlink(kept, fs::path(root) / "link.jpg");
  fs::create_directory_symlink(fs::path(root) / "evento", fs::path(root) / "linked");
  auto stats = scan(true);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(offered_names(), (std::vector<std::string>{"evento/IMG_1.jpg"}));
  EXPECT_EQ(stats->files_found, 1u);
  EXPECT_EQ(stats->folders_found, 1u);
  EXPECT_EQ(cached_folders(), (std::vector<std::string>{"evento"}));
  // One line for each of the five skipped folders; the two links add none.
  EXPECT_EQ(logs->matching("Skipping dir: ").size(), 5u);
}

// A folder reached a second time on the same walk (here the root, bound again below itself) is
// not entered again: the walk ends, and each file is offered once.
TEST_F(ScanTest, AFolderReachedTwiceIsEnteredOnce) {
  write("evento/IMG_1.jpg");
  mkdir("evento/volta");
  const auto loop = fs::path(root) / "evento" / "volta";
  // A bind mount looks like an ordinary folder, so the rule that passes over symbolic links does
  // not catch it. Mounting needs privileges, and without them the test is skipped.
  if (::mount(root.c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not possible here: " << std::strerror(errno);
  }
  // The result is kept and the mount removed before anything is asserted, because a failing ASSERT
  // returns at once and would leave the loop mounted.
  auto stats = scan(true);
  ::umount2(loop.c_str(), MNT_DETACH);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(offered_names(), (std::vector<std::string>{"evento/IMG_1.jpg"}));
  EXPECT_EQ(stats->files_found, 1u);
}

TEST_F(ScanTest, OutcomesAndSlowFilesAreCountedAndSubfoldersMerged) {
  write("processed.jpg");
  write("checksum.jpg");
  write("rejected.txt");
  write("server.jpg");
  write("failed.jpg");
  write("sub/ten.jpg");
  write("sub/eleven.jpg");
  write("sub/deeper/fifty_one.jpg");
  write("sub/deeper/hundred_one.jpg");
  answers["checksum.jpg"] = {0, ProcessOutcome::sent_to_checksum};
  answers["rejected.txt"] = {0, ProcessOutcome::skipped};
  answers["server.jpg"] = {0, ProcessOutcome::in_server};
  answers["failed.jpg"] = {0, std::unexpected(std::string("database is locked"))};
  answers["ten.jpg"] = {10, ProcessOutcome::processed};
  answers["eleven.jpg"] = {11, ProcessOutcome::processed};
  answers["fifty_one.jpg"] = {51, ProcessOutcome::processed};
  answers["hundred_one.jpg"] = {101, ProcessOutcome::processed};

  auto stats = scan(true);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files_found, 9u);
  // Four plain files plus processed.jpg and checksum.jpg: a file sent to the checksum is also
  // counted as processed. With the three skipped ones this makes up the nine found.
  EXPECT_EQ(stats->files_processed, 6u);
  EXPECT_EQ(stats->files_sent_to_checksum, 1u);
  EXPECT_EQ(stats->files_rejected, 1u);
  EXPECT_EQ(stats->files_in_server, 1u);
  EXPECT_EQ(stats->files_failed, 1u);
  // The sum of rejected, in server and failed, one of each here.
  EXPECT_EQ(stats->files_skipped(), 3u);
  // The limits are strict and the counters overlap: 10 ms counts nowhere, 11 in the first, 51 in
  // the first two and 101 in all three, which gives 3, 2 and 1.
  EXPECT_EQ(stats->slow_files_gt_10ms, 3u);
  EXPECT_EQ(stats->slow_files_gt_50ms, 2u);
  EXPECT_EQ(stats->slow_files_gt_100ms, 1u);
  // 10 + 11 + 51 + 101 ms, with the files in subfolders merged into the caller's totals.
  EXPECT_EQ(stats->process_file_duration_ms, 173u);
  // The whole call's time, not its own plus its subfolders' counted twice.
  EXPECT_EQ(stats->duration_ms, 173u);
  EXPECT_EQ(stats->folders_found, 2u);
  EXPECT_EQ(cached_folders(), (std::vector<std::string>{"sub", "sub/deeper"}));
}

// The tree is in memory, listed in name order, so ties keep a known order.
TEST_F(ScanTest, KeepsTheFiveSlowestFoldersLongestFirst) {
  // Six of these are over the limit, but five are kept: f4 with 501 ms is slow and still drops out
  // as the shortest.
  const std::vector<std::pair<std::string, std::int64_t>> folders = {
      {"f1", 600}, {"f2", 900}, {"f3", 700}, {"f4", 501}, {"f5", 800}, {"f6", 700}, {"f7", 500}};
  platform::FakeFileSystem tree;
  for (const auto& [name, ms] : folders) {
    tree.add_file(root + "/" + name + "/" + name + ".jpg", "x");
    answers[name + ".jpg"] = {ms, ProcessOutcome::processed};
  }
  // The tree lives in this test, so the options must not be used for a scan after it ends.
  options.fs = &tree;
  auto stats = scan(true);
  ASSERT_TRUE(stats) << stats.error();
  std::vector<std::pair<std::string, std::uint64_t>> slow;
  for (const auto& d : stats->slow_directories) {
    slow.emplace_back(fs::path(d.path).filename().string(), d.duration_ms);
    EXPECT_EQ(d.files_found, 1u);
  }
  // f7 at exactly 500 ms is not slow; f3 and f6 tie and keep the order they were met in.
  EXPECT_EQ(slow, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"f2", 900}, {"f5", 800}, {"f3", 700}, {"f6", 700}, {"f1", 600}}));
}

// The folder the call was asked to scan cannot be listed, so the whole call fails. The cause goes
// both into the returned error and, in a longer wording, into the logs table.
TEST_F(ScanTest, ListingFailuresOfTheScannedFolderFailWithTheActivityLogEntry) {
  auto missing = discover_recursive_impl("t1", root + "/gone", root, checksum, true, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Erro ao ler dir: No such file or directory (os error 2)");
  EXPECT_EQ(scalar<std::string>("SELECT message FROM logs WHERE event_type = 'monitoring.error'"),
            "Erro no monitoramento: Erro ao ler diretório (async): No such file or directory "
            "(os error 2)");
}

// Below the starting folder a listing error does not end the scan: the sibling folder and the
// root's own file are still offered. The activity log gets its entry all the same.
TEST_F(ScanTest, UnreadableSubfolderIsLoggedAndSkipped) {
  write("a/x.jpg");
  write("b/y.jpg");
  write("root.jpg");
  platform::ErroringFileSystem refusing;
  // Permission bits would not hold back a run as the superuser, while an injected error does.
  refusing.fail(platform::FsCall::list, EACCES, root + "/a");
  options.fs = &refusing;
  test::LogCapture logs;
  auto stats = scan(true);
  ASSERT_TRUE(stats) << stats.error();
  std::vector<std::string> names = offered_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b/y.jpg", "root.jpg"}));
  EXPECT_EQ(logs->matching("[Discovery] Pasta ilegível ignorada no scan").size(), 1u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM logs WHERE event_type = 'monitoring.error' "
                                 "AND message LIKE '%Permission denied (os error 13)'"),
            1);
}

// Shows the order of work: the files of a folder are offered before its subfolders are registered,
// so root.jpg is seen although the call fails. The failed registration ends the call before sub is
// entered.
TEST_F(ScanTest, FolderRegistrationFailureStopsBeforeAnySubfolder) {
  write("root.jpg");
  write("sub/inner.jpg");
  exec("DROP TABLE target_folders");
  auto stats = scan(true);
  ASSERT_FALSE(stats);
  // The returned error keeps the database's own text, which names the missing table.
  EXPECT_NE(stats.error().find("target_folders"), std::string::npos) << stats.error();
  EXPECT_EQ(offered_names(), (std::vector<std::string>{"root.jpg"}));
}

TEST_F(ScanTest, ReadErrorsEndTheListingAndVanishedEntriesArePassedOver) {
  write("a.jpg");
  write("b.jpg");
  write("c.jpg");
  platform::ErroringFileSystem broken;
  broken.fail(platform::FsCall::list_entry, EIO, root, 2);
  options.fs = &broken;
  auto stats = scan(true);
  ASSERT_TRUE(stats) << stats.error();
  // One of the three files is not reached, yet the scan succeeds with the two it had already read.
  EXPECT_EQ(stats->files_found, 2u);

  // An entry listed but gone before its metadata is read.
  fs::remove_all(root);
  // Creates the root again together with the file, since write() makes the missing parent folders.
  write("ghost.jpg");
  platform::ErroringFileSystem vanished;
  // The file does exist on disk; the injected error plays its disappearance between the listing
  // and the metadata read.
  vanished.fail(platform::FsCall::lstat, ENOENT, root + "/ghost.jpg");
  options.fs = &vanished;
  test::LogCapture logs;
  stats = scan(true);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files_found, 0u);
  EXPECT_EQ(logs->matching("Erro metadata para " + root + "/ghost.jpg: No such file").size(), 1u);
}

// The byte 0xff cannot occur in UTF-8. The intake must get it unchanged, or the path would name no
// existing file, while the stored folder text has U+FFFD, the bytes EF BF BD, in its place.
TEST_F(ScanTest, NamesThatAreNotUtf8KeepTheirBytesOnDiskAndReplacementsInText) {
  const std::string odd = "bad\xff";
  write(odd + "/" + odd + ".jpg");
  auto stats = scan(true);
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0], root + "/" + odd + "/" + odd + ".jpg");
  EXPECT_EQ(cached_folders(), (std::vector<std::string>{"bad\xEF\xBF\xBD"}));
}

TEST_F(ScanTest, FilesStillBeingWrittenOrAwaitedGoToTheReadinessWait) {
  write("a.jpg");
  write("b.jpg");
  write("awaited.jpg");
  std::vector<std::string> deferred;
  // Answers for files that are already in the readiness wait. The scan still counts such a file as
  // found, but neither offers it nor hands it to the wait a second time.
  options.deferral.waiting = [this](const std::string& target, const std::string& path) {
    EXPECT_EQ(target, "t1");
    return path == root + "/awaited.jpg";
  };
  options.deferral.wait_for_ready = [&](const std::string&, const std::string& path,
                                        const std::string& r) {
    EXPECT_EQ(r, root);
    deferred.push_back(fs::path(path).filename().string());
  };
  // A file changed less than this long ago counts as still being written.
  options.settings.settle_window = 1min;

  // Just written: nothing is offered, the two files go to the wait, the awaited one stays there.
  auto fresh = scan(true);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->files_found, 3u);
  EXPECT_TRUE(offered.empty());
  std::sort(deferred.begin(), deferred.end());
  EXPECT_EQ(deferred, (std::vector<std::string>{"a.jpg", "b.jpg"}));

  // Two minutes later they have settled and are offered; the awaited one still is not.
  deferred.clear();
  // Moves the scan's idea of now and leaves the files alone: written moments ago, they look about
  // two minutes old, which is past the one minute window.
  options.settings.wall_clock = [] { return std::chrono::system_clock::now() + 2min; };
  auto settled = scan(true);
  ASSERT_TRUE(settled) << settled.error();
  auto names = offered_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_TRUE(deferred.empty());
}

// A file whose intake met a full or busy disk is not lost: it is counted and handed to the
// readiness wait, which offers it again; other failures are only counted.
TEST_F(ScanTest, FilesWhoseWritesMetAFullOrBusyDiskGoToTheReadinessWaitAgain) {
  struct Case {
    std::string name;
    std::expected<ProcessOutcome, std::string> result;
    // Whether the file is handed to the readiness wait after its failure.
    bool again;
  };
  // The first three differ in the cause at the end of the error text, and that decides: a full
  // disk or a locked database may pass, a missing column would fail the same way again.
  const Case cases[] = {
      {"full.jpg", std::unexpected(std::string("Erro ao inserir file: database or disk is full")),
       true},
      {"locked.jpg", std::unexpected(std::string("Erro ao inserir file: database is locked")),
       true},
      {"broken.jpg", std::unexpected(std::string("Erro ao inserir file: no such column: x")),
       false},
      {"fine.jpg", ProcessOutcome::processed, false},
  };
  std::vector<std::string> deferred;
  options.deferral.wait_for_ready = [&](const std::string&, const std::string& path,
                                        const std::string&) {
    deferred.push_back(fs::path(path).filename().string());
  };
  // Written long enough ago: every file is offered at once.
  options.settings.wall_clock = [] { return std::chrono::system_clock::now() + 2min; };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    write(c.name);
    answers[c.name] = {0, c.result};
    if (c.again) expected.push_back(c.name);
  }
  auto stats = scan(true);
  ASSERT_TRUE(stats) << stats.error();
  // The two counters overlap: all three errors count as failed, and two of those are also left to
  // retry.
  EXPECT_EQ(stats->files_failed, 3u);
  EXPECT_EQ(stats->files_left_to_retry, 2u);
  std::sort(deferred.begin(), deferred.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deferred, expected);
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
