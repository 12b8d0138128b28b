/*
 * Runs the media table's writers, page reads, expiry check and total estimate against a database
 * that the fixture provides, with targets t1 and t2 already inserted. Rows go in through the sync
 * and name-batch calls and are checked by raw SQL or through the read functions. A process-wide
 * cache of file names per target and folder sits beside the table, so several tests watch when a
 * write drops its sets. An absent folder in a call and folder_id 0 in the table both mean the
 * root. The last test opens its own database with a single connection to make checkout fail.
 */
#include "database/repositories/target_midias.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "database/repositories/target_midias_cache.hpp"
#include "support/log_capture.hpp"
#include "support/user_db.hpp"

namespace tovrel::database::repositories {
namespace {

namespace cache = target_midias_cache;

// Each field set here follows from i, apart from the folder, so a test can predict the row:
// make_photo(1, 4) has id 1001, nome p001.jpg, folder 4 and a price of 1. Index 0 alone is an
// album cover. The time moves on one second per index, with i / 60 as the minutes, so 119 becomes
// 00:01:59 and a higher index is a newer photo.
PhotoSync make_photo(int i, std::optional<std::int64_t> folder = std::nullopt) {
  PhotoSync p;
  p.id = 1000 + i;
  p.nome = fmt::format("p{:03}.jpg", i);
  p.mini_url = fmt::format("mini/{}", i);
  p.med_url = fmt::format("med/{}", i);
  p.id_pasta = folder;
  p.preco_cents = i;
  p.capa_album = i == 0;
  p.created_at = fmt::format("2024-01-01T00:{:02}:{:02}Z", i / 60, i % 60);
  p.updated_at = p.created_at;
  return p;
}

// The seconds come straight from i with no carry into minutes, so the time is well formed for i
// from 0 to 59. duracao, thumbnail_url and preco_cents are left untouched, which lets a test see
// how unset values are stored and read back.
VideoSync make_video(int i, std::optional<std::int64_t> folder = std::nullopt) {
  VideoSync v;
  v.id = 2000 + i;
  v.nome = fmt::format("v{:03}.mp4", i);
  v.arquivo_url = fmt::format("file/{}", i);
  v.id_pasta = folder;
  v.tamanho = 100 + i;
  v.processing = true;
  v.created_at = fmt::format("2024-02-01T00:00:{:02}Z", i);
  v.updated_at = v.created_at;
  return v;
}

class TargetMidiasTest : public test::UserDbTest {
 protected:
  void SetUp() override {
    // Runs before the inserts, because add_target borrows its connection from db.
    UserDbTest::SetUp();
    add_target("t1");
    add_target("t2");
    // The process-wide cache outlives each test's database.
    cache::invalidate("t1");
    cache::invalidate("t2");
  }

  // Media rows refer to their target by foreign key, so an id has to be in targets before a test
  // can write media for it.
  void add_target(const std::string& id) {
    auto conn = db->conn();
    ASSERT_TRUE(
        conn->execute("INSERT INTO targets (id, type, name) VALUES (?1, 'album', 'A')", {id}));
  }

  // Reads one integer. A failed query is recorded as a test failure and gives -1, a value no COUNT
  // can have, so the caller's comparison fails too instead of the test ending in an exception. It
  // uses EXPECT because ASSERT cannot be used in a function that returns a value.
  std::int64_t scalar(std::string_view sql, const Params& params = {}) {
    auto conn = db->conn();
    auto v = conn->query_scalar<std::int64_t>(sql, params);
    EXPECT_TRUE(v) << v.error().text();
    return v.value_or(-1);
  }

