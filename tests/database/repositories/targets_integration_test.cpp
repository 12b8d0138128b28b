/*
 * Tests how targets are created, renamed, read back and tied to a collection, with the log output
 * captured alongside. Rows are written by ensure_target_exists, which inserts or updates and
 * repeats the attempt while the database is locked. The retry tests pass in their own sleep and
 * fault hooks, so locking is simulated and no time is spent waiting. Reads answer on two levels:
 * an error when the query fails, and an empty optional when the row or value is not there.
 */
#include "database/repositories/targets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/user_db.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

using std::chrono::milliseconds;

struct TargetsRepoTest : test::UserDbTest {
  // A member, so that capturing covers the whole test body, including the calls that set up its
  // rows.
  test::LogCapture logs;

  // Packs a row into one string, such as album|A|a|col|0. COALESCE is needed because joining a
  // NULL with || would make the whole string NULL. The last part is 1 while the target is not
  // deleted. A failed read, also for an unknown id, gives a text starting with "missing", which
  // the retry test relies on.
  std::string row(const std::string& id) {
    auto conn = db->conn();
    auto v = conn->query_scalar<std::string>(
        "SELECT type || '|' || name || '|' || COALESCE(slug, '-') || '|' || "
        "COALESCE(collection_id, '-') || '|' || (deleted_at IS NULL) FROM targets WHERE id = ?1",
        {id});
    return v ? *v : "missing: " + v.error().text();
  }
};

TEST_F(TargetsRepoTest, NewTargetsAreInsertedAsGiven) {
  ASSERT_TRUE(
      ensure_target_exists("1", "album", "Casamento", std::string("casamento")).has_value());
  ASSERT_TRUE(ensure_target_exists("2", "evento", "Corrida", std::nullopt).has_value());
  EXPECT_EQ(row("1"), "album|Casamento|casamento|-|1");
  EXPECT_EQ(row("2"), "evento|Corrida|-|-|1");

  auto info = get_target_info("1");
  ASSERT_TRUE(info.has_value() && info->has_value());
  // The first star opens the result and the second the optional, so both have to be checked before
  // this line.
  nlohmann::ordered_json j = **info;
  EXPECT_EQ(j.dump(), R"({"id":"1","type":"album","name":"Casamento","slug":"casamento"})");
  auto no_slug = get_target_info("2");
  ASSERT_TRUE(no_slug.has_value() && no_slug->has_value());
  EXPECT_EQ(nlohmann::ordered_json(**no_slug).dump(),
            R"({"id":"2","type":"evento","name":"Corrida","slug":null})");
}

TEST_F(TargetsRepoTest, PlaceholderNamesNeverReplaceGivenNames) {
  struct Case {
    std::string stored;
    std::string offered;
    std::string kept;
  };
  // A placeholder gives way to any name offered here, even to another placeholder, as in "Sem
  // título" followed by "Evento Novo". A given name gives way only to another given name.
  const std::vector<Case> cases = {
      {"Casamento Ana", "Álbum Novo", "Casamento Ana"},
      {"Casamento Ana", "Sem título", "Casamento Ana"},
      {"Casamento Ana", "Evento Novo", "Casamento Ana"},
      {"Álbum Novo", "Casamento Ana", "Casamento Ana"},
      {"Sem título", "Evento Novo", "Evento Novo"},
      {"Casamento Ana", "Casamento Bia", "Casamento Bia"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case, so that the first call inserts and the second meets that row and no
    // other.
    const std::string id = "t" + std::to_string(n++);
    ASSERT_TRUE(ensure_target_exists(id, "album", c.stored, std::nullopt).has_value());
    ASSERT_TRUE(ensure_target_exists(id, "album", c.offered, std::nullopt).has_value());
    auto name = get_target_name(id);
    ASSERT_TRUE(name.has_value() && name->has_value());
    EXPECT_EQ(**name, c.kept) << c.stored << " <- " << c.offered;
  }
}

TEST_F(TargetsRepoTest, UpsertKeepsTypeSlugCollectionAndDeletion) {
  ASSERT_TRUE(ensure_target_exists("1", "album", "A", std::string("a")).has_value());
  {
    // The block hands the connection back before the next repository call needs one.
    auto conn = db->conn();
    ASSERT_TRUE(
        conn->execute("UPDATE targets SET collection_id = 'col', deleted_at = "
                      "CURRENT_TIMESTAMP WHERE id = '1'"));
  }
  // The row exists, so only the name changes: the type stays album although evento is offered, an
  // absent slug leaves "a" in place, and the final 0 shows that the target is still deleted.
  ASSERT_TRUE(ensure_target_exists("1", "evento", "B", std::nullopt).has_value());
  EXPECT_EQ(row("1"), "album|B|a|col|0");
  // A slug that is given does replace the stored one.
  ASSERT_TRUE(ensure_target_exists("1", "evento", "C", std::string("c")).has_value());
  EXPECT_EQ(row("1"), "album|C|c|col|0");

  // Soft-deleted targets are still read.
  auto info = get_target_info("1");
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->name, "C");
  auto collection = get_target_collection_id("1");
  ASSERT_TRUE(collection.has_value());
  EXPECT_EQ(*collection, "col");
}

