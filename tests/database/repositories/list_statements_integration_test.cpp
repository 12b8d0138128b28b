// The statistics, the monitoring lists and the upload pages answer exactly what their plain
// statements (kept here as the reference: joins with `files`, grouped counts, one sort of the
// whole list) answer, on a table of databases: empty, one target, several targets, every
// status, equal sort keys. Ties are broken by the upload id, newest first, in both.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/repositories/monitor.hpp"
#include "database/repositories/monitor_stats.hpp"
#include "database/repositories/uploads_pagination.hpp"
#include "database/schema.hpp"
#include "support/queue_lists.hpp"
#include "support/statement_plans.hpp"
#include "support/user_db.hpp"

namespace tovrel::database::repositories {
namespace {

namespace up = uploads_pagination;
using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

// Each of the four parts is an aggregate without GROUP BY, so it yields exactly one row even on
// empty tables, and the final cross join yields one row too. A SUM over no uploads is NULL, which
// the outer COALESCE turns into 0. Discovered and ignored bytes come from `files`, upload bytes
// from the upload's own size. The placeholders narrow the parts to one target or leave them open.
// The order of the selected columns must stay that of stats_ints.
constexpr std::string_view kReferenceStats =
    "WITH discovered AS (\n"
    "  SELECT COUNT(*) AS files, COALESCE(SUM(f.file_size), 0) AS bytes\n"
    "  FROM monitoring_files mf JOIN files f ON f.id = mf.file_id\n"
    "  {verdict_scope}\n"
    "),\n"
    "upload_groups AS (\n"
    "  SELECT\n"
    "    SUM(CASE WHEN u.status IN ('uploading', 'retrying') THEN 1 ELSE 0 END) AS files_sending,\n"
    "    SUM(CASE WHEN u.status = 'pending' THEN 1 ELSE 0 END) AS files_enqueued,\n"
    "    SUM(CASE WHEN u.status = 'failed' THEN 1 ELSE 0 END) AS files_failed,\n"
    "    SUM(CASE WHEN u.status = 'preparing' THEN 1 ELSE 0 END) AS files_preparing,\n"
    "    SUM(CASE WHEN u.status = 'pending' THEN u.file_size ELSE 0 END) AS bytes_enqueued,\n"
    "    SUM(CASE WHEN u.status IN ('uploading', 'retrying') THEN u.file_size ELSE 0 END)\n"
    "      AS bytes_sending,\n"
    "    SUM(CASE WHEN u.status = 'failed' THEN u.file_size ELSE 0 END) AS bytes_failed,\n"
    "    SUM(CASE WHEN u.status = 'preparing' THEN u.file_size ELSE 0 END) AS bytes_preparing\n"
    "  FROM uploads u\n"
    "  {uploads}\n"
    "),\n"
    "sent AS (\n"
    "  {sent}\n"
    "),\n"
    "ignored AS (\n"
    "  SELECT COUNT(*) AS files, COALESCE(SUM(f.file_size), 0) AS bytes\n"
    "  FROM monitoring_files mf JOIN files f ON f.id = mf.file_id\n"
    "  WHERE mf.status != 'valid' {ignored_scope}\n"
    ")\n"
    "SELECT d.files, COALESCE(g.files_sending, 0), COALESCE(g.files_enqueued, 0),\n"
    "  s.files, COALESCE(g.files_failed, 0), i.files,\n"
    "  COALESCE(g.files_preparing, 0), s.bytes, d.bytes, i.bytes,\n"
    "  COALESCE(g.bytes_enqueued, 0), COALESCE(g.bytes_sending, 0), COALESCE(g.bytes_failed, 0),\n"
    "  COALESCE(g.bytes_preparing, 0)\n"
    "FROM discovered d, upload_groups g, sent s, ignored i";

// The inner join drops uploads without a file, while the left join keeps those whose target is not
// found. The trailing space lets a WHERE clause be appended directly. The statistics, the totals
// and the pages all share this text, so they speak of the same rows.
constexpr std::string_view kReferenceJoined =
    "FROM uploads u INNER JOIN files f ON u.file_id = f.id LEFT JOIN targets t ON u.target_id = "
    "t.id ";

// Five counts, then the five matching sizes, then cancelled uploads on their own. A cancelled
// upload is therefore counted twice by design of the columns: once with the failed ones and once
// in the last pair. The sizes are those of `files`, not the copy kept in the upload.
constexpr std::string_view kReferenceUploadsStats =
    "SELECT COUNT(*), "
    "COALESCE(SUM(CASE WHEN u.status IN ('pending', 'preparing') THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN u.status IN ('uploading', 'retrying') THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN u.status = 'done' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN u.status IN ('failed', 'cancelled') THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(f.file_size), 0), "
    "COALESCE(SUM(CASE WHEN u.status IN ('pending', 'preparing') THEN f.file_size ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN u.status IN ('uploading', 'retrying') THEN f.file_size ELSE 0 END), "
    "0), "
    "COALESCE(SUM(CASE WHEN u.status = 'done' THEN f.file_size ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN u.status IN ('failed', 'cancelled') THEN f.file_size ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN u.status = 'cancelled' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN u.status = 'cancelled' THEN f.file_size ELSE 0 END), 0) ";

// Both counts are grouped by target, so two monitorings of one target show the same numbers. The
// left joins keep a monitoring without files or sent uploads, with 0 for each. The id is cast
// because rows() reads column 0 as text. Everything sent to the target counts here, monitored or
// not.
constexpr std::string_view kReferenceMonitorings =
    "SELECT CAST(m.id AS TEXT), COALESCE(mf.total, 0), COALESCE(up.total, 0)\n"
    "FROM monitorings m\n"
    "JOIN targets t ON t.id = m.target_id\n"
    "LEFT JOIN (SELECT target_id, COUNT(*) as total FROM monitoring_files\n"
    "           GROUP BY target_id) mf ON mf.target_id = m.target_id\n"
    "LEFT JOIN (SELECT target_id, COUNT(*) as total FROM sent_model\n"
    "           GROUP BY target_id) up ON up.target_id = m.target_id\n"
    "WHERE m.deleted_at IS NULL\n"
    "ORDER BY m.created_at DESC, m.id DESC";

// `{0}` stands in three places, so the same list of marks is inserted three times and the ids must
// be bound three times over. Starting from `targets` means that an id without a target gives no
// row at all.
constexpr std::string_view kReferenceTargetsStats =
    "SELECT t.id, COALESCE(mf.total, 0), COALESCE(up.total, 0)\n"
    "FROM targets t\n"
    "LEFT JOIN (SELECT target_id, COUNT(*) as total FROM monitoring_files\n"
    "           WHERE target_id IN ({0}) GROUP BY target_id) mf ON mf.target_id = t.id\n"
    "LEFT JOIN (SELECT target_id, COUNT(*) as total FROM sent_model\n"
    "           WHERE target_id IN ({0}) GROUP BY target_id) up\n"
    "       ON up.target_id = t.id\n"
    "WHERE t.id IN ({0}) ORDER BY t.id";

// Builds the plain form of a page: preparing uploads first, finished ones last, the other statuses
// together between them, and the chosen column inside each group. The id order is descending in
// both directions, so reversing the direction does not reverse ties. An unknown column falls back
// to the creation time, and a direction other than `ASC` to descending. The caller binds the
// values of the clause first, then the limit, then the offset.
std::string reference_page(const up::UploadsQueryParams& p, const WhereClause& clause) {
  std::string column = "u.created_at";
  if (p.order_by == "progress") column = "u.progress";
  if (p.order_by == "file_size") column = "f.file_size";
  if (p.order_by == "file_name") column = "f.file_name";
  return fmt::format(
      "SELECT u.id {}{} ORDER BY CASE u.status WHEN 'preparing' THEN 0 WHEN 'done' THEN 2 ELSE 1 "
      "END ASC, {} {}, u.id DESC LIMIT ? OFFSET ?",
      kReferenceJoined, clause.text, column, p.order_dir == "ASC" ? "ASC" : "DESC");
}

// Reads the first row as integers. When preparing, binding or stepping fails the vector stays
// empty, which cannot equal a full row of figures, so the caller's comparison fails as well. A
// value that cannot be read as an integer becomes -1.
Ints int_row(Connection& c, std::string_view sql, const Params& params) {
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  Ints out;
  if (!stmt || !stmt->bind_all(params)) return out;
  auto more = stmt->step();
  EXPECT_TRUE(more.has_value() && *more) << sql;
  for (int i = 0; more && *more && i < stmt->row().column_count(); ++i) {
    out.push_back(stmt->row().get<std::int64_t>(i).value_or(-1));
  }
  return out;
}

// Column 0 as text and columns 1.. as integers, joined per row.
Texts rows(Connection& c, std::string_view sql, const Params& params) {
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql << (stmt ? "" : stmt.error().text());
  Texts out;
  if (!stmt || !stmt->bind_all(params)) return out;
  while (true) {
    auto more = stmt->step();
    EXPECT_TRUE(more.has_value()) << sql;
    // The end of the rows and a failed step both stop here. After a failure the rows read so far
    // are returned, and the check above has already recorded it.
    if (!more || !*more) return out;
    std::string line = stmt->row().get<std::string>(0).value_or("?");
    for (int i = 1; i < stmt->row().column_count(); ++i) {
      line += fmt::format(" {}", stmt->row().get<std::int64_t>(i).value_or(-1));
    }
    out.push_back(std::move(line));
  }
}

// Flattens the struct in the column order of kReferenceStats. The comparison goes by position
// alone, so a figure added or moved here has to be added or moved there too.
Ints stats_ints(const MonitorStats& s) {
  return {s.files_discovered, s.files_sending,  s.files_enqueued,  s.files_uploaded,
          s.files_failed,     s.files_ignored,  s.files_preparing, s.bytes_uploaded,
          s.bytes_discovered, s.bytes_ignored,  s.bytes_enqueued,  s.bytes_sending,
          s.bytes_failed,     s.bytes_preparing};
}

// The filters the lists send, each on top of every target (and of none).
const std::vector<std::string>& filters() {
  // The status filters matter to the page totals only: the queue statistics are expected to ignore
  // them. The equal dates ask for a single day.
  static const std::vector<std::string> list = {
      R"({})",
      R"({"status":"failed,cancelled"})",
      R"({"status":"done"})",
      R"({"monitoring_only":true})",
      R"({"manual_only":true})",
      R"({"monitoring_id":1})",
      R"({"status":"pending,preparing","monitoring_only":true})",
      R"({"search":"IMG_01"})",
      R"({"media_type":"video"})",
      R"({"min_size":1030,"max_size":1070})",
      R"({"date_from":"2025-01-02","date_to":"2025-01-02"})",
  };
  return list;
}

// Every kind of write the kept counts follow: status, size, target and monitoring changes,
// copies of a measured file, inserts, deletes and the cascades of foreign keys.
const std::vector<const char*>& every_kind_of_write() {
  // The writes run in this order on one database, each on what the earlier ones left, so moving
  // one changes what the later ones meet. The `rowid % n` conditions pick slices that cut across
  // statuses and targets. The `no-file-` uploads have no file and so stay out of the joined
  // reference. The statements that empty whole tables come last, since little would be left to
  // change after them.
  static const std::vector<const char*> writes = {
      "UPDATE uploads SET status = 'done' WHERE status = 'pending'",
      "UPDATE uploads SET status = 'uploading', progress = 40 WHERE rowid % 5 = 2",
      "UPDATE uploads SET progress = 90",
      "UPDATE uploads SET status = 'cancelled' WHERE rowid % 5 = 4",
      "UPDATE uploads SET monitoring_id = NULL WHERE rowid % 3 = 0",
      "DELETE FROM monitoring_files WHERE rowid % 4 = 1",
      "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status) "
      "SELECT u.file_id, u.target_id, NULL, '/r', 'valid' FROM uploads u WHERE u.file_id IS NOT "
      "NULL AND NOT EXISTS (SELECT 1 FROM monitoring_files v WHERE v.file_id = u.file_id AND "
      "v.target_id = u.target_id)",
      "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status, "
      "created_at, updated_at) SELECT id || '-again', target_id, file_id, file_name, file_path, "
      "file_size, 'pending', created_at, updated_at FROM uploads WHERE rowid % 2 = 0",
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
      "SELECT 'no-file-' || id, id, 'x.jpg', '/x.jpg', 9, 'preparing' FROM targets",
      "UPDATE uploads SET target_id = 't0' WHERE rowid % 4 = 0",
      "UPDATE files SET file_size = file_size + 7 WHERE id % 2 = 0",
      "UPDATE uploads SET file_size = file_size * 2 WHERE status = 'failed'",
      "UPDATE monitoring_files SET status = 'in_server' WHERE status = 'valid' AND rowid % 2 = 0",
      "UPDATE uploads SET file_id = NULL WHERE rowid % 7 = 3",
      "UPDATE monitoring_files SET target_id = 't0' WHERE target_id = 't1' AND rowid % 3 = 0",
      "DELETE FROM monitorings WHERE target_id = 't0'",
      "DELETE FROM files WHERE id % 5 = 0",
      "DELETE FROM targets WHERE id = 't1'",
      "DELETE FROM uploads WHERE status = 'done'",
      "DELETE FROM uploads",
      "DELETE FROM monitoring_files",
  };
  return writes;
}

// Runs each test once per shape of database. SetUp seeds a new one and only then copies its
// finished uploads into `sent_model`, the test's own record of what was sent, which
// write_and_follow keeps up to date afterwards.
class ListStatementsTest : public ::testing::TestWithParam<test::QueueListsShape> {
 protected:
  void SetUp() override {
    auto opened = test::UserDb::open("list-statements-" + GetParam().name);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db.emplace(std::move(*opened));
    auto c = db->conn();
    test::seed_queue_lists(*c, GetParam());
    start_sent_model(*c);
  }
  void TearDown() override { db.reset(); }