  // Returns void because ASSERT_TRUE needs it. A failure leaves this helper only; the calling test
  // carries on and reports what follows from it.
  void exec(std::string_view sql, const Params& params = {}) {
    auto conn = db->conn();
    auto r = conn->execute(sql, params);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Gives indexes 0 to n - 1 in rising order, so the last element is the newest.
  std::vector<PhotoSync> photos(int n, std::optional<std::int64_t> folder = std::nullopt) {
    std::vector<PhotoSync> out;
    for (int i = 0; i < n; ++i) out.push_back(make_photo(i, folder));
    return out;
  }
};

TEST_F(TargetMidiasTest, SyncPhotosStoresRecordsAndReplacesBareNames) {
  // Leaves a row in folder 4 that has a name but no remote data, for the second photo below to
  // take over.
  ASSERT_TRUE(insert_target_midias_batch("t1", {"p001.jpg"}, 4));
  // An empty list is a success that wrote 0 rows, not an error.
  EXPECT_EQ(sync_photos("t1", {}), 0u);

  auto written = sync_photos("t1", {make_photo(0), make_photo(1, 4)});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2u);
  // Photo 0 came without a folder, so it is expected under folder_id 0, and it is the one with the
  // cover flag.
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM target_midias WHERE folder_id = 0 AND media_type = 'photo' "
             "AND file_size IS NULL AND capa_album = 1"),
      1);
  // The bare name of folder 4 became the full record.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_midias WHERE folder_id = 4"), 1);
  EXPECT_EQ(
      scalar("SELECT remote_id FROM target_midias WHERE folder_id = 4 AND file_name = 'p001.jpg' "
             "AND mini_url = 'mini/1' AND price_cents = 1"),
      1001);

  // Pushed again with another price: the row is replaced whole.
  exec("UPDATE target_midias SET synced_at = '2000-01-01 00:00:00', thumbnail_url = 'x'");
  PhotoSync again = make_photo(0);
  again.preco_cents = 999;
  ASSERT_TRUE(sync_photos("t1", {again}));
  EXPECT_EQ(scalar("SELECT price_cents FROM target_midias WHERE folder_id = 0"), 999);
  // Both values planted before the second push must be gone. A photo push brings no thumbnail, so
  // an update of the changed columns alone would have left the 'x' in place.
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM target_midias WHERE folder_id = 0 AND thumbnail_url IS NULL "
             "AND synced_at > '2000-01-01 00:00:00'"),
      1);
}

TEST_F(TargetMidiasTest, SyncVideosStoresRecords) {
  VideoSync v = make_video(1, 8);
  v.duracao = 42;
  v.thumbnail_url = "thumb";
  auto written = sync_videos("t1", {make_video(0), v});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2u);
  const auto page = get_cached_videos_page("t1", 8, 1, 10);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 1u);
  // The dump checks key order as well as values. The price was not set by the test and reads as 0,
  // while tamanho is 100 + 1.
  EXPECT_EQ((*page)[0].to_json().dump(),
            R"({"id":2001,"nome":"v001.mp4","arquivo_url":"file/1","thumbnail_url":"thumb",)"
            R"("preco_cents":0,"duracao":42,"tamanho":101,"id_pasta":8,"processing":true,)"
            R"("created_at":"2024-02-01T00:00:01Z","updated_at":"2024-02-01T00:00:01Z"})");
  // The video without a folder is found by asking with no folder, and folder 8's video does not
  // show up beside it.
  const auto root = get_cached_videos_page("t1", std::nullopt, 1, 10);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].duracao, std::nullopt);
}

// A later chunk that fails ends the call with its error; the chunks before it stay committed
// and the names cache was invalidated after each of them.
TEST_F(TargetMidiasTest, FailedLaterChunkKeepsEarlierChunks) {
  // Photos go in by chunks of 100, so p150.jpg sits in the middle of the second chunk: p100 to
  // p149 are already inserted when the trigger aborts and have to be undone with it.
  exec(
      "CREATE TRIGGER refuse_p150 BEFORE INSERT ON target_midias WHEN NEW.file_name = 'p150.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  ASSERT_EQ(cache::contains("t1", std::nullopt, "p000.jpg"), false);  // loads an empty set
  // Makes sure a set really is cached before the write; otherwise the null check after it would
  // prove nothing.
  ASSERT_NE(cache::CACHE.cached("t1", 0), nullptr);

  auto written = sync_photos("t1", photos(250));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Erro ao inserir foto: refused by test");
  // Of 250 photos, 0 to 99 were committed, 100 to 199 were rolled back at 150, and 200 to 249 were
  // not tried. Had the call gone on after the failure, the count would be 150.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_midias WHERE target_id = 't1'"), 100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_midias WHERE file_name = 'p099.jpg'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_midias WHERE file_name = 'p100.jpg'"), 0);
  EXPECT_EQ(cache::CACHE.cached("t1", 0), nullptr);
  // With the old empty set gone, this lookup loads from the table again and finds a name from the
  // committed chunk.
  EXPECT_EQ(cache::contains("t1", std::nullopt, "p099.jpg"), true);

  // The same with names: the failing chunk is rolled back whole.
  exec(
      "CREATE TRIGGER refuse_n120 BEFORE INSERT ON target_midias WHEN NEW.file_name = 'n120' "
      "BEGIN SELECT RAISE(ABORT, 'name refused'); END");
  // n000 to n149 make one full chunk and a second of 50. The trigger stops the second at n120, so
  // n100 to n119 are undone and 100 rows remain.
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back(fmt::format("n{:03}", i));
  auto inserted = insert_target_midias_batch("t2", names, 3);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error(), "Erro ao inserir target_midia: name refused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_midias WHERE target_id = 't2'"), 100);
}

