/*
 * Exercises the folder cache functions against a real `target_folders` table. Rows go in through
 * the saving and registering functions and are read back through the lookups and listings or by
 * plain SQL. Failures come from dropping or rebuilding the table, from a trigger that refuses one
 * path and from resetting `db`, and the error texts are part of what is checked. Values planted by
 * SQL must come before the save that has to keep or replace them, and a reset comes at the end of
 * its test.
 */
#include "database/repositories/folder_batch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/user_db.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

using Id = std::optional<std::int64_t>;
using Lookup = std::expected<std::optional<std::int64_t>, std::string>;

class FolderBatchTest : public test::UserDbTest {
 protected:
  // A failed query is recorded and answered with -1, so the caller still compares a plain number.
  // The error text is read only when the check fails, since gtest evaluates the streamed part in
  // that case alone.
  std::int64_t scalar(std::string_view sql, const Params& params = {}) {
    auto conn = db->conn();
    auto v = conn->query_scalar<std::int64_t>(sql, params);
    EXPECT_TRUE(v) << v.error().text();
    return v.value_or(-1);
  }
  std::string text(std::string_view sql, const Params& params = {}) {
    auto conn = db->conn();
    auto v = conn->query_scalar<std::string>(sql, params);
    EXPECT_TRUE(v) << v.error().text();
    return v.value_or("<error>");
  }
  // The ASSERT leaves this helper only, not the test that called it: after a refused statement the
  // test goes on with the failure recorded.
  void exec(std::string_view sql, const Params& params = {}) {
    auto conn = db->conn();
    auto r = conn->execute(sql, params);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(FolderBatchTest, SaveKeepsKnownIdsNameAndOrder) {
  // The path is normalised before it is stored: the backslash becomes a slash, and the `.` part
  // and the trailing slash go. After the name come the photo id, video id, photo parent and video
  // parent.
  ASSERT_TRUE(
      save_folder_to_cache("t1", "a\\./b/", "  Festa  ", 10, std::nullopt, 1, std::nullopt));
  EXPECT_EQ(text("SELECT nome FROM target_folders WHERE local_path = 'a/b'"), "Festa");
  // Plants an order and a photo count that later saves must leave alone, and an old sync time that
  // they must replace.
  exec(
      "UPDATE target_folders SET ordem = 4, quantidade_fotos = 9, synced_at = '2000-01-01 "
      "00:00:00'");

  // Only a video id: the photo id stays, the name stays whatever is given.
  ASSERT_TRUE(save_folder_to_cache("t1", "a/b", "Outro", std::nullopt, 20, std::nullopt, 2));
  ASSERT_TRUE(save_folder_to_cache("t1", "a/b", "", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt));
  const auto rows = get_target_folders("t1");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const TargetFolder& f = rows->front();
  EXPECT_EQ(f.local_path, "a/b");
  EXPECT_EQ(f.nome, "Festa");
  EXPECT_EQ(f.remote_id_foto, 10);
  EXPECT_EQ(f.remote_id_video, 20);
  EXPECT_EQ(f.id_pai_foto, 1);
  EXPECT_EQ(f.id_pai_video, 2);
  ASSERT_TRUE(f.synced_at);
  EXPECT_NE(*f.synced_at, "2000-01-01 00:00:00");
  // 4 * 100 + 9 = 409 checks both planted columns in one query.
  EXPECT_EQ(scalar("SELECT ordem * 100 + quantidade_fotos FROM target_folders"), 409);
}

TEST_F(FolderBatchTest, FolderIdLookupByKind) {
  ASSERT_TRUE(save_folder_to_cache("t1", "a/b", "b", 10, 20, std::nullopt, std::nullopt));
  ASSERT_EQ(cache_missing_target_folders("t1", std::vector<std::string>{"bare"}), 1u);
  test::LogCapture capture;

  struct Case {
    std::string target, path, kind;
    Id expected;
  };
  // Only the exact word `photo` selects the photo id; `Photo`, `foto` and an empty kind all give
  // the video id 20. The target is part of the key, so `t2` finds nothing.
  const std::vector<Case> cases = {
      {"t1", "a/b", "photo", 10}, {"t1", "a\\b", "photo", 10}, {"t1", "a/./b/", "photo", 10},
      {"t1", "a/b", "video", 20}, {"t1", "a/b", "Photo", 20},  {"t1", "a/b", "foto", 20},
      {"t1", "a/b", "", 20},      {"t1", "bare", "photo", {}}, {"t1", "bare", "video", {}},
      {"t2", "a/b", "photo", {}}, {"t1", "zz", "photo", {}},   {"t1", "", "photo", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + "/" + c.path + "/" + c.kind);
    EXPECT_EQ(get_folder_id_for_path(c.target, c.path, c.kind), Lookup(c.expected));
  }
  const auto misses =
      capture->matching("[FolderBatch] Pasta não encontrada no cache para local_path");
  // The four are `bare` as photo and as video, `a/b` under `t2`, and `zz`: a row without the
  // wanted id is logged just like a missing row.
  EXPECT_EQ(misses.size(), 4u);  // the empty path logs nothing
  ASSERT_FALSE(misses.empty());
  EXPECT_EQ(misses[0].level, telemetry::Level::Debug);
  EXPECT_EQ(telemetry::value_text(misses[0].find("local_path")->value), "bare");
  EXPECT_EQ(telemetry::value_text(misses[0].find("target")->value), "monitoring.folder");

  // A failing query is "no folder", not an error.
  exec("DROP TABLE target_folders");
  EXPECT_EQ(get_folder_id_for_path("t1", "a/b", "photo"), Lookup(std::nullopt));
}

TEST_F(FolderBatchTest, MissingFoldersAreRegisteredOnce) {
  // Two of the four entries count: the repeated `a` and the empty path are skipped.
  const std::vector<std::string> paths = {"a", "a", "", "a/b"};
  EXPECT_EQ(cache_missing_target_folders("t1", paths), 2u);
  EXPECT_EQ(cache_missing_target_folders("t1", paths), 0u);
  // The name is the last part of the path, `b` for `a/b`. The inner ORDER BY hands the rows to
  // group_concat in path order.
  EXPECT_EQ(text("SELECT group_concat(local_path || '=' || nome, ',') FROM "
                 "(SELECT * FROM target_folders ORDER BY local_path)"),
            "a=a,a/b=b");
  // Stored as given, not normalised.
  EXPECT_EQ(cache_missing_target_folders("t1", std::vector<std::string>{"c\\d"}), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_folders WHERE local_path = 'c\\d'"), 1);

  // Empty paths are dropped before the database is needed: a list of nothing else answers 0 even
  // now, while a real path reports the missing database.
  db.reset();
  EXPECT_EQ(cache_missing_target_folders("t1", std::vector<std::string>{"", ""}), 0u);
  EXPECT_EQ(cache_missing_target_folders("t1", paths).error(),
            "Database não inicializado. Faça login primeiro.");
}

TEST_F(FolderBatchTest, MissingFoldersInChunksStopAtFailedChunk) {
  std::vector<std::string> paths;
  for (int i = 0; i < 250; ++i) paths.push_back(fmt::format("f{:03}", i));
  // One path is known beforehand, so the run below adds 250 - 1 = 249.
  ASSERT_EQ(cache_missing_target_folders("t1", std::vector<std::string>{"f005"}), 1u);
  EXPECT_EQ(cache_missing_target_folders("t1", paths), 249u);

  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON target_folders WHEN NEW.local_path = 'g230' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // Gives 250 paths the table does not hold yet. `g230` is at index 230, so the trigger hits the
  // third chunk of a hundred.
  for (auto& p : paths) p[0] = 'g';
  auto failed = cache_missing_target_folders("t1", paths);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Erro ao inserir target_folder: refused by test");
  // Chunks 0-99 and 100-199 stay; `g200` to `g229` share the failed chunk and are not kept.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_folders WHERE local_path LIKE 'g%'"), 200);
}

TEST_F(FolderBatchTest, ListingsAsObjects) {
  ASSERT_TRUE(save_folder_to_cache("t1", "b", "B", 10, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(save_folder_to_cache("t1", "a", "A", 11, 21, 3, 4));
  ASSERT_EQ(cache_missing_target_folders("t1", std::vector<std::string>{"c"}), 1u);
  // `a` gets the higher `ordem`, so that path and `ordem` disagree: the full list below starts
  // with `a`, the list by kind with `b`.
  exec(
      "UPDATE target_folders SET ordem = 2, quantidade_fotos = 7, quantidade_videos = 8, "
      "synced_at = 'S' WHERE local_path = 'a'");
  exec(
      "UPDATE target_folders SET ordem = 1, id_pai_foto = NULL, synced_at = 'S' WHERE local_path = "
      "'b'");

  const auto all = get_target_folders_all("t1");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  // A copy, so that the generated id can be removed before the text is compared. ordered_json
  // keeps its keys in insertion order, so the comparison also fixes their order.
  nlohmann::ordered_json first = (*all)[0];
  first.erase("id");
  EXPECT_EQ(
      first.dump(),
      R"({"local_path":"a","nome":"A","remote_id_foto":11,"remote_id_video":21,"id_pai_foto":3,)"
      R"("id_pai_video":4,"ordem":2,"quantidade_fotos":7,"quantidade_videos":8,"synced_at":"S"})");
  EXPECT_TRUE((*all)[1]["id_pai_foto"].is_null());
  EXPECT_TRUE((*all)[2]["remote_id_foto"].is_null());

  const auto photos = get_cached_folders_by_type("t1", "photo");
  ASSERT_TRUE(photos) << photos.error();
  ASSERT_EQ(photos->size(), 2u);  // the bare row has no photo folder
  EXPECT_EQ((*photos)[0].dump(),
            R"({"id":10,"nome":"B","id_pai":null,"tipo":1,"ordem":1,"quantidade_arquivos":0,)"
            R"("synced_at":"S","local_path":"b"})");
  EXPECT_EQ((*photos)[1]["id"], 11);
  // `Photo` is not the exact word, so this is the video list. Only `a` has a video id, and its
  // object takes the video columns: 21, parent 4, 8 files, `tipo` 2.
  const auto videos = get_cached_folders_by_type("t1", "Photo");
  ASSERT_TRUE(videos);
  ASSERT_EQ(videos->size(), 1u);
  EXPECT_EQ((*videos)[0].dump(),
            R"({"id":21,"nome":"A","id_pai":4,"tipo":2,"ordem":2,"quantidade_arquivos":8,)"
            R"("synced_at":"S","local_path":"a"})");
  EXPECT_TRUE(get_target_folders_all("t2")->empty());
}

TEST_F(FolderBatchTest, FailureTexts) {
  exec("DROP TABLE target_folders");
  EXPECT_EQ(get_target_folders("t1").error(),
            "Erro ao preparar query: no such table: target_folders");
  EXPECT_EQ(save_folder_to_cache("t1", "a", "a", 1, 2, 3, 4).error(),
            "Erro ao salvar pasta no cache: no such table: target_folders");
  // Rebuilt with no required columns and no defaults, so that the next insert leaves `ordem`, both
  // counts and `synced_at` NULL.
  exec(
      "CREATE TABLE target_folders (id INTEGER, target_id TEXT, local_path TEXT, nome TEXT, "
      "remote_id_foto INTEGER, remote_id_video INTEGER, id_pai_foto INTEGER, id_pai_video INTEGER, "
      "ordem INTEGER, quantidade_fotos INTEGER, quantidade_videos INTEGER, synced_at TEXT)");
  exec(
      "INSERT INTO target_folders (id, target_id, local_path, nome, remote_id_foto) "
      "VALUES (1, 't1', 'a', 'a', 5)");
  // The query is accepted this time; the failure comes while the rows are read, hence another text
  // than the prepare error above.
  EXPECT_TRUE(get_target_folders_all("t1").error().starts_with("Erro ao coletar resultados: "));
  EXPECT_TRUE(get_cached_folders_by_type("t1", "photo")
                  .error()
                  .starts_with("Erro ao coletar resultados: "));
  EXPECT_TRUE(get_target_folders("t1"));  // its columns may be NULL
  db.reset();
  // This lookup turns a failing query into "no folder", but a missing database stays an error.
  EXPECT_EQ(get_folder_id_for_path("t1", "a", "photo").error(),
            "Database não inicializado. Faça login primeiro.");
}

TEST_F(FolderBatchTest, FolderIdPairOfTheExactPath) {
  exec("INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'T')");
  ASSERT_TRUE(save_folder_to_cache("t", "A/B", "B", std::nullopt, 9, std::nullopt, std::nullopt));
  using Pair = std::optional<FolderRemoteIds>;
  // The outer optional tells whether the row exists, the inner ones which ids it holds.
  EXPECT_EQ(get_folder_ids_if_exists("t", "A/B").value(), Pair(FolderRemoteIds{std::nullopt, 9}));
  EXPECT_EQ(get_folder_ids_if_exists("t", "A//B/").value(), Pair()) << "the path is used as given";
  EXPECT_EQ(get_folder_ids_if_exists("t", "C").value(), Pair());
  EXPECT_EQ(get_folder_ids_if_exists("other", "A/B").value(), Pair());

  // With the table gone a query would fail, so success shows that none is run. The answer is a
  // present pair with both ids empty, unlike the absent pair of an unknown path.
  exec("DROP TABLE target_folders");
  EXPECT_EQ(get_folder_ids_if_exists("t", "").value(), Pair(FolderRemoteIds{}))
      << "an empty path reads nothing";
  // Unlike get_folder_id_for_path, this function passes a failing query on as an error.
  auto broken = get_folder_ids_if_exists("t", "A/B");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Erro ao verificar pasta no banco: no such table: target_folders");
}

}  // namespace
}  // namespace tovrel::database::repositories

namespace tovrel::database::repositories {
namespace {

TEST_F(FolderBatchTest, FoldersFromApiAreUpsertedAHundredPerTransaction) {
  std::vector<RemoteFolderEntry> entries;
  for (int i = 0; i < 250; ++i) {
    // Entry 42 is `A/f042` with photo id 1042, no video id, name `f42`, photo parent 7 and no
    // video parent.
    entries.push_back({fmt::format("A/f{:03}", i), 1000 + i, std::nullopt, fmt::format("f{}", i), 7,
                       std::nullopt});
  }
  EXPECT_EQ(save_folders_from_api("t1", entries), 250u);
  exec("UPDATE target_folders SET synced_at = '2000-01-01 00:00:00'");

  // Again with new names and only video ids: names and photo ids stay, video ids arrive.
  for (auto& e : entries) {
    e.name = "renamed";
    e.photo_id.reset();
    e.photo_parent_id.reset();
    e.video_id = 5;
    e.video_parent_id = 6;
  }
  // Updated rows count as saved, so the result is 250 again although no row is new.
  EXPECT_EQ(save_folders_from_api("t1", entries), 250u);
  // In SQL one NULL operand makes the whole `||` chain NULL, so this text also shows that none of
  // the five columns is empty.
  EXPECT_EQ(text("SELECT nome || ':' || remote_id_foto || ':' || remote_id_video || ':' || "
                 "id_pai_foto || ':' || id_pai_video FROM target_folders WHERE local_path = "
                 "'A/f042'"),
            "f42:1042:5:7:6");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_folders WHERE synced_at = '2000-01-01 00:00:00'"),
            0);

  // A row the third chunk cannot write: the first two chunks stay, the third is rolled back.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON target_folders WHEN NEW.local_path = 'B/f230' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  for (auto& e : entries) e.key[0] = 'B';
  auto failed = save_folders_from_api("t1", entries);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Erro ao inserir pasta 'B/f230': refused by test");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_folders WHERE local_path LIKE 'B/%'"), 200);

  EXPECT_EQ(save_folders_from_api("t1", {}), 0u);
  db.reset();
  EXPECT_EQ(save_folders_from_api("t1", entries).error(),
            "Database não inicializado. Faça login primeiro.");
}

}  // namespace
}  // namespace tovrel::database::repositories