  // What was sent, as the test sees it happen: a `sent_model` row per upload that turned 'done',
  // with its target, origin and size then. The sent figures are checked against it: clearing
  // or moving finished rows leaves them.
  static void start_sent_model(Connection& c) {
    // Dropped first because this runs a second time on the same database when the kept counts are
    // rebuilt.
    test::queue_lists_exec(c, "DROP TABLE IF EXISTS sent_model");
    test::queue_lists_exec(c,
                           "CREATE TABLE sent_model AS SELECT target_id, monitoring_id IS NOT "
                           "NULL AS monitored, file_size FROM uploads WHERE status = 'done'");
  }
  // Notes which uploads were done before the write and afterwards adds those that are done but
  // were not. An upload already done is not added twice, and one that is deleted or leaves 'done'
  // keeps its earlier row. The note must be taken before the write, or nothing would look new.
  static void write_and_follow(Connection& c, std::string_view write) {
    test::queue_lists_exec(c, "DROP TABLE IF EXISTS done_before");
    test::queue_lists_exec(
        c, "CREATE TABLE done_before AS SELECT id FROM uploads WHERE status = 'done'");
    test::queue_lists_exec(c, write);
    test::queue_lists_exec(c,
                           "INSERT INTO sent_model SELECT target_id, monitoring_id IS NOT NULL, "
                           "file_size FROM uploads WHERE status = 'done' AND id NOT IN (SELECT "
                           "id FROM done_before)");
  }

