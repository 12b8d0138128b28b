/*
 * Runs process_preparing_uploads against a fake API and a temporary user database, without the
 * actor around it. Tests seed uploads in status 'preparing', call run_once, then compare the rows,
 * the requests received by the fake and the captured logs. A run takes up one target, creates the
 * remote folders its groups need, and releases the rows to 'pending' with their folder ids. Other
 * tests follow the ways a group can miss that: attempts used up, a target gone from the API, or
 * rows cancelled meanwhile.
 */
#include "actors/monitoring/folder_actor/preparing.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "database/repositories/folder_batch.hpp"
#include "database/repositories/targets.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/token.hpp"
#include "support/user_db.hpp"

namespace tovrel::actors::monitoring::folder_actor {
namespace {

using namespace std::chrono_literals;
using fake::MediaKind;
using Strings = std::vector<std::string>;
namespace repo = database::repositories;

// Counts the placeholders of every release to 'pending' run on one connection.
int trace_releases(unsigned, void* out, void* stmt, void* text) {
  // A trigger's start is traced too, with a comment naming it for its text.
  if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
  // sqlite3_sql returns the statement as it was prepared, with its question marks in place of the
  // bound values, which is what makes them countable.
  const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  // The match includes the line break and the indentation, so reformatting that statement leaves
  // the list of slices empty.
  if (sql.starts_with("UPDATE uploads\n       SET status = 'pending'")) {
    // One placeholder is not a row id: 101 question marks mean a slice of 100 rows.
    static_cast<std::vector<long>*>(out)->push_back(std::count(sql.begin(), sql.end(), '?') - 1);
  }
  return 0;
}

class PreparingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database::PoolSettings one;
    one.max_connections = 1;  // every statement on the connection the trace watches
    auto opened = test::UserDb::open("preparing", one);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_.emplace(std::move(*opened));
    album_ = fake_->add_target({.title = "Casamento"});
    // The album is stored locally under the id the fake gave it, so that uploads and API requests
    // speak of the same target.
    ASSERT_TRUE(repo::ensure_target_exists(album_.id, "album", "Casamento", {}).has_value());
  }
  void TearDown() override {
    // The trace writes to a vector local to the test body, which is gone by now, so it is taken
    // off before the database closes.
    if (traced_) sqlite3_trace_v2(db_->conn()->raw(), 0, nullptr, nullptr);
    db_.reset();
  }