TEST_F(TargetMidiasTest, WritesWithoutDatabaseAnswerThePoolText) {
  db.reset();
  const std::string no_db = "Database não inicializado. Faça login primeiro.";
  // An empty photo list still needs the pool and therefore fails here, unlike the empty name batch
  // below, which succeeds without one.
  EXPECT_EQ(sync_photos("t1", {}).error(), no_db);
  EXPECT_EQ(sync_videos("t1", {make_video(0)}).error(), no_db);
  EXPECT_EQ(insert_target_midias_batch("t1", {"a.jpg"}, std::nullopt).error(), no_db);
  EXPECT_TRUE(insert_target_midias_batch("t1", {}, std::nullopt));  // nothing to write
  EXPECT_EQ(get_cached_photos_page("t1", std::nullopt, 1, 10).error(), no_db);
  // t9 is used nowhere else in these tests, so no cached set can answer and the lookup has to go
  // to the database.
  EXPECT_EQ(cache::contains("t9", std::nullopt, "a.jpg").error(), no_db);
}

TEST_F(TargetMidiasTest, UnknownTargetFailsTheForeignKeyOnce) {
  // None of the three photos has a valid target, yet the error holds the constraint text once: the
  // call ends with a single failure instead of collecting one per row.
  auto written = sync_photos("missing", photos(3));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Erro ao inserir foto: FOREIGN KEY constraint failed");
}

TEST_F(TargetMidiasTest, NameBatchStoresKindsAndInvalidatesOnlyWhenRowsWereAdded) {
  // The kind is derived from the extension without regard to case: .JPG gives photo and .mov gives
  // video. A name with no extension counts as a photo, and .txt, being neither, is stored with a
  // NULL kind.
  ASSERT_TRUE(insert_target_midias_batch("t1", {"IMG_1.JPG", "clip.mov", "notes.txt", "README"},
                                         std::nullopt));
  const auto rows = get_target_midias("t1");
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> seen;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.folder_id, 0);
    seen.push_back(r.file_name + ":" + r.media_type.value_or("NULL"));
  }
  // The expected order compares names by byte value, so the upper-case IMG_1.JPG and README come
  // before clip.mov.
  EXPECT_EQ(seen, (std::vector<std::string>{"IMG_1.JPG:photo", "README:photo", "clip.mov:video",
                                            "notes.txt:NULL"}));

  // Loads the set, and shows that README, stored without an extension, also answers for
  // README.jpg.
  ASSERT_EQ(cache::contains("t1", std::nullopt, "README.jpg"), true);
  // Kept to compare the cached set by pointer: finding the same one after the next write means it
  // was neither dropped nor loaded again.
  const auto before = cache::CACHE.cached("t1", 0);
  ASSERT_TRUE(insert_target_midias_batch("t1", {"README", "clip.mov"}, std::nullopt));
  EXPECT_EQ(cache::CACHE.cached("t1", 0), before);  // nothing new: sets kept
  // One new name among known ones is enough to drop the set. Folder 0 is passed here where the
  // earlier calls passed none, and it reaches the same cache entry.
  ASSERT_TRUE(insert_target_midias_batch("t1", {"README", "new.jpg"}, 0));
  EXPECT_EQ(cache::CACHE.cached("t1", 0), nullptr);
  EXPECT_EQ(cache::contains("t1", 0, "new.jpg"), true);
}