  // The empty text means no target filter, and `unknown` is an id the loop does not produce. A
  // shape with no targets still gives these two cases.
  std::vector<std::string> targets_and_none() {
    std::vector<std::string> out = {""};
    for (int t = 0; t < GetParam().targets; ++t) out.push_back(fmt::format("t{}", t));
    out.push_back("unknown");
    return out;
  }

  // Each target's statistics and those of every target, against the joined statement.
  void expect_statistics_match(const std::string& after) {
    auto c = db->conn();
    // For one target only uploads that belong to a monitoring count, and the sent figures come
    // from `sent_model`, so they outlive the deletion of finished uploads. `?1` appears several
    // times but is one parameter, bound once.
    const std::string per_target = fmt::format(
        fmt::runtime(kReferenceStats), fmt::arg("verdict_scope", "WHERE mf.target_id = ?1"),
        fmt::arg("uploads", "WHERE u.target_id = ?1 AND u.monitoring_id IS NOT NULL"),
        fmt::arg("sent",
                 "SELECT COUNT(*) AS files, COALESCE(SUM(file_size), 0) AS bytes FROM sent_model "
                 "WHERE target_id = ?1 AND monitored"),
        fmt::arg("ignored_scope", "AND mf.target_id = ?1"));
    for (const auto& target : targets_and_none()) {
      // No target means all of them, which the second statement below covers.
      if (target.empty()) continue;
      auto stats = get_monitor_stats(target);
      ASSERT_TRUE(stats.has_value()) << stats.error();
      // Without a monitoring that is still in place the target is expected to report the figures
      // of an empty MonitorStats, even if its files and uploads are still in the tables. This is
      // the case for `t0` once its monitorings are deleted.
      const bool live = c->query_scalar<bool>(
                             "SELECT EXISTS(SELECT 1 FROM monitorings WHERE target_id = ?1 AND "
                             "deleted_at IS NULL)",
                             {target})
                            .value_or(false);
      const Ints expected = live ? int_row(*c, per_target, {target}) : stats_ints(MonitorStats{});
      EXPECT_EQ(stats_ints(*stats), expected) << target << " after " << after;
    }
    // Over all targets the rules differ from those of one target. An upload counts when its file
    // and target have a row in `monitoring_files`, whatever its monitoring id, and the sent
    // figures are the uploads that are 'done' now. Deleting finished uploads therefore lowers this
    // total, but not the figures of a single target.
    const std::string all = fmt::format(
        fmt::runtime(kReferenceStats), fmt::arg("verdict_scope", ""),
        fmt::arg("uploads",
                 "JOIN monitoring_files umf ON umf.file_id = u.file_id AND umf.target_id = "
                 "u.target_id"),
        fmt::arg("sent",
                 "SELECT COUNT(*) AS files, COALESCE(SUM(u.file_size), 0) AS bytes FROM uploads u "
                 "JOIN monitoring_files umf ON umf.file_id = u.file_id AND umf.target_id = "
                 "u.target_id WHERE u.status = 'done'"),
        fmt::arg("ignored_scope", ""));
    auto stats = get_all_monitor_stats();
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(stats_ints(*stats), int_row(*c, all, {})) << "after " << after;
  }

