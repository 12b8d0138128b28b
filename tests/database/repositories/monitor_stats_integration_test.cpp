/*
 * Checks the counts and byte sums the repository computes for one monitored target, for all
 * targets together, and for active uploads. Rows go in through plain SQL and the repository
 * functions then read them from the same database. A target has to be seeded before its uploads,
 * since an upload finds its file by path and its monitoring by target id. Discovered and ignored
 * totals rest on verdict rows and file sizes; the other totals rest on upload rows, which carry
 * sizes of their own.
 */
#include "database/repositories/monitor_stats.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/repositories/repo_test.hpp"
#include "support/log_capture.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

struct MonitorStatsTest : test::RepoTest {
  // A monitored target with `verdicts.size()` verdict rows; file i has size 10 * (i + 1).
  void seed_target(const std::string& id, const std::vector<std::string>& verdicts) {
    exec("INSERT INTO targets (id, type, name) VALUES (?1, 'album', ?1)", {id});
    // The monitoring has to exist before the loop: each verdict takes its monitoring_id from it,
    // and without it the INSERT ... SELECT below would add no row and report no error.
    exec("INSERT INTO monitorings (target_id, root_path, status) VALUES (?1, ?2, 'active')",
         {id, "/" + id});
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
      const std::string name = std::to_string(i) + ".jpg";
      exec(
          "INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES (?1, ?2, ?3, ?4)",
          {"/" + id, name, "/" + id + "/" + name, static_cast<std::int64_t>(10 * (i + 1))});
      // The two tables are cross joined, so the WHERE must narrow each to one row: full_path picks
      // the file, target_id the monitoring.
      exec(
          "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status) "
          "SELECT f.id, ?1, m.id, ?2, ?3 FROM files f, monitorings m "
          "WHERE f.full_path = ?4 AND m.target_id = ?1",
          {id, "/" + id, verdicts[i], "/" + id + "/" + name});
    }
  }

  // An upload of file `index` of the target; `monitored` gives it the monitoring's id.
  void upload(const std::string& id, const std::string& target, std::size_t index,
              const std::string& status, std::int64_t size, bool monitored) {
    // Must be built the same way as in seed_target. For an index that was not seeded the lookup
    // yields a NULL file_id.
    const std::string path = "/" + target + "/" + std::to_string(index) + ".jpg";
    exec(
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
        "monitoring_id, status) SELECT ?1, ?2, (SELECT id FROM files WHERE full_path = ?3), "
        "'n', ?3, ?4, CASE WHEN ?5 THEN (SELECT id FROM monitorings WHERE target_id = ?2) END, ?6",
        {id, target, path, size, monitored, status});
  }
};