TEST_F(TargetsRepoTest, ReadsOfUnknownIdsAndMissingCollectionsAreAbsent) {
  ASSERT_TRUE(ensure_target_exists("1", "album", "A", std::nullopt).has_value());
  // The row is there but its collection is NULL. That gives the same empty optional as the unknown
  // id below, so a caller cannot tell the two apart from this function alone.
  auto collection = get_target_collection_id("1");
  ASSERT_TRUE(collection.has_value()) << collection.error();
  EXPECT_FALSE(collection->has_value());
  auto none = get_target_collection_id("nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto info = get_target_info("nope");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_value());
  auto name = get_target_name("nope");
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->has_value());
}

TEST_F(TargetsRepoTest, CollectionIdIsSetAndAMissingRowChangesNothing) {
  ASSERT_TRUE(ensure_target_exists("1", "album", "A", std::nullopt).has_value());
  // An old stamp makes the change visible even when both writes fall within the same second.
  ASSERT_TRUE(
      db->conn()->execute("UPDATE targets SET updated_at = '2000-01-01 00:00:00'").has_value());
  ASSERT_TRUE(set_target_collection_id("1", "col-7").has_value());
  EXPECT_EQ(get_target_collection_id("1").value(), std::optional<std::string>("col-7"));
  auto stamp =
      db->conn()->query_scalar<std::string>("SELECT updated_at FROM targets WHERE id = '1'");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_NE(*stamp, "2000-01-01 00:00:00");
  EXPECT_FALSE(logs->matching("collection_id definido com sucesso").empty());

  // An update that meets no row is still a success, and the read after it shows that no target was
  // created.
  ASSERT_TRUE(set_target_collection_id("nope", "col-8").has_value());
  EXPECT_EQ(get_target_collection_id("nope").value(), std::nullopt);

  // Without the table the statement itself fails, which is the way to reach the error text and the
  // log entry.
  ASSERT_TRUE(db->conn()->execute_batch("DROP TABLE targets").has_value());
  auto failed = set_target_collection_id("1", "col-9");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Erro ao definir collection_id do target: "))
      << failed.error();
  EXPECT_FALSE(logs->matching("[Database] - deu erro ao definir collection_id do target").empty());
}

TEST_F(TargetsRepoTest, AnUnknownTypeFailsAtOnce) {
  int attempts = 0;
  EnsureTargetRetry retry;
  // Reaching a wait at all fails the test.
  retry.sleep = [](milliseconds) { ADD_FAILURE() << "no wait expected"; };
  // The hook is called once per attempt, so counting its calls counts the attempts. Returning
  // nothing lets the real statement run.
  retry.fault = [&](int) {
    ++attempts;
    return std::nullopt;
  };
  // The accepted type is "evento"; "event" breaks the table's CHECK constraint, and repeating the
  // attempt could not change that.
  auto done = ensure_target_exists("1", "event", "A", std::nullopt, retry);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(done.error().starts_with("Erro ao criar/atualizar target: CHECK constraint failed"))
      << done.error();
  EXPECT_EQ(logs->matching("deu erro ao criar/atualizar target").size(), 1u);
}

