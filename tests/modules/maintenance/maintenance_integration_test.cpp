/*
 * Runs the maintenance cycle and its single steps against a real user database, then checks the
 * surviving rows and the exact log lines. The fixture opens the database and attaches a capture
 * layer to the telemetry, so a test seeds rows through SQL, runs the cycle and compares counts and
 * messages. The database size that decides between row caps, purge and VACUUM is injected through
 * the options, which lets a tiny file pass for one of 800 MB. The last tests take away the pool, a
 * table or the right to checkpoint, and expect the cycle to report the failed step and still
 * succeed.
 */
#include "modules/maintenance/maintenance.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "support/telemetry/layers.hpp"
#include "support/user_db.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::maintenance {
namespace {

using Strings = std::vector<std::string>;

constexpr std::uint64_t MiB = 1024 * 1024;

// Layer and filter are process-wide, so TearDown undoes both, and does so before the base class
// closes the database.
struct MaintenanceTest : test::UserDbTest {
  std::shared_ptr<telemetry::CaptureLayer> capture = std::make_shared<telemetry::CaptureLayer>();
  std::uint64_t layer = 0;

  void SetUp() override {
    test::UserDbTest::SetUp();
    // Lets every level through, because one test also compares the Debug lines.
    telemetry::set_filter([](telemetry::Level, std::string_view) { return true; });
    layer = telemetry::add_layer(capture);
  }
  void TearDown() override {
    telemetry::remove_layer(layer);
    telemetry::set_filter(nullptr);
    test::UserDbTest::TearDown();
  }

  // A failing batch marks the test as failed but returns only from this helper, so the caller
  // carries on with whatever rows there are.
  void sql(std::string_view batch) {
    auto c = db->conn();
    auto r = c->execute_batch(batch);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // Returns -1 when the query fails, a value no row count can equal, so the caller's comparison
  // fails as well.
  std::int64_t count(std::string_view query) {
    auto c = db->conn();
    auto n = c->query_scalar<std::int64_t>(query);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
    return n ? *n : -1;
  }

  // `n` rows in each log table, one `age` apart, the newest one `age` less an hour old; every
  // third one an error.
  void fill_logs(int n, std::string_view age = "seconds") {
    // Row i is i ages old, less one hour. With days, row 30 is therefore an hour short of 30 days
    // and row 31 is past that bound. Every row of system_logs holds the word 'sistema' plus its
    // own 'palavra' number, which lets a test search the full-text index for one row or for all.
    sql(fmt::format(R"sql(
      WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < {0})
      INSERT INTO logs (id, event_type, level, message, created_at)
        SELECT 'l' || i, 'upload.completed', CASE WHEN i % 3 = 0 THEN 'error' ELSE 'info' END, 'mensagem ' || i,
               datetime('now', '-' || i || ' {1}', '+1 hours') FROM seq;
      WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < {0})
      INSERT INTO system_logs (id, level, message, timestamp)
        SELECT 's' || i, CASE WHEN i % 3 = 0 THEN 3 ELSE 2 END, 'sistema palavra' || i,
               datetime('now', '-' || i || ' {1}', '+1 hours') FROM seq;
    )sql",
                    n, age));
  }

  // Keeps the order of logging and only the maintenance target, so a comparison with a full list
  // also catches extra, missing or swapped lines.
  Strings messages(telemetry::Level at_least = telemetry::Level::Info) {
    Strings out;
    for (const auto& e : capture->events()) {
      if (e.target == "app::modules::maintenance" && e.level >= at_least) out.push_back(e.message);
    }
    return out;
  }

  // Replaces the file measurement with a fixed size; the other options keep their defaults.
  MaintenanceOptions sized(std::uint64_t bytes) {
    MaintenanceOptions o;
    o.size_source = [bytes](const std::filesystem::path&) {
      return std::optional<std::uint64_t>(bytes);
    };
    return o;
  }
};