  // The statistics and each page's total, for each target and filter, against the joined rows.
  void expect_queue_counts_match(const std::string& after) {
    auto c = db->conn();
    for (const auto& target : targets_and_none()) {
      for (const auto& filter : filters()) {
        auto json = nlohmann::json::parse(filter);
        if (!target.empty()) json["target_id"] = target;
        auto params = up::UploadsQueryParams::from_json(json);
        ASSERT_TRUE(params.has_value()) << json.dump();
        auto stats = up::get_uploads_stats(*params);
        ASSERT_TRUE(stats.has_value()) << stats.error();
        // The statistics split the uploads by status themselves, so a status filter must not
        // narrow them: with `done` asked for, the pending count is still that of the whole target.
        // The reference is built from a copy without the status, while the page total further down
        // keeps it.
        auto any_status = *params;
        any_status.status.reset();
        const WhereClause all = up::build_where_clause(any_status);
        EXPECT_EQ(
            Ints(stats->begin(), stats->end()),
            int_row(*c,
                    std::string(kReferenceUploadsStats) + std::string(kReferenceJoined) + all.text,
                    all.params))
            << json.dump() << " after " << after;
        const WhereClause clause = up::build_where_clause(*params);
        const auto total = c->query_scalar<std::int64_t>(
            "SELECT COUNT(*) " + std::string(kReferenceJoined) + clause.text, clause.params);
        ASSERT_TRUE(total.has_value());
        auto page = up::query_uploads_page(*params);
        ASSERT_TRUE(page.has_value()) << page.error().message();
        // Only the total is compared here; the items of the pages are left to the test that goes
        // through the sort orders.
        EXPECT_EQ(page->total, *total) << json.dump() << " after " << after;
      }
    }
  }

