// The statistics commands, global and per target, and the per-target counts of a target list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "interface/monitoring/commands_fixture.hpp"
#include "support/log_capture.hpp"

namespace tovrel::interface::monitoring {
namespace {

using nlohmann::json;

// Builds the exact JSON text the commands answer, so a test also fixes the order of the keys,
// which is not the same for the byte counters as for the file counters. Values pair with keys by
// position: {2, 1, ...} gives {"files_discovered":2,"files_sending":1,... and so on. The list may
// hold at most fourteen values, one per key; a longer one would read past the array.
std::string stats_text(std::vector<int> v) {
  const char* keys[] = {"files_discovered", "files_sending",  "files_enqueued",  "files_uploaded",
                        "files_failed",     "files_ignored",  "files_preparing", "bytes_uploaded",
                        "bytes_discovered", "bytes_ignored",  "bytes_enqueued",  "bytes_sending",
                        "bytes_failed",     "bytes_preparing"};
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out += fmt::format("{}\"{}\":{}", i ? "," : "", keys[i], v[i]);
  }
  return out + "}";
}

// Three targets for three situations: A has a monitoring, B has none, and C has one that was
// removed while its file and upload rows stayed behind.
class StatsTest : public test::MonitoringCommandsTest {
 protected:
  void SetUp() override {
    MonitoringCommandsTest::SetUp();
    target("A");
    target("B");
    target("C");
    // Paused on purpose: A's uploads and files are still counted, so the per-target numbers do not
    // depend on the monitoring being active.
    const auto a = monitoring("A", "/a", "paused");
    monitoring("C", "/c");
    // The removal is only a mark on the row. C's file (7 bytes) and failed upload (9 bytes)
    // therefore still reach the global numbers, while its per-target answer is all zeros.
    exec("UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP WHERE target_id = 'C'");
    const auto f1 = file("/a/1.jpg", 10);
    const auto f2 = file("/a/2.jpg", 20);
    const auto f3 = file("/c/3.jpg", 7);
    // A discovers both files, 10 + 20 = 30 bytes, and the one in_server also counts as ignored
    // with its 20 bytes. With C's 7 bytes the global total is 37.
    monitoring_file(f1, "A", "valid");
    monitoring_file(f2, "A", "in_server");
    monitoring_file(f3, "C", "valid");
    // Pending, with a monitoring and its file's row: counted both ways.
    upload({.id = "a1",
            .target_id = "A",
            .status = "pending",
            .file_id = f1,
            .file_size = 100,
            .monitoring_id = a});
    // Added by hand, but its file has a monitoring-file row of the target: global only.
    upload({.id = "a2", .target_id = "A", .status = "done", .file_id = f2, .file_size = 200});
    // Of the monitoring, without a file: per target only.
    upload(
        {.id = "a3", .target_id = "A", .status = "retrying", .file_size = 300, .monitoring_id = a});
    // A cancelled upload belongs to no counter. Its single byte would show as an odd 1 in
    // whichever sum took it in by mistake.
    upload({.id = "a4",
            .target_id = "A",
            .status = "cancelled",
            .file_id = f1,
            .file_size = 1,
            .monitoring_id = a});
    upload({.id = "a5",
            .target_id = "A",
            .status = "preparing",
            .file_id = f1,
            .file_size = 5,
            .monitoring_id = a});
    upload({.id = "c1", .target_id = "C", .status = "failed", .file_id = f3, .file_size = 9});
  }
};

// The two answers differ exactly by a2, a3 and C's rows: a2's 200 bytes are uploaded only
// globally, a3's 300 bytes are sending only for A, and c1's failure shows only globally.
TEST_F(StatsTest, GlobalAndPerTargetCountDifferentUploads) {
  test::LogCapture logs;
  EXPECT_EQ(call("get_monitor_stats", {{"targetId", "A"}}).text,
            stats_text({2, 1, 1, 0, 0, 1, 1, 0, 30, 20, 100, 300, 0, 5}));
  EXPECT_EQ(call("get_all_monitor_stats").text,
            stats_text({3, 0, 1, 1, 1, 1, 1, 200, 37, 20, 100, 0, 9, 5}));
  // A removed monitoring and no monitoring at all: zeros, whatever rows remain.
  for (const char* id : {"B", "C", "nobody"}) {
    EXPECT_EQ(call("get_monitor_stats", {{"targetId", id}}).text,
              stats_text({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << id;
  }
  // Four calls were made for a target: A, B, C and nobody. A slow machine may log the slow message
  // in place of the usual one, so the two are added up.
  EXPECT_EQ(logs->matching("get_monitor_stats concluído").size() +
                logs->matching("get_monitor_stats demorou mais de 100ms").size(),
            4u);
  EXPECT_EQ(logs->matching("[Interface] - obtendo estatísticas globais de monitoramento").size(),
            1u);
}

TEST_F(StatsTest, EmptyDatabaseAndNoDatabase) {
  for (const char* table : {"uploads", "monitoring_files", "monitorings"}) {
    exec(std::string("DELETE FROM ") + table);
  }
  EXPECT_EQ(call("get_all_monitor_stats").text,
            stats_text({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // From here on there is no database, as before sign-in.
  db.reset();
  const json no_database = {{"Database", "Database não inicializado. Faça login primeiro."}};
  EXPECT_EQ(failed("get_all_monitor_stats"), no_database);
  EXPECT_EQ(failed("get_monitor_stats", {{"targetId", "A"}}), no_database);
  EXPECT_EQ(failed("get_targets_stats", {{"targetIds", {"A"}}}), no_database);
  // An empty list opens nothing.
  EXPECT_EQ(ok("get_targets_stats", {{"targetIds", json::array()}}), json::array());
}

TEST_F(StatsTest, IncrementingCountersChangesNothing) {
  EXPECT_EQ(ok("increment_monitor_counters", {{"id", "A"}, {"discovered", 5}, {"uploaded", 2}}),
            nullptr);
  // Both counters are required, so the missing one is refused by name although the command changes
  // nothing.
  EXPECT_EQ(failed("increment_monitor_counters", {{"id", "A"}, {"discovered", 5}}),
            "invalid args `uploaded` for command `increment_monitor_counters`: command "
            "increment_monitor_counters missing required key uploaded");
  // Still the 2 files of the set-up, not 2 + 5 = 7.
  EXPECT_EQ(call("get_monitor_stats", {{"targetId", "A"}}).value["files_discovered"], 2);
}

TEST_F(StatsTest, TargetStatsOnePerKnownTargetInOneStatement) {
  // Removing the target does not hide it here: C still appears below with its one discovered file.
  exec("UPDATE targets SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'C'");
  // A is asked for twice and answered once; an id without a targets row gets no entry.
  const auto stats = ok("get_targets_stats", {{"targetIds", {"A", "missing", "A", "B", "C"}}});
  std::vector<std::string> rows;
  for (const auto& s : stats) rows.push_back(s.dump());
  // The order of the answer is not part of the contract. The dumped keys are in alphabetical
  // order, so sorting goes by the discovered count first: B with 0, C with 1, A with 2.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"discovered":0,"target_id":"B","uploaded":0})",
                                            R"({"discovered":1,"target_id":"C","uploaded":0})",
                                            R"({"discovered":2,"target_id":"A","uploaded":1})"}));
  EXPECT_EQ(call("get_targets_stats", {{"targetIds", {"B"}}}).text,
            R"([{"target_id":"B","discovered":0,"uploaded":0}])");

  // Three placeholders per id: past SQLite's limit of 250,000 the statement cannot be prepared.
  json many = json::array();
  // 83,334 ids need 250,002 placeholders, just over the limit; 83,333 would need 249,999 and still
  // fit.
  for (int i = 0; i < 83'334; ++i) many.push_back(std::to_string(i));
  const auto refused = failed("get_targets_stats", {{"targetIds", many}});
  EXPECT_TRUE(refused["Database"].get<std::string>().starts_with("Erro ao preparar query: "))
      << refused;
}

}  // namespace
}  // namespace tovrel::interface::monitoring