TEST_F(MaintenanceTest, SmallDatabaseOnlyDropsOldRows) {
  // Of 40 rows a day apart, rows 31 to 40 are past the bound, which leaves 30 in each table.
  fill_logs(40, "days");
  sql(R"sql(
    INSERT INTO sentry_event_dedupe (dedupe_key, user_id, source, signature, last_seen_at)
      VALUES ('old', 'u', 's', 'x', datetime('now', '-31 days')), ('new', 'u', 's', 'y', datetime('now', '-29 days'));
  )sql");
  // 500 MB is 524288000 bytes, so this size lies 10814 bytes below the threshold: close enough to
  // show 499.99 and still skip the VACUUM.
  ASSERT_TRUE(run_maintenance_with_mode(MaintenanceMode::Startup, sized(524277186)));  // 499.99 MB
  // Rows younger than 30 days stay, however close to the bound.
  EXPECT_EQ(count("SELECT count(*) FROM logs"), 30);
  EXPECT_EQ(count("SELECT count(*) FROM system_logs"), 30);
  EXPECT_EQ(count("SELECT count(*) FROM sentry_event_dedupe"), 1);
  EXPECT_EQ(
      messages(),
      (Strings{"[Maintenance] Iniciando ciclo de manutenção do banco",
               "[Maintenance] Tamanho atual do banco", "[Maintenance] logs antigos removidos",
               "[Maintenance] system_logs antigos removidos",
               "[Maintenance] dedupe Sentry antigo removido", "[Maintenance] Ciclo concluído"}));
  auto skipped = capture->matching("[Maintenance] VACUUM pulado");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(telemetry::value_text(skipped[0].find("size_mb")->value), "499.99");
  EXPECT_EQ(telemetry::value_text(skipped[0].find("threshold_mb")->value), "500");
  EXPECT_EQ(telemetry::value_text(skipped[0].find("mode")->value), "Startup");
  EXPECT_EQ(telemetry::value_text(skipped[0].find("active_uploads")->value), "0");
  auto deleted = capture->matching("[Maintenance] logs antigos removidos");
  // 40 seeded rows less the 30 that stay.
  EXPECT_EQ(telemetry::value_text(deleted[0].find("deleted")->value), "10");
}

TEST_F(MaintenanceTest, SizeThresholdsDecideCapsPurgeAndVacuum) {
  // One injected size with the rows and log lines it must leave. The lines show which steps ran:
  // the caps and the VACUUM at both sizes, the purge of non-critical rows only at 800 MB.
  struct Case {
    std::string name;
    std::uint64_t bytes;
    std::int64_t logs_left;
    std::int64_t system_logs_left;
    Strings lines;
  };
  const std::vector<Case> cases = {
      {"500 MB",
       500 * MiB,
       10000,
       10000,
       {"[Maintenance] Iniciando ciclo de manutenção do banco",
        "[Maintenance] Tamanho atual do banco",
        "[Maintenance] Banco grande — limitando volume de linhas",
        "[Maintenance] logs limitados por volume", "[Maintenance] system_logs limitados",
        "[Maintenance] VACUUM concluído", "[Maintenance] Ciclo concluído"}},
      {"800 MB",
       800 * MiB,
       3333,
       3333,
       {"[Maintenance] Iniciando ciclo de manutenção do banco",
        "[Maintenance] Tamanho atual do banco",
        "[Maintenance] Banco grande — limitando volume de linhas",
        "[Maintenance] logs limitados por volume", "[Maintenance] system_logs limitados",
        "[Maintenance] Banco muito grande — removendo logs não-críticos",
        "[Maintenance] logs não-críticos removidos",
        "[Maintenance] system_logs não-críticos removidos", "[Maintenance] VACUUM concluído",
        "[Maintenance] Ciclo concluído"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM logs; DELETE FROM system_logs;");
    // Seconds apart, all 10005 rows are younger than 30 days, so none goes for its age. The cap
    // drops rows 10001 to 10005 and leaves 10000. The purge at 800 MB then keeps only the errors,
    // every third row from 3 to 9999, which makes 3333.
    fill_logs(10005);
    capture->clear();
    ASSERT_TRUE(run_maintenance_with_mode(MaintenanceMode::Startup, sized(c.bytes)));
    EXPECT_EQ(count("SELECT count(*) FROM logs"), c.logs_left);
    EXPECT_EQ(count("SELECT count(*) FROM system_logs"), c.system_logs_left);
    // The oldest rows went first.
    EXPECT_EQ(count("SELECT count(*) FROM logs WHERE id IN ('l10001', 'l10002', 'l10003')"), 0);
    EXPECT_EQ(messages(), c.lines);
    // The full-text index still points at the surviving rows.
    EXPECT_EQ(
        count("SELECT count(*) FROM system_logs_fts WHERE system_logs_fts MATCH 'palavra9999'"), 1);
    // Row 10002 is an error, so the purge would have spared it; its absence from the index comes
    // from the cap. Row 9999, also an error, is present at both sizes.
    EXPECT_EQ(
        count("SELECT count(*) FROM system_logs_fts WHERE system_logs_fts MATCH 'palavra10002'"),
        0);
    // Joining on rowid counts only index entries that still have their row, so a shifted or lost
    // rowid would lower the number.
    EXPECT_EQ(
        count("SELECT count(*) FROM system_logs_fts f JOIN system_logs s ON s.rowid = f.rowid "
              "WHERE system_logs_fts MATCH 'sistema'"),
        c.system_logs_left);
  }
}

TEST_F(MaintenanceTest, RuntimeModeLeavesVacuumWhileUploadsRun) {
  sql(R"sql(
    INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'A');
    INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) VALUES ('u', 't', 'a', '/a', 1, 'uploading');
  )sql");
  // 600 MB is above the VACUUM threshold, so the size gives no reason to skip; the one row in
  // 'uploading' does.
  ASSERT_TRUE(run_maintenance_with_mode(MaintenanceMode::Runtime, sized(600 * MiB)));
  auto skipped = capture->matching("[Maintenance] VACUUM pulado");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(telemetry::value_text(skipped[0].find("active_uploads")->value), "1");
  EXPECT_EQ(telemetry::value_text(skipped[0].find("mode")->value), "Runtime");
}