  // Drops a kept-counts table and its triggers, writes once without them, creates it again
  // (counted from the rows as an older database is), then checks after each kind of write.
  void expect_counts_follow_writes(std::string_view table,
                                   std::initializer_list<const char*> triggers,
                                   SchemaResult (*create)(Connection&),
                                   const std::function<void(const std::string&)>& expect) {
    {
      // The block ends the use of this connection before `expect` runs, which takes its own.
      auto c = db->conn();
      test::queue_lists_exec(*c, fmt::format("DROP TABLE {}", table));
      // The triggers have to go along with the table: one that still wrote to it would make the
      // next UPDATE fail.
      for (const char* trigger : triggers) {
        test::queue_lists_exec(*c, fmt::format("DROP TRIGGER {}", trigger));
      }
      // Changes rows while no counts are kept. Counts carried over from before would now be wrong,
      // so the first check passes only if `create` counts the rows afresh.
      test::queue_lists_exec(*c, "UPDATE uploads SET status = 'failed' WHERE rowid % 6 = 1");
      auto created = create(*c);
      ASSERT_TRUE(created.has_value()) << created.error();
      // Counted afresh from the rows: what was sent is then the 'done' rows.
      if (table == "monitor_stats_counts") start_sent_model(*c);
    }
    expect("counted as it opened");
    for (const char* write : every_kind_of_write()) {
      {
        auto c = db->conn();
        // The write goes through the helper so that `sent_model` follows it. The queue check does
        // not read that table, which makes this step harmless there.
        write_and_follow(*c, write);
      }
      // The SQL of the write is the label of the check, so a failure names the statement after
      // which the counts went astray.
      expect(write);
    }
  }