TEST_F(TargetsRepoTest, LockedDatabaseIsRetriedWithDoublingWaits) {
  struct Case {
    int locked_attempts;  // attempts 1..n fail as locked
    std::string lock_text;
    std::vector<milliseconds> waits;
    bool succeeds;
  };
  // The waits start at 50 ms and double, with one between two attempts. Five locked attempts
  // therefore give four waits, up to 400 ms, and then the call gives up. A text that says busy is
  // retried just like one that says locked.
  const std::vector<Case> cases = {
      {0, "database is locked", {}, true},
      {2, "database is locked", {milliseconds(50), milliseconds(100)}, true},
      {1, "database table is busy", {milliseconds(50)}, true},
      {5,
       "database is locked",
       {milliseconds(50), milliseconds(100), milliseconds(200), milliseconds(400)},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The capture lives as long as the test, so it is emptied to keep each count to one case.
    logs->clear();
    std::vector<milliseconds> waits;
    EnsureTargetRetry retry;
    // Notes the wait instead of sleeping, which keeps the test fast and the durations exact.
    retry.sleep = [&](milliseconds d) { waits.push_back(d); };
    // Attempts count from 1: with locked_attempts at 2, the first two fail and the third reaches
    // the database.
    retry.fault = [&](int attempt) -> std::optional<std::string> {
      if (attempt <= c.locked_attempts) return c.lock_text;
      return std::nullopt;
    };
    const std::string id = "t" + std::to_string(n++);
    auto done = ensure_target_exists(id, "album", "A", std::nullopt, retry);
    EXPECT_EQ(waits, c.waits) << c.locked_attempts;
    EXPECT_EQ(logs->matching("Database locked, retrying").size(), c.waits.size());
    if (c.succeeds) {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(row(id), "album|A|-|-|1");
      const auto success = logs->matching("bem-sucedido após");
      // A success is logged only when it took more than one attempt, and the message gives the
      // number of the attempt that worked: 3 after two locked ones.
      if (c.locked_attempts == 0) {
        EXPECT_TRUE(success.empty());
      } else {
        ASSERT_EQ(success.size(), 1u);
        EXPECT_EQ(
            success[0].message,
            fmt::format("[targets] ⚠️ ensure_target_exists bem-sucedido após {} tentativa(s)",
                        c.locked_attempts + 1));
      }
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), "Erro ao criar/atualizar target: database is locked");
      const auto gave_up = logs->matching("falha transitória ao criar/atualizar target");
      ASSERT_EQ(gave_up.size(), 1u);
      // Running out of retries on a lock is logged as a warning, while the disk error in the next
      // test is logged as an error.
      EXPECT_EQ(gave_up[0].level, telemetry::Level::Warn);
      EXPECT_EQ(row(id).substr(0, 7), "missing");
    }
  }
  // Clearing happens at the start of a case, so the entries of the last one, with id t3, are still
  // here.
  ASSERT_FALSE(logs->matching("Retry 4/5 em 400ms").empty());
  EXPECT_EQ(logs->matching("Retry 4/5 em 400ms")[0].message,
            "[targets] ⚠️ Database locked ao criar target t3 - Retry 4/5 em 400ms...");
}

TEST_F(TargetsRepoTest, OtherFailuresAreNotRetried) {
  std::vector<milliseconds> waits;
  EnsureTargetRetry retry;
  retry.sleep = [&](milliseconds d) { waits.push_back(d); };
  // A failure that does not speak of a lock ends the call on the first attempt, with its text
  // passed on behind the usual prefix.
  retry.fault = [](int) -> std::optional<std::string> { return "disk I/O error"; };
  auto done = ensure_target_exists("1", "album", "A", std::nullopt, retry);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Erro ao criar/atualizar target: disk I/O error");
  EXPECT_TRUE(waits.empty());
  const auto gave_up = logs->matching("deu erro ao criar/atualizar target");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].level, telemetry::Level::Error);
}

}  // namespace
}  // namespace tovrel::database::repositories
