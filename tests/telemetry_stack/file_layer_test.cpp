/*
 * Checks the daily log file, from its name and folder to the text that ends up on disk. Events go
 * in through on_event and may reach the file later, so a test calls wait_idle before it reads the
 * file back. A fake clock carries the layer over midnight, and a bare LossyQueue shows the
 * dropping that the burst test then counts through the layer. The last two tests cover the choice
 * of folder, its permissions, and the refusal of folders and links prepared by someone else.
 */
#include "telemetry_stack/file_layer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/file_modes.hpp"
#include "support/test_dirs.hpp"
#include "telemetry/lossy_queue.hpp"

namespace tovrel::telemetry_stack {
namespace {

using telemetry::Event;
using telemetry::Level;
using telemetry::LossyQueue;
using namespace std::chrono;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search in the caller.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Event event(Level level, std::string message) {
  Event e;
  e.level = level;
  e.target = "upload.worker";
  e.message = std::move(message);
  e.time = system_clock::now();
  return e;
}

// The time sits behind a shared pointer that fn copies into the callback, so a store made by the
// test is seen by the layer, and the callback stays valid after this object is gone. It is atomic
// so that the layer may read it from another thread.
struct FakeClock {
  std::shared_ptr<std::atomic<system_clock::time_point>> now =
      std::make_shared<std::atomic<system_clock::time_point>>();
  std::function<system_clock::time_point()> fn() const {
    return [n = now] { return n->load(); };
  }
};

TEST(FileLayer, NamesFilesByUtcDate) {
  EXPECT_EQ(log_file_name(sys_days{2025y / 3 / 1} + 23h + 59min + 59s), "app.log.2025-03-01");
  // Adding 24 hours to 31 December gives exactly 00:00 of the next day, which already belongs to
  // the new file.
  EXPECT_EQ(log_file_name(sys_days{2025y / 12 / 31} + 24h), "app.log.2026-01-01");
}

TEST(FileLayer, KeepsWarnAndErrorAndRollsAtUtcMidnight) {
  const auto dir = test::fresh_dir("roll");
  FakeClock clock;
  clock.now->store(sys_days{2025y / 3 / 1} + 23h + 59min + 59s);
  // An earlier run of the same day left a line: it is appended to, not replaced.
  std::ofstream(dir / "app.log.2025-03-01") << "earlier\n";

  auto layer = FileLayer::open({.folder = dir, .clock = clock.fn()});
  ASSERT_TRUE(layer.has_value()) << layer.error();
  (*layer)->on_event(event(Level::Info, "info antes"));
  (*layer)->on_event(event(Level::Debug, "debug antes"));
  (*layer)->on_event(event(Level::Warn, "aviso antes"));
  (*layer)->on_event(event(Level::Error, "erro antes"));
  // Two seconds on, at 00:00:01 of the next day. There is no wait_idle before this step, so the
  // earlier lines land in the first file only if their day is settled when on_event takes them.
  // The events carry the real current time, which shows that the file is chosen by the layer's
  // clock and not by the event.
  clock.now->store(sys_days{2025y / 3 / 2} + 1s);
  (*layer)->on_event(event(Level::Warn, "aviso depois"));
  ASSERT_TRUE((*layer)->wait_idle(seconds(5)));

  const auto first = read(dir / "app.log.2025-03-01");
  const auto second = read(dir / "app.log.2025-03-02");
  EXPECT_TRUE(first.starts_with("earlier\n"));
  EXPECT_NE(first.find(" WARN upload.worker: aviso antes\n"), std::string::npos) << first;
  EXPECT_NE(first.find("ERROR upload.worker: erro antes\n"), std::string::npos);
  EXPECT_EQ(first.find("info antes"), std::string::npos);
  EXPECT_EQ(first.find("debug antes"), std::string::npos);
  EXPECT_EQ(first.find("depois"), std::string::npos);
  EXPECT_NE(second.find("aviso depois"), std::string::npos);
  // No escape character means that no terminal colour codes reach the file.
  EXPECT_EQ(second.find('\x1b'), std::string::npos);
  EXPECT_EQ((*layer)->dropped(), 0u);
}

TEST(FileLayer, FullQueueDropsInsteadOfWaiting) {
  LossyQueue<int> queue(3);
  int accepted = 0;
  // With room for three, the pushes of 0, 1 and 2 succeed, while 3 and 4 are refused at once and
  // counted as dropped. Taking everything out makes room again, so the later push of 9 succeeds.
  for (int i = 0; i < 5; ++i) accepted += queue.push(i) ? 1 : 0;
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(queue.take_all().size(), 3u);
  EXPECT_TRUE(queue.push(9));
}

TEST(FileLayer, BurstBeyondCapacityLosesOnlyTheExcess) {
  const auto dir = test::fresh_dir("burst");
  auto layer = FileLayer::open({.folder = dir, .capacity = 50});
  ASSERT_TRUE(layer.has_value());
  for (int i = 0; i < 5000; ++i) (*layer)->on_event(event(Level::Warn, "linha"));
  ASSERT_TRUE((*layer)->wait_idle(seconds(5)));
  const auto text = read(dir / log_file_name(system_clock::now()));
  const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // How many lines are lost depends on how fast the queue is drained, so only the sum is fixed:
  // each event is either one line in the file or one count in dropped.
  EXPECT_EQ(lines + (*layer)->dropped(), 5000u);
}

TEST(FileLayer, FolderChoiceAndFailures) {
  const auto dir = test::fresh_dir("folders");
  EXPECT_EQ(choose_log_folder(fs::path("/data/app"), "/t"), fs::path("/data/app/logs"));
  // An empty data folder selects the fallback below the temporary folder.
  EXPECT_EQ(choose_log_folder(fs::path(), "/t"), fs::path("/t/tovrel-uploader-logs"));

  // A plain file where the folder should be.
  std::ofstream(dir / "logs") << "x";
  auto made = prepare_log_folder(dir / "logs");
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().find("(os error "), std::string::npos);
  EXPECT_FALSE(FileLayer::open({.folder = dir / "logs"}).has_value());