TEST_F(MaintenanceTest, RetentionDaysAreBoundAsGiven) {
  sql(R"sql(
    INSERT INTO logs (id, event_type, level, message, created_at) VALUES
      ('a', 'e', 'info', 'm', datetime('now', '-1 minutes')), ('b', 'e', 'info', 'm', datetime('now', '-3 days'));
    INSERT INTO system_logs (id, level, message, timestamp) VALUES
      ('a', 2, 'm', datetime('now', '-1 minutes')), ('b', 2, 'm', datetime('now', '-3 days'));
  )sql");
  EXPECT_EQ(cleanup_old_logs(-2), 0u);  // "--2 days" is no modifier: nothing matches
  EXPECT_EQ(cleanup_old_system_logs(db->pool(), -2), 0u);
  // Two days removes the row from three days ago and keeps the one a minute old.
  EXPECT_EQ(cleanup_old_logs(2), 1u);
  EXPECT_EQ(cleanup_old_system_logs(db->pool(), 2), 1u);
  // Zero days puts the bound at the present moment, so the row that is a minute old goes too.
  EXPECT_EQ(cleanup_old_logs(0), 1u);
  EXPECT_EQ(cleanup_old_system_logs(db->pool(), 0), 1u);
}

TEST_F(MaintenanceTest, MetricsMeasureTheMainFile) {
  auto m = collect_database_metrics();
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->size_bytes, std::filesystem::file_size(db->file()));
  // Pairs of bytes and megabytes rounded to two decimals. MiB + MiB / 100 is about 1.00999 and
  // gives 1.01, while MiB / 8 is exactly 0.125 and gives 0.13, so a half rounds up.
  const std::vector<std::pair<std::uint64_t, double>> rounding = {{0, 0.0},
                                                                  {MiB, 1.0},
                                                                  {524277186, 499.99},
                                                                  {500 * MiB, 500.0},
                                                                  {MiB + MiB / 100, 1.01},
                                                                  {MiB / 3, 0.33},
                                                                  {MiB / 8, 0.13}};
  for (const auto& [bytes, mb] : rounding) {
    auto r = collect_database_metrics(
        [bytes](const std::filesystem::path&) { return std::optional(bytes); });
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->size_mb, mb) << bytes;
  }
  // A size that can't be read counts as 0 bytes and is no error; only a missing pool makes the
  // call fail, as the next test shows.
  auto unreadable = collect_database_metrics(
      [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); });
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(unreadable->size_bytes, 0u);
}