  void exec(std::string_view sql, const database::Params& params = {}) {
    auto r = db_->conn()->execute(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // Ids are the prefix plus an index, as in "a0" and "a1", so calls within one test need different
  // prefixes. Tests that sort by id depend on these names. A subfolder of nullopt is stored as
  // NULL and means the root.
  void add(const std::string& target, int n, std::optional<std::string> subfolder,
           const std::string& media, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      exec(
          "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, "
          "subfolder, media_type) VALUES (?1, ?2, ?3, ?4, 1, 'preparing', ?5, ?6)",
          {prefix + std::to_string(i), target, prefix + std::to_string(i) + ".x",
           "/r/" + prefix + std::to_string(i), subfolder, media});
    }
  }
  Strings rows(std::string_view sql) { return db_->texts(sql); }
  std::string one(std::string_view sql) {
    auto r = rows(sql);
    // Anything but exactly one row gives "?", which fails the caller's comparison instead of
    // reading past the end.
    return r.size() == 1 ? r[0] : "?";
  }
  std::vector<fake::RecordedRequest> posts() {
    return fake_->requests_matching("POST /api/albuns/" + album_.id + "/*/pastas*");
  }
  // The replaced sleep returns at once, so waits in the run cost no time. A run reports success
  // even when a folder could not be created; the failure tests pass through this assertion too.
  void run_once() {
    auto r = process_preparing_uploads({.sleep = [](std::chrono::milliseconds) {}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Declared before token_, whose initializer already reads the fake's token.
  test::FakeApi fake_;
  test::ScopedToken token_{fake_->token()};
  test::RecordedWaits waits_;
  std::optional<test::UserDb> db_;
  fake::Target album_;
  bool traced_ = false;
};

TEST_F(PreparingTest, FoldersAreCreatedParentsFirstAndRowsReleased) {
  add(album_.id, 1, std::nullopt, "photo", "root");
  add(album_.id, 1, "a", "photo", "a");
  add(album_.id, 1, "a/b", "photo", "ab");
  add(album_.id, 1, "c/d", "photo", "cd");
  add(album_.id, 1, "a", "video", "va");
  run_once();

  Strings created;
  for (const auto& p : posts()) {
    // The search starts at 12, the length of "/api/albuns/", and so finds the slash after the
    // album id: "/api/albuns/7/fotos/pastas" becomes "/fotos/pastas".
    created.push_back(p.path.substr(p.path.find("/", 12)) + " " +
                      p.json->at("nome").get<std::string>());
  }
  const auto photo_id = [&](const std::string& nome) {
    for (const auto& f : fake_->folders(album_.id, MediaKind::photo)) {
      if (f.path == nome) return std::to_string(f.id);
    }
    return std::string("?");
  };
  // "c" is created although no upload lies directly in it, because "c/d" needs a parent id for its
  // path. "a" is asked for once among the photos, though two groups depend on it, and once more
  // among the videos.
  EXPECT_EQ(created,
            (Strings{"/fotos/pastas a", "/videos/pastas a", "/fotos/pastas/" + photo_id("a") + " b",
                     "/fotos/pastas c", "/fotos/pastas/" + photo_id("c") + " d"}));
  // Sorted by id the rows are a0, ab0, cd0, root0 and va0. The root row is released without a
  // folder id.
  EXPECT_EQ(
      rows("SELECT status || ':' || COALESCE(folder_id, 'NULL') FROM uploads ORDER BY id"),
      (Strings{"pending:" + photo_id("a"), "pending:" + photo_id("a/b"),
               "pending:" + photo_id("c/d"), "pending:NULL",
               "pending:" + std::to_string(fake_->folders(album_.id, MediaKind::video)[0].id)}));
  // One row holds both remote ids of "a".
  EXPECT_EQ(
      one("SELECT CAST((remote_id_foto IS NOT NULL) || (remote_id_video IS NOT NULL) AS TEXT) FROM "
          "target_folders WHERE local_path = 'a'"),
      "11");
  // A second run finds nothing left and asks nothing.
  fake_->clear_log();
  run_once();
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(PreparingTest, LargeGroupsAreReleasedInSlicesOfAHundred) {
  // Root files need no folder, so the run consists of releases alone.
  add(album_.id, 250, std::nullopt, "photo", "p");
  std::vector<long> slices;
  sqlite3_trace_v2(db_->conn()->raw(), SQLITE_TRACE_STMT, trace_releases, &slices);
  traced_ = true;
  run_once();
  // 250 rows make two full slices and a rest of 50.
  EXPECT_EQ(slices, (std::vector<long>{100, 100, 50}));
  EXPECT_EQ(one("SELECT CAST(COUNT(*) AS TEXT) FROM uploads WHERE status = 'pending'"), "250");
}

TEST_F(PreparingTest, AFolderThatCannotBeHadCountsAttemptsThenFails) {
  struct Case {
    std::string name;
    fake::Fault fault;
    std::string retryable;  // after the fifth attempt
  };
  const std::string post = "POST /api/albuns/" + album_.id + "/fotos/pastas";
  // Only the flag left after the last attempt differs: 500 and an unreadable reply stay retryable,
  // while 422 and 404 do not. This 404 has a plain body and counts as a failed attempt, unlike the
  // one with a JSON message that cancels a target's rows further down.
  const std::vector<Case> cases = {
      {"refused 422", fake::Fault(post).status(422, R"({"message":"nome inválido"})").always(),
       "0"},
      {"server error 500", fake::Fault(post).status(500, R"({"message":"falhou"})").always(), "1"},
      {"unreadable reply", fake::Fault(post).body("{não é json").always(), "1"},
      {"unconfirmed 404", fake::Fault(post).status(404, "Not Found").always(), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh rows bring the retries back to 0, and clearing the faults keeps the previous case from
    // answering this one.
    exec("DELETE FROM uploads");
    fake_->clear_faults();
    fake_->add_fault(c.fault);
    // Two rows of one folder show that a single failed attempt raises the counter of both.
    add(album_.id, 2, "falha", "photo", "f");
    test::LogCapture logs;
    for (int attempt = 1; attempt <= 4; ++attempt) {
      run_once();
      EXPECT_EQ(rows("SELECT status || ':' || retries FROM uploads ORDER BY id"),
                (Strings{"preparing:" + std::to_string(attempt),
                         "preparing:" + std::to_string(attempt)}));
    }
    // Logged per group and not per row: four attempts on two rows give 4 lines, not 8.
    EXPECT_EQ(logs->matching("folder_group_processing_retry").size(), 4u);
    // The fifth failure turns 'preparing' into 'failed', after which the rows are no longer
    // waiting for a run.
    run_once();
    EXPECT_EQ(rows("SELECT status || ':' || retries || ':' || retryable_error FROM uploads"),
              (Strings{"failed:5:" + c.retryable, "failed:5:" + c.retryable}));
    EXPECT_EQ(logs->matching("folder_group_processing_failed").size(), 1u);
    EXPECT_TRUE(one("SELECT error FROM uploads LIMIT 1").starts_with("Erro ao criar pasta: "));
  }
}

TEST_F(PreparingTest, AVanishedTargetStopsTheRunAndCleansUp) {
  add(album_.id, 1, "a", "photo", "a");
  add(album_.id, 1, "b", "photo", "b");
  // The first POST creates "a" normally; the fault answers the second, for "b".
  fake_->add_fault(fake::Fault("POST /api/albuns/" + album_.id + "/fotos/pastas")
                       .nth(2)
                       .status(404, R"({"message":"Álbum não encontrado"})"));
  test::LogCapture logs;
  run_once();
  EXPECT_EQ(logs->matching("folder_group_target_removed").size(), 1u);
  EXPECT_EQ(logs->matching("[TargetCleanup] Target not found in API. Initiating cleanup.").size(),
            1u);
  // The first folder stays created and recorded; none of its rows was released.
  EXPECT_EQ(
      one("SELECT CAST(COUNT(*) AS TEXT) FROM target_folders WHERE local_path = 'a' AND remote_id_foto "
          "IS NOT NULL"),
      "1");
  const std::string reason = "Album/Evento não encontrado na API: Target " + album_.id +
                             " removido durante criação de pasta";
  // Row a0 is cancelled as well, although its own folder was created: the whole target is given
  // up, not just the group that failed.
  EXPECT_EQ(rows("SELECT status || '|' || error FROM uploads ORDER BY id"),
            (Strings{"cancelled|" + reason, "cancelled|" + reason}));
}

TEST_F(PreparingTest, RowsCancelledDuringTheRunAreLeftAlone) {
  add(album_.id, 3, "a", "photo", "a");
  // The gate holds back the reply, which keeps the run in the middle of its work while the test
  // changes the rows.
  fake_->add_fault(fake::Fault("POST /api/albuns/" + album_.id + "/fotos/pastas").gate("hold"));
  test::LogCapture logs;
  auto run = std::async(std::launch::async, [this] { run_once(); });
  // Once the request has arrived the run has already picked up its three rows, so the cancellation
  // falls between reading and releasing them.
  ASSERT_TRUE(fake_->wait_for_requests("POST /api/albuns/*/fotos/pastas", 1, 5s));
  exec("UPDATE uploads SET status = 'cancelled'");
  fake_->release_gate("hold");
  run.get();
  EXPECT_EQ(rows("SELECT DISTINCT status FROM uploads"), Strings{"cancelled"});
  const auto done = logs->matching("[Folder] Transicionou uploads processados para pending");
  ASSERT_EQ(done.size(), 1u);
  // The run still counts the 3 files it picked up, but the release changes 0 rows, because a row
  // no longer in 'preparing' is not touched.
  EXPECT_EQ(telemetry::value_text(done[0].find("total_updated")->value), "0");
  EXPECT_EQ(telemetry::value_text(done[0].find("total_files")->value), "3");
}

TEST_F(PreparingTest, OneTargetPerRunAndOtherKindsNeverStarveTheRest) {
  const auto other = fake_->add_target({.title = "Formatura"});
  ASSERT_TRUE(repo::ensure_target_exists(other.id, "album", "Formatura", {}).has_value());
  ASSERT_TRUE(repo::ensure_target_exists("9", "album", "Documentos", {}).has_value());
  // These rows are inserted first and stay in 'preparing' for good, so picking a target without
  // looking at the media type could return to "9" on each run.
  add("9", 2, std::nullopt, "other", "doc");  // a kind the run never handles
  add(album_.id, 1, std::nullopt, "photo", "x");
  add(other.id, 1, std::nullopt, "video", "y");
  run_once();
  // Two targets have rows that can be handled, and one run releases the row of just one of them.
  EXPECT_EQ(one("SELECT CAST(COUNT(*) AS TEXT) FROM uploads WHERE status = 'pending'"), "1");
  run_once();
  EXPECT_EQ(rows("SELECT target_id || ':' || status FROM uploads ORDER BY id"),
            (Strings{"9:preparing", "9:preparing", album_.id + ":pending", other.id + ":pending"}));
  EXPECT_TRUE(fake_->requests().empty());  // root groups need no remote folder
}

// A row without a media type goes with the photos of its folder; its target is released and
// the next run reaches the other target.
TEST_F(PreparingTest, ARowWithoutAMediaTypeDoesNotStarveAnotherTarget) {
  const auto other = fake_->add_target({.title = "Formatura"});
  ASSERT_TRUE(repo::ensure_target_exists(other.id, "album", "Formatura", {}).has_value());
  add(album_.id, 1, std::nullopt, "photo", "x");
  // Inserted by hand because add() takes the media type as a plain string and cannot store NULL.
  exec(
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, media_type) "
      "VALUES ('untyped', ?1, 'u.x', '/r/u', 1, 'preparing', NULL)",
      {album_.id});
  add(other.id, 1, std::nullopt, "photo", "y");
  run_once();
  run_once();
  // Sorted by id: untyped, x0, y0. Two runs are enough for two targets only if the first releases
  // both rows of its album.
  EXPECT_EQ(rows("SELECT target_id || ':' || status FROM uploads ORDER BY id"),
            (Strings{album_.id + ":pending", album_.id + ":pending", other.id + ":pending"}));
}

TEST(MissingDatabase, OnlyItsOwnTextsCount) {
  EXPECT_TRUE(reports_missing_database("Database não inicializado. Faça login primeiro."));
  // The text may stand anywhere in the message, here after "Erro: ", and one of the known texts is
  // enough.
  EXPECT_TRUE(reports_missing_database("Erro: Faça login primeiro"));
  EXPECT_TRUE(reports_missing_database("pool not initialized"));
  // Case matters: the same words with a small "d" do not count. Nor does a pool timeout, where the
  // database exists but no connection came free.
  EXPECT_FALSE(reports_missing_database("database não inicializado"));
  EXPECT_FALSE(reports_missing_database("Erro ao obter conexão: timed out waiting for connection"));
}

}  // namespace
}  // namespace tovrel::actors::monitoring::folder_actor