  {
    // With a umask of 0 nothing is masked off, so the 0700 checked below must come from
    // prepare_log_folder itself.
    const test::ScopedUmask mask(0);
    EXPECT_TRUE(prepare_log_folder(dir / "a" / "b").has_value());
  }
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_EQ(test::mode_of(dir / "a"), 0700u) << "missing parents are private too";
  EXPECT_EQ(test::mode_of(dir / "a" / "b"), 0700u);
}

// Without a data folder the log goes to a folder of the temporary folder, which any user can
// make first: it is used only when it is this user's alone, and no day's file is opened through
// a link. Nothing is written through what another user planted.
TEST(FileLayer, APlantedFallbackFolderOrDayFileGetsNothing) {
  const auto dir = test::fresh_dir("planted");
  const auto victim = dir / "victim.txt";
  std::ofstream(victim) << "mine\n";
  fs::create_directories(dir / "elsewhere");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool root_only;
  };
  const std::vector<Case> cases = {
      {"a folder open to all",
       [](const fs::path& f) {
         fs::create_directory(f);
         // The umask may trim the mode that create_directory gives, so full access is set
         // explicitly.
         fs::permissions(f, fs::perms::all);
       },
       false},
      {"a link to another folder",
       [&](const fs::path& f) { fs::create_directory_symlink(dir / "elsewhere", f); }, false},
      {"a folder of another user",
       [](const fs::path& f) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all);
         // Giving a folder to another user needs root, which is why this case is marked root_only
         // and passed over otherwise.
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    // The position of the case in the vector numbers its folder, as in logs-0 and logs-1, so one
    // case does not meet what another planted.
    const auto folder = dir / (std::string("logs-") + std::to_string(&c - cases.data()));
    c.plant(folder);
    EXPECT_FALSE(prepare_log_folder(folder, true).has_value());
  }
  // The refused link must not have been followed either, so its destination is still empty.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // A folder it made itself is fit; the day's file as a link to another file is not opened.
  const auto own = dir / "own-logs";
  ASSERT_TRUE(prepare_log_folder(own, true).has_value());
  EXPECT_EQ(test::mode_of(own), 0700u);
  const auto now = system_clock::now();
  fs::create_symlink(victim, own / log_file_name(now));
  // The clock is frozen at the moment used to name the link. The layer therefore works out the
  // same file name and meets the link, even if midnight passes in between.
  EXPECT_FALSE(FileLayer::open({.folder = own, .clock = [now] { return now; }}).has_value());
  EXPECT_EQ(read(victim), "mine\n");
}

}  // namespace
}  // namespace tovrel::telemetry_stack