TEST_F(MaintenanceTest, WithoutAPoolTheCycleStillSucceeds) {
  // Closes the database before the cycle runs, so each step has to cope without a connection.
  db.reset();
  auto m = collect_database_metrics();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "Database não inicializado. Faça login primeiro.");
  ASSERT_TRUE(run_maintenance_with_mode(MaintenanceMode::Startup));
  // Reads from Debug upwards, so quieter lines are compared too. The size line still follows the
  // failed measurement, and the cycle reaches its last line.
  EXPECT_EQ(
      messages(telemetry::Level::Debug),
      (Strings{"[Maintenance] Iniciando ciclo de manutenção do banco",
               "[Maintenance] Não foi possível medir tamanho do banco",
               "[Maintenance] Tamanho atual do banco", "[Maintenance] Erro ao limpar logs antigos",
               "[Maintenance] Pool indisponível; VACUUM pulado", "[Maintenance] Ciclo concluído"}));
}

TEST_F(MaintenanceTest, FailedStepsAreLoggedAndTheCycleGoesOn) {
  // Makes one step fail with an SQL error while the tables of the other steps stay intact.
  sql("DROP TABLE sentry_event_dedupe;");
  fill_logs(40, "days");
  ASSERT_TRUE(run_maintenance_with_mode(MaintenanceMode::Startup, sized(MiB)));
  auto warned = capture->matching("[Maintenance] Erro ao podar dedupe Sentry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(telemetry::value_text(warned[0].find("error")->value),
            "Erro ao podar sentry_event_dedupe: no such table: sentry_event_dedupe");
  // The log cleanup did its work as usual: 30 of the 40 rows remain.
  EXPECT_EQ(count("SELECT count(*) FROM logs"), 30);
  EXPECT_FALSE(capture->matching("[Maintenance] Ciclo concluído").empty());
}

// Refuses every WAL checkpoint on a connection, as a checkpoint that fails would.
int deny_checkpoint(void*, int action, const char* name, const char*, const char*, const char*) {
  const bool checkpoint =
      action == SQLITE_PRAGMA && name != nullptr && std::string_view(name) == "wal_checkpoint";
  // SQLITE_DENY makes SQLite refuse to prepare the statement with "not authorized", the text that
  // the test below expects in the log.
  return checkpoint ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(MaintenanceTest, AFailedCheckpointSkipsVacuum) {
  // Free pages that a VACUUM would give back.
  sql(R"sql(
    CREATE TABLE pad (b BLOB);
    WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 200)
      INSERT INTO pad SELECT randomblob(4096) FROM seq;
    DELETE FROM pad;
  )sql");
  const auto free_pages = count("PRAGMA freelist_count");
  // Without free pages at the start, the equal count at the end would prove nothing.
  ASSERT_GT(free_pages, 0);
  {
    auto c = db->conn();  // the pool's only connection: every step gets it back
    sqlite3_set_authorizer(c->raw(), deny_checkpoint, nullptr);
  }
  // 500 MB reaches the threshold, so the cycle does attempt the VACUUM and gets as far as the
  // checkpoint before it.
  ASSERT_TRUE(run_maintenance_with_mode(MaintenanceMode::Startup, sized(500 * MiB)));
  auto warned = capture->matching("[Maintenance] Erro ao executar VACUUM");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(telemetry::value_text(warned[0].find("error")->value),
            "Erro no WAL checkpoint: not authorized");
  EXPECT_TRUE(capture->matching("[Maintenance] VACUUM concluído").empty());
  // A VACUUM rebuilds the file without free pages, so an unchanged count shows that none ran.
  EXPECT_EQ(count("PRAGMA freelist_count"), free_pages);
}

}  // namespace
}  // namespace tovrel::modules::maintenance