// The database-backed load: one query per (target, folder) until the next write.
TEST_F(TargetMidiasTest, NamesCacheLoadsFromTheTableOnce) {
  int loads = 0;
  // A cache of the test's own, with the real loader wrapped in a counter. Repository writes
  // invalidate the process-wide cache, not this one, so the test decides when its sets are
  // dropped.
  cache::NamesCache names([&](const std::string& t, std::int64_t f) {
    ++loads;
    return cache::load_names(t, f);
  });
  ASSERT_TRUE(sync_photos("t1", {make_photo(1), make_photo(2, 5)}));
  ASSERT_TRUE(insert_target_midias_batch("t2", {"p001"}, std::nullopt));

  EXPECT_EQ(names.contains("t1", std::nullopt, "p001.jpg"), true);
  EXPECT_EQ(names.contains("t1", 0, "p002.jpg"), false);
  EXPECT_EQ(names.contains("t1", 5, "p002.jpg"), true);
  EXPECT_EQ(names.contains("t2", std::nullopt, "p001.jpg"), true);  // stored without extension
  EXPECT_EQ(names.contains("t2", std::nullopt, "p001"), true);
  // Five lookups cost three loads: t1 root, t1 folder 5 and t2 root. An absent folder and folder 0
  // share one entry, and a name that is not found does not cause another load.
  EXPECT_EQ(loads, 3);

  // Rows written now are seen only after an invalidation.
  ASSERT_TRUE(sync_photos("t1", {make_photo(3)}));
  // The write above dropped the set in the process-wide cache only, so this one still answers from
  // its older set.
  EXPECT_EQ(names.contains("t1", 0, "p003.jpg"), false);
  names.invalidate("t1");
  EXPECT_EQ(names.contains("t1", 0, "p003.jpg"), true);
  EXPECT_EQ(loads, 4);
}

TEST_F(TargetMidiasTest, PagesNewestFirstWithSaturatingOffsets) {
  // Folder 7 gets p000 to p119, with p119 the newest.
  ASSERT_TRUE(sync_photos("t1", photos(120, 7)));
  // Newer than all of folder 7, so it would come first on those pages if the folder filter were
  // lost.
  ASSERT_TRUE(sync_photos("t1", {make_photo(500)}));  // root
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t page, per_page;
    std::size_t size;
    std::string first;  // name of the first item, when any
  };
  // The offset is (page - 1) * per_page. Page 3 of 50 starts at 100 and holds the last 20 photos,
  // p019 down to p000; page 4 starts at 150, past the end. Small negative offsets read from the
  // start, but a product that does not fit gives no rows even when negative, as with -(kMax / 10)
  // and 100 per page. kMax with 1 per page does fit, at kMax - 1, and is simply beyond the last
  // row.
  const std::vector<Case> cases = {
      {1, 50, 50, "p119.jpg"},  {3, 50, 20, "p019.jpg"},
      {4, 50, 0, ""},           {0, 50, 50, "p119.jpg"},  // negative offset: SQLite starts at 0
      {-1, 50, 50, "p119.jpg"}, {1, 0, 0, ""},
      {2, -1, 120, "p119.jpg"},  // negative limit: every row from the offset on
      {kMax, 50, 0, ""},         // offsets beyond 64 bits give an empty page
      {kMin, 50, 0, ""},        {-(kMax / 10), 100, 0, ""},
      {kMax, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} per {}", c.page, c.per_page));
    auto page = get_cached_photos_page("t1", 7, c.page, c.per_page);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), c.size);
    // An empty name marks a case without rows, where front() must not be called.
    if (!c.first.empty()) {
      EXPECT_EQ(page->front().nome, c.first);
    }
  }
  auto root = get_cached_photos_page("t1", std::nullopt, 1, 50);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ(root->front().nome, "p500.jpg");
  EXPECT_TRUE(get_cached_photos_page("t2", std::nullopt, 1, 50)->empty());
}