TEST_F(MonitorStatsTest, CountsAndBytesOfOneTarget) {
  // Sizes 10..100; verdicts 1, 2 and 4 are "in_server", 9 is "invalid_extension".
  seed_target("t", {"valid", "in_server", "in_server", "valid", "in_server", "valid", "valid",
                    "valid", "valid", "invalid_extension"});
  seed_target("other", {"valid", "hidden_file"});
  // Upload sizes are distinct powers of two, so a byte sum shows exactly which uploads went into
  // it: 3 can only be u0 plus u3. The cancelled 128 belongs to no total.
  upload("u0", "t", 0, "uploading", 1, true);
  upload("u3", "t", 3, "retrying", 2, true);
  upload("u5", "t", 5, "pending", 4, true);
  upload("u6", "t", 6, "done", 8, true);
  upload("u7", "t", 7, "done", 16, true);
  upload("u8", "t", 8, "failed", 32, true);
  upload("u1", "t", 1, "preparing", 64, true);
  upload("u2", "t", 2, "cancelled", 128, true);
  upload("manual", "t", 4, "done", 256, false);  // added by hand: no monitoring id
  upload("o0", "other", 0, "done", 512, true);

  MonitorStats expected;
  expected.files_discovered = 10;
  // 10 + 20 + ... + 100, taken from the files and not from the upload sizes.
  expected.bytes_discovered = 550;
  expected.files_ignored = 4;
  expected.bytes_ignored = 20 + 30 + 50 + 100;
  expected.files_sending = 2;
  expected.bytes_sending = 3;
  expected.files_enqueued = 1;
  expected.bytes_enqueued = 4;
  expected.files_uploaded = 2;
  expected.bytes_uploaded = 24;
  expected.files_failed = 1;
  expected.bytes_failed = 32;
  expected.files_preparing = 1;
  expected.bytes_preparing = 64;

  auto stats = get_monitor_stats("t");
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ(*stats, expected);

  // Over all targets an upload counts when its file has a verdict for the same target,
  // whatever its monitoring id: the manual upload of "t" and the upload of "other" join in.
  expected.files_discovered += 2;
  // The two files of "other" have sizes 10 and 20; the second is its ignored "hidden_file".
  expected.bytes_discovered += 30;
  expected.files_ignored += 1;
  expected.bytes_ignored += 20;
  expected.files_uploaded += 2;
  expected.bytes_uploaded += 256 + 512;
  auto all = get_all_monitor_stats();
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(*all, expected);

  // stats still holds the answer for "t" alone. ordered_json keeps insertion order, so comparing
  // the dump pins the key order as well as the values.
  nlohmann::ordered_json j = *stats;
  EXPECT_EQ(j.dump(),
            R"({"files_discovered":10,"files_sending":2,"files_enqueued":1,"files_uploaded":2,)"
            R"("files_failed":1,"files_ignored":4,"files_preparing":1,"bytes_uploaded":24,)"
            R"("bytes_discovered":550,"bytes_ignored":200,"bytes_enqueued":4,"bytes_sending":3,)"
            R"("bytes_failed":32,"bytes_preparing":64})");
}

TEST_F(MonitorStatsTest, TargetWithoutLiveMonitoringAnswersZeros) {
  // Has to be in place before the two calls whose log lines are counted below.
  test::LogCapture layer;
  seed_target("t", {"valid", "in_server"});
  // Only marks the monitoring as deleted. Its files and verdicts stay in the tables, so the zeros
  // must come from honouring deleted_at.
  exec("UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP");
  auto removed = get_monitor_stats("t");
  auto unknown = get_monitor_stats("nope");

  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, MonitorStats{});
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  EXPECT_EQ(*unknown, MonitorStats{});
  const auto lines = layer->matching("retornando stats zeradas");
  // One line per call: a removed monitoring and an unknown target are answered and logged alike.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, telemetry::Level::Debug);
}

TEST_F(MonitorStatsTest, EmptyDatabaseAnswersZerosEverywhere) {
  auto all = get_all_monitor_stats();
  ASSERT_TRUE(all.has_value()) << all.error();
  // A SQL SUM over no rows is NULL, but callers must still get zeros here, not an error.
  EXPECT_EQ(*all, MonitorStats{});
  auto active = get_all_active_uploads();
  ASSERT_TRUE(active.has_value()) << active.error();
  EXPECT_EQ(active->sending, 0);
  EXPECT_EQ(active->waiting, 0);
}

TEST_F(MonitorStatsTest, ActiveUploadsCountEveryUpload) {
  seed_target("t", {"valid", "valid", "valid", "valid", "valid"});
  upload("a", "t", 0, "retrying", 1, true);
  upload("b", "t", 1, "preparing", 1, false);
  upload("c", "t", 2, "done", 1, true);
  upload("d", "t", 3, "cancelled", 1, true);
  upload("e", "t", 4, "failed", 1, true);
  auto active = get_all_active_uploads();
  ASSERT_TRUE(active.has_value()) << active.error();
  // "retrying" counts as sending and "preparing" as waiting, even without a monitoring id; done,
  // cancelled and failed count as neither.
  EXPECT_EQ(active->sending, 1);
  EXPECT_EQ(active->waiting, 1);

  // Files 0 and 1 already have uploads. Counting goes by upload row and not by file, so both
  // numbers rise to 2.
  upload("f", "t", 0, "uploading", 1, false);
  upload("g", "t", 1, "pending", 1, true);
  active = get_all_active_uploads();
  ASSERT_TRUE(active.has_value()) << active.error();
  EXPECT_EQ(active->sending, 2);
  EXPECT_EQ(active->waiting, 2);
}

}  // namespace
}  // namespace tovrel::database::repositories