  std::optional<test::UserDb> db;
};

TEST_P(ListStatementsTest, MonitoringStatisticsMatchTheJoinedStatement) {
  expect_statistics_match("seeded");
}

// The counts follow every kind of write, cascades of foreign keys among them, and an older
// database without them is counted once as it opens.
TEST_P(ListStatementsTest, MonitoringStatisticsFollowEveryWrite) {
  expect_counts_follow_writes(
      "monitor_stats_counts",
      {"uploads_stats_insert", "uploads_stats_delete", "uploads_stats_update",
       "monitoring_files_stats_insert", "monitoring_files_stats_delete",
       "monitoring_files_stats_update", "monitoring_files_stats_move", "uploads_completed",
       "uploads_completed_insert"},
      create_monitor_stats_counts_table,
      [&](const std::string& after) { expect_statistics_match(after); });
}

// The queue's counts follow every kind of write as well, and an older database is counted once.
TEST_P(ListStatementsTest, QueueCountsFollowEveryWrite) {
  // With this table name `sent_model` is not started again, as the queue's reference never reads
  // it.
  expect_counts_follow_writes(
      "upload_counts", {"uploads_counts_insert", "uploads_counts_delete", "uploads_counts_update"},
      create_upload_counts_table,
      [&](const std::string& after) { expect_queue_counts_match(after); });
}

TEST_P(ListStatementsTest, MonitoringListsCountLikeTheGroupedStatement) {
  auto c = db->conn();
  auto listed = get_all_monitorings();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  Texts got;
  for (const auto& m : *listed) {
    got.push_back(fmt::format("{} {} {}", m.id, m.total_files_discovered, m.total_files_uploaded));
  }
  // Compared as lists, so the newest-first order of the monitorings is checked along with the
  // counts.
  EXPECT_EQ(got, rows(*c, kReferenceMonitorings, {}));

  std::vector<std::string> ids;
  for (const auto& t : targets_and_none()) ids.push_back(t);
  ids.push_back("t0");  // asked twice, answered once
  auto stats = get_targets_stats(ids);
  ASSERT_TRUE(stats.has_value()) << stats.error();
  Texts answered;
  for (const auto& s : *stats)
    answered.push_back(fmt::format("{} {} {}", s.target_id, s.discovered, s.uploaded));
  // The order of the answer is not part of the check, so it is sorted to meet the ORDER BY of the
  // reference. The empty and the unknown id must be missing from both sides.
  std::sort(answered.begin(), answered.end());
  // Each `?` is a parameter of its own, and the list of marks stands three times in the statement.
  // With two targets the ids are five (empty, `t0`, `t1`, `unknown`, `t0`), which makes 15 values.
  Params thrice;
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& id : ids) thrice.emplace_back(id);
  }
  std::string marks;
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ", ?" : "?";
  EXPECT_EQ(answered, rows(*c, fmt::format(fmt::runtime(kReferenceTargetsStats), marks), thrice));
}

// Checks the counts as the seeding left them, before a table is dropped or a further write is
// made.
TEST_P(ListStatementsTest, UploadStatisticsMatchTheJoinedStatement) {
  expect_queue_counts_match("seeded");
}