TEST_F(TargetMidiasTest, BareNamesAreListedWithDefaults) {
  ASSERT_TRUE(insert_target_midias_batch("t1", {"bare.jpg"}, 3));
  // Moves the bare row's write time to 2030, past the 2024 remote time of the photo pushed next,
  // so the bare row has to come first.
  exec("UPDATE target_midias SET synced_at = '2030-01-01 00:00:00'");
  ASSERT_TRUE(sync_photos("t1", {make_photo(1, 3)}));
  auto page = get_cached_photos_page("t1", 3, 1, 10);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  // A row without remote times sorts by its local write time.
  EXPECT_EQ((*page)[0].to_json().dump(),
            R"({"id":0,"nome":"bare.jpg","mini_url":"","med_url":"","arquivo_url":null,)"
            R"("preco_cents":0,"capa_album":false,"id_pasta":3,"created_at":"2030-01-01 00:00:00",)"
            R"("updated_at":"2030-01-01 00:00:00"})");
  EXPECT_EQ((*page)[1].nome, "p001.jpg");
}

TEST_F(TargetMidiasTest, FreshnessInMinutes) {
  struct Case {
    std::string media_type;
    std::optional<std::int64_t> folder;
    bool expired;
  };
  // With no rows at all there is nothing fresh, so the answer is expired and not an error.
  EXPECT_EQ(is_media_cache_expired("t1", "photo", std::nullopt, 15), true);
  ASSERT_TRUE(sync_photos("t1", {make_photo(1), make_photo(2, 6)}));
  ASSERT_TRUE(insert_target_midias_batch("t1", {"bare.mov"}, 9));
  // An absent folder means the root alone, not the whole target: the .mov in folder 9 does not
  // make root videos fresh. The kind is matched as well, so photos in folder 9 are expired
  // although a video name was just written there.
  for (const Case& c : std::vector<Case>{{"photo", std::nullopt, false},
                                         {"photo", 0, false},
                                         {"photo", 6, false},
                                         {"video", std::nullopt, true},
                                         {"video", 9, false},  // bare names count
                                         {"photo", 9, true},
                                         {"photo", 123, true}}) {
    SCOPED_TRACE(c.media_type + " " + std::to_string(c.folder.value_or(-1)));
    EXPECT_EQ(is_media_cache_expired("t1", c.media_type, c.folder, 15), c.expired);
  }
  // Ages the folder's row to 16 minutes, which lies between the two limits asked for below: over
  // 15, under 20.
  exec("UPDATE target_midias SET synced_at = datetime('now', '-16 minutes') WHERE folder_id = 6");
  EXPECT_EQ(is_media_cache_expired("t1", "photo", 6, 15), true);
  EXPECT_EQ(is_media_cache_expired("t1", "photo", 6, 20), false);
  // Rows of t1 must not count for another target.
  EXPECT_EQ(is_media_cache_expired("t2", "photo", 6, 15), true);
}

TEST_F(TargetMidiasTest, TotalEstimateIsAbsentWithoutRow) {
  // One folder row has separate remote ids and counts for its photos (11, 5) and its videos (21,
  // 6).
  exec(
      "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, remote_id_video, "
      "quantidade_fotos, quantidade_videos) VALUES ('t1', 'a', 'a', 11, 21, 5, 6)");
  exec(
      "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, quantidade_fotos) "
      "VALUES ('t1', 'b', 'b', 12, NULL)");
  using Est = std::expected<std::optional<std::int64_t>, std::string>;
  EXPECT_EQ(get_target_media_total_estimate("t1", "photo", 11), Est(5));
  EXPECT_EQ(get_target_media_total_estimate("t1", "video", 21), Est(6));
  // 11 is the photo id of folder a, so asking for videos with it matches no row, and that is an
  // absent estimate and not an error.
  EXPECT_EQ(get_target_media_total_estimate("t1", "video", 11), Est(std::nullopt));
  EXPECT_EQ(get_target_media_total_estimate("t1", "photo", 99), Est(std::nullopt));
  EXPECT_EQ(get_target_media_total_estimate("t2", "photo", 11), Est(std::nullopt));
  // Here the row exists but its count is NULL, which is reported as an error, unlike a row that is
  // not there.
  const auto null_count = get_target_media_total_estimate("t1", "photo", 12);
  ASSERT_FALSE(null_count);
  EXPECT_TRUE(null_count.error().starts_with("Erro ao buscar total por folder: "))
      << null_count.error();

  // Without a folder the estimate comes from the target's totals in target_metrics and is absent
  // until that row exists.
  EXPECT_EQ(get_target_media_total_estimate("t1", "photo", std::nullopt), Est(std::nullopt));
  exec("INSERT INTO target_metrics (target_id, total_fotos, total_videos) VALUES ('t1', 300, 40)");
  EXPECT_EQ(get_target_media_total_estimate("t1", "photo", std::nullopt), Est(300));
  EXPECT_EQ(get_target_media_total_estimate("t1", "video", std::nullopt), Est(40));
  // The kind is compared with its case: "Photo" is not taken as "photo" and gets the video total,
  // 40.
  EXPECT_EQ(get_target_media_total_estimate("t1", "Photo", std::nullopt), Est(40));
}