// For each target this tries 11 filters, 4 columns, 2 directions and 2 page sizes, 176 lists, and
// reads each of them page by page to the end.
TEST_P(ListStatementsTest, EveryPageInEverySortMatchesTheSortedStatement) {
  auto c = db->conn();
  for (const auto& target : targets_and_none()) {
    for (const auto& filter : filters()) {
      for (const char* order_by : {"created_at", "progress", "file_size", "file_name"}) {
        for (const char* order_dir : {"ASC", "DESC"}) {
          for (std::uint64_t per_page : {7u, 50u}) {
            auto json = nlohmann::json::parse(filter);
            if (!target.empty()) json["target_id"] = target;
            json["order_by"] = order_by;
            json["order_dir"] = order_dir;
            json["per_page"] = per_page;
            auto params = up::UploadsQueryParams::from_json(json);
            ASSERT_TRUE(params.has_value()) << json.dump();
            const WhereClause clause = up::build_where_clause(*params);
            const auto total = c->query_scalar<std::int64_t>(
                "SELECT COUNT(*) " + std::string(kReferenceJoined) + clause.text, clause.params);
            ASSERT_TRUE(total.has_value());
            // Goes past the end on purpose. With 20 rows and 7 per page this is 20 / 7 + 2 = 4
            // pages: 7, 7, 6 and an empty one. With no rows at all it still asks for two empty
            // pages, whose total must be right as well.
            const std::int64_t pages = *total / static_cast<std::int64_t>(per_page) + 2;
            for (std::int64_t page = 1; page <= pages; ++page) {
              params->page = static_cast<std::uint64_t>(page);
              auto got = up::query_uploads_page(*params);
              ASSERT_TRUE(got.has_value()) << got.error().message() << " " << json.dump();
              EXPECT_EQ(got->total, *total) << json.dump();
              Texts ids;
              for (const auto& item : got->items) ids.push_back(item.id);
              // The values follow the order of the marks in the statement: filter, limit, offset.
              // Page 3 of 7 rows skips (3 - 1) * 7 = 14.
              Params values = clause.params;
              values.emplace_back(static_cast<std::int64_t>(per_page));
              values.emplace_back((page - 1) * static_cast<std::int64_t>(per_page));
              // An ASSERT, unlike the total above: once one page is wrong the test stops instead
              // of repeating the same mistake for thousands of pages.
              ASSERT_EQ(ids, rows(*c, reference_page(*params, clause), values))
                  << json.dump() << " page " << page;
            }
          }
        }
      }
    }
  }
}

// The shape's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores, as gtest demands. SetUp puts the same name into that of the database.
INSTANTIATE_TEST_SUITE_P(Databases, ListStatementsTest,
                         ::testing::ValuesIn(test::queue_lists_shapes()),
                         [](const auto& info) { return info.param.name; });

TEST(StatementPlans, StatisticsListsAndDefaultPagesReadIndexesAlone) {
  auto db = test::UserDb::open("statement-plans", test::one_connection());
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    // The handle lives in its own block, so it is gone before the measured calls need a connection
    // from a database opened with test::one_connection().
    auto c = db->conn();
    test::seed_queue_lists(*c, test::queue_lists_shapes()[2]);
  }
  // Collects the statements that run inside the lambda, each with its plan. An ASSERT in there
  // leaves the lambda only, not the test.
  const auto plans = test::plans_of(db->pool(), [] {
    EXPECT_TRUE(get_monitor_stats("t0").has_value());
    EXPECT_TRUE(get_all_monitor_stats().has_value());
    EXPECT_TRUE(get_targets_stats({"t0", "t1"}).has_value());
    EXPECT_TRUE(get_all_monitorings().has_value());
    for (const char* filter : {R"({})", R"({"target_id":"t0"})", R"({"status":"done"})",
                               R"({"target_id":"t0","status":"failed,cancelled"})"}) {
      auto params = up::UploadsQueryParams::parse(filter);
      ASSERT_TRUE(params.has_value());
      EXPECT_TRUE(up::get_uploads_stats(*params).has_value());
      // Pages 1 and 3 of five rows cover a start at the first row and one after 10 skipped rows.
      for (std::uint64_t page : {1u, 3u}) {
        params->page = page;
        params->per_page = 5;
        for (const char* dir : {"ASC", "DESC"}) {
          params->order_dir = dir;
          EXPECT_TRUE(up::query_uploads_page(*params).has_value());
        }
      }
    }
  });
  // Keeps the next check from passing on an empty or nearly empty list of plans.
  ASSERT_GT(plans.size(), 10u);
  test::expect_indexes_alone(plans);
}