TEST_F(TargetMidiasTest, ReadFailuresCarryTheirTexts) {
  exec("DROP TABLE target_midias");
  EXPECT_EQ(get_cached_photos_page("t1", 3, 1, 10).error(),
            "Erro ao preparar query photos page: no such table: target_midias");
  // The root and folder checks have texts of their own, so a message tells which of the two
  // failed.
  EXPECT_EQ(is_media_cache_expired("t1", "photo", std::nullopt, 15).error(),
            "Erro ao checar TTL (root): no such table: target_midias");
  EXPECT_EQ(is_media_cache_expired("t1", "photo", 3, 15).error(),
            "Erro ao checar TTL (folder): no such table: target_midias");
  EXPECT_EQ(get_target_midias("t1").error(),
            "Erro ao preparar query: no such table: target_midias");
  // The same column names without constraints, so that a NULL file_name can be stored. The queries
  // now prepare, and the failure moves to reading the rows.
  exec(
      "CREATE TABLE target_midias (target_id TEXT, file_name TEXT, folder_id INTEGER, "
      "file_size INTEGER, remote_id INTEGER, media_type TEXT, mini_url TEXT, med_url TEXT, "
      "arquivo_url TEXT, thumbnail_url TEXT, price_cents INTEGER, capa_album INTEGER, "
      "processing INTEGER, duration_seconds INTEGER, remote_created_at TEXT, "
      "remote_updated_at TEXT, synced_at TEXT)");
  exec(
      "INSERT INTO target_midias (target_id, file_name, folder_id, media_type, synced_at) "
      "VALUES ('t1', NULL, 0, 'photo', 'x')");
  // The NULL name sits in the root as a photo, so both this page and the full listing below run
  // into it.
  EXPECT_TRUE(get_cached_photos_page("t1", std::nullopt, 1, 10)
                  .error()
                  .starts_with("Erro ao coletar photos page (root): Invalid column type Null"));
  EXPECT_TRUE(get_target_midias("t1").error().starts_with("Erro ao coletar resultados: "));
}

}  // namespace
}  // namespace tovrel::database::repositories

namespace tovrel::database::repositories {
namespace {

// Does not use the fixture, because the pool needs settings of its own.
TEST(TargetMidiasPoolTest, CheckoutFailureIsLoggedAndReturned) {
  PoolSettings settings;
  // One connection that the test itself will hold, and a short timeout so that each failing call
  // costs about 30 ms.
  settings.max_connections = 1;
  settings.checkout_timeout = std::chrono::milliseconds(30);
  auto db = test::UserDb::open("pool1", settings);
  ASSERT_TRUE(db) << db.error();
  // Has to stay in scope to the end of the test: giving the connection back would let the calls
  // below succeed.
  auto held = db->conn();
  test::LogCapture capture;
  EXPECT_EQ(get_target_midias("t1").error(),
            "Erro ao obter conexão: timed out waiting for connection");
  EXPECT_EQ(get_cached_photos_page("t1", 1, 1, 1).error(),
            "Erro ao obter conexão: timed out waiting for connection");
  // Two calls failed but one matching entry is expected. Both failures reach their callers through
  // the returned error.
  const auto logged = capture->matching("[Database] - deu erro ao pegar conexão do banco");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "app::database::repositories::target_midias");
  EXPECT_EQ(telemetry::value_text(logged[0].find("target_id")->value), "t1");
}

}  // namespace
}  // namespace tovrel::database::repositories