// The name and size orders walk their index (no sort) for a group that is most of the uploads,
// and sort a small group read by its status: one page here takes the few preparing uploads and
// then the start of the next group.
TEST(StatementPlans, NameAndSizePagesWalkTheirIndexForALargeGroup) {
  auto db = test::UserDb::open("statement-plans-walk", test::one_connection());
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    auto c = db->conn();
    // The expected plans depend on how this shape spreads its uploads over the statuses. It is
    // picked by position, so reordering the shapes would change what is tested here.
    test::seed_queue_lists(*c, test::queue_lists_shapes()[1]);
  }
  for (const auto& [order_by, index] : {std::pair{"file_name", "idx_uploads_page_name"},
                                        std::pair{"file_size", "idx_uploads_page_size"}}) {
    for (const char* dir : {"ASC", "DESC"}) {
      const auto plans = test::plans_of(db->pool(), [&] {
        up::UploadsQueryParams params;
        params.order_by = order_by;
        params.order_dir = dir;
        params.per_page = 5;
        EXPECT_TRUE(up::query_uploads_page(params).has_value());
      });
      int walked = 0;
      int sorted = 0;
      for (const auto& statement : plans) {
        // Only the statements that fetch the rows of a page carry this name; others that run along
        // with them, such as counts, are passed over.
        if (statement.sql.find("page_row") == std::string::npos) continue;
        // This is SQLite's wording for sorting a whole result. When only the ties of an ordered
        // walk are sorted, the plan names a part of the ORDER BY instead and does not match.
        const bool sorts = statement.plan.find("TEMP B-TREE FOR ORDER BY") != std::string::npos;
        if (statement.plan.find(index) != std::string::npos) {
          EXPECT_FALSE(sorts) << statement.plan;
          ++walked;
        } else if (sorts) {
          EXPECT_NE(statement.plan.find("idx_uploads_status"), std::string::npos) << statement.plan;
          ++sorted;
        }
      }
      // Exactly one of each: the small preparing group is read by status and sorted, then the next
      // group fills the rest of the page from the index. Two walks or two sorts would mean that a
      // group was read the wrong way.
      EXPECT_EQ(walked, 1) << order_by << " " << dir;
      EXPECT_EQ(sorted, 1) << order_by << " " << dir;
    }
  }
}

// After a run most uploads are done: a deep page of them in the name, size or progress order
// walks the finished uploads' own index, which holds the target and size it filters on, and
// sorts no more than ties of one name or size.
TEST(StatementPlans, FinishedUploadsPagesWalkTheirOwnIndex) {
  auto db = test::UserDb::open("statement-plans-done", test::one_connection());
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    auto c = db->conn();
    test::seed_queue_lists(*c, test::queue_lists_shapes()[4]);
  }
  // Ties go newest first in both directions, so the progress order cannot be turned round by
  // reading one index backwards: that would turn the ties round too. Each direction of progress
  // therefore expects an index of its own.
  const struct {
    const char* order_by;
    const char* dir;
    const char* index;
  } cases[] = {
      {"file_name", "ASC", "idx_uploads_done_name"},
      {"file_size", "DESC", "idx_uploads_done_size"},
      {"progress", "ASC", "idx_uploads_done_progress_newest"},
      {"progress", "DESC", "idx_uploads_done_progress"},
  };
  for (const auto& c : cases) {
    // The target filter must not lead the page away from the finished uploads' index, so the same
    // one is expected with and without it.
    for (const char* filter : {R"({"status":"done"})", R"({"status":"done","target_id":"t1"})"}) {
      const auto plans = test::plans_of(db->pool(), [&] {
        auto params = up::UploadsQueryParams::parse(filter);
        ASSERT_TRUE(params.has_value());
        params->order_by = c.order_by;
        params->order_dir = c.dir;
        params->per_page = 5;
        // Deep, but within what a walk of the finished uploads of both targets reads sooner.
        params->page = params->target_id ? 2 : 4;
        EXPECT_TRUE(up::query_uploads_page(*params).has_value());
      });
      int walked = 0;
      for (const auto& statement : plans) {
        if (statement.sql.find("page_row") == std::string::npos) continue;
        EXPECT_NE(statement.plan.find(c.index), std::string::npos) << statement.plan;
        // Looks for a sort of the whole result only, so sorting the ties of one name or size is
        // still allowed.
        EXPECT_EQ(statement.plan.find("TEMP B-TREE FOR ORDER BY"), std::string::npos)
            << statement.plan;
        ++walked;
      }
      // One status means one group, so a single statement has to fetch the page. The count also
      // fails the test when no page statement was seen, in which case the checks in the loop would
      // not have run.
      EXPECT_EQ(walked, 1) << c.order_by << " " << c.dir << " " << filter;
    }
  }
}

}  // namespace
}  // namespace tovrel::database::repositories
