// Cached remote media pages against the fake web service, and the lookups of cached media.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "interface/sync/midias.hpp"
#include "interface/sync/sync_fixture.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/token.hpp"

namespace tovrel::interface::sync {
namespace {

using fake::MediaKind;
using nlohmann::json;

// Seeds the fake service with one album: three root photos and one photo inside a folder. Tests
// then watch two sides, the rows cached in the database and the listing requests that the fake has
// recorded, to tell a cached answer from a fetched one.
class MediaPageCommandsTest : public test::SyncCommandsTest {
 protected:
  void SetUp() override {
    SyncCommandsTest::SetUp();
    album_ = fake_->add_target({.title = "Casamento"});
    folder_ = fake_->add_folder(album_.id, MediaKind::photo, "Festa");
    // The dates rise with the number, so raiz3.jpg is the newest and comes first in a cached page,
    // which is sorted newest first.
    for (int i = 1; i <= 3; ++i) {
      json item = fake::FakeService::photo_item("raiz" + std::to_string(i) + ".jpg");
      item["created_at"] = "2024-05-0" + std::to_string(i) + "T10:00:00.000000Z";
      fake_->add_media(album_.id, MediaKind::photo, std::nullopt, item);
    }
    fake_->add_media(album_.id, MediaKind::photo, folder_.id,
                     fake::FakeService::photo_item("festa.jpg"));
  }

  // Values in extra override the defaults, so page_args({{"page", 9}}) asks for page 9 with two
  // items per page.
  json page_args(json extra = json::object()) const {
    json args = {{"targetId", album_.id}, {"targetType", "album"}, {"page", 1}, {"perPage", 2}};
    args.update(extra);
    return args;
  }
  // The trailing star also matches listings of a folder, whose id follows in the path. The result
  // covers requests since the last clear_log.
  std::vector<fake::RecordedRequest> listings() {
    return fake_->requests_matching("GET /api/albuns/*/fotos/listar*");
  }
  static std::vector<std::string> names(const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["nome"]);
    return out;
  }
  // The metrics row refers to a target, so the album has to be registered first. The tests get
  // that by requesting a page before calling this.
  void total_photos(std::int64_t total) {
    exec("INSERT OR REPLACE INTO target_metrics (target_id, total_fotos) VALUES (?1, ?2)",
         {album_.id, total});
  }
  // Shifts the sync time of all cached rows, whatever their target or folder, so staleness can be
  // tested without waiting.
  void age_cache(const char* modifier) {
    exec("UPDATE target_midias SET synced_at = datetime('now', ?1)", {modifier});
  }

  // Must stay above token_, whose initializer reads the token from it; members are built in
  // declaration order.
  test::FakeApi fake_;
  test::ScopedToken token_{fake_->token()};
  test::RecordedWaits waits_;
  fake::Target album_;
  fake::Folder folder_;
};

TEST_F(MediaPageCommandsTest, AStaleCacheIsRefreshedAndAFreshOneServedWithoutARequest) {
  // Ten items per page brings all three photos into the cache, which lets the later request for
  // page 2 be answered locally.
  const json first = ok("get_cached_photos_page", page_args({{"perPage", 10}}));
  EXPECT_EQ(names(first), (std::vector<std::string>{"raiz3.jpg", "raiz2.jpg", "raiz1.jpg"}));
  // The total is read from the stored statistics and not counted from the items, hence 0 beside
  // three photos.
  EXPECT_EQ(first["total"], 0) << "no statistics stored yet";
  ASSERT_EQ(listings().size(), 1u);
  EXPECT_EQ(listings()[0].path, "/api/albuns/" + album_.id + "/fotos/listar");
  EXPECT_EQ(listings()[0].query, "page=1&perPage=10");

  const auto reply = call("get_cached_photos_page", page_args({{"page", 2}}));
  std::vector<std::string> keys;
  // Plain nlohmann::json sorts its keys, so the field order can only be checked by parsing the raw
  // text with ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(reply.text);
  for (const auto& entry : ordered["items"][0].items()) keys.push_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "nome", "mini_url", "med_url", "arquivo_url",
                                            "preco_cents", "capa_album", "id_pasta", "created_at",
                                            "updated_at"}));
  // With two items per page, newest first, page 1 holds raiz3 and raiz2 and leaves raiz1 for page
  // 2.
  EXPECT_EQ(names(reply.value), std::vector<std::string>{"raiz1.jpg"}) << "from the cache";
  EXPECT_EQ(reply.value["items"][0]["created_at"], "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ(listings().size(), 1u) << "the fresh cache asks nothing";

  total_photos(3);
  EXPECT_EQ(ok("get_cached_photos_page", page_args())["total"], 3);
  // One minute beyond the 15 minute limit, so the next call has to ask the service again.
  age_cache("-16 minutes");
  ok("get_cached_photos_page", page_args());
  EXPECT_EQ(listings().size(), 2u) << "stale after 15 minutes";
}

TEST_F(MediaPageCommandsTest, AnEmptyPageWithAnEstimateIsFetchedOnceAndKeepsTheEstimate) {
  ok("get_cached_photos_page", page_args());
  ASSERT_EQ(listings().size(), 1u);
  // Page 9 starts after 16 items and is empty. Without stored statistics the total is 0, so the
  // empty answer is accepted as it is.
  EXPECT_EQ(ok("get_cached_photos_page", page_args({{"page", 9}})),
            json({{"items", json::array()}, {"total", 0}}))
      << "fresh, empty and nothing expected: no request";
  EXPECT_EQ(listings().size(), 1u);

  // Any total above 0 makes an empty page suspicious, even here, where 12 photos could never reach
  // page 9 at two per page.
  total_photos(12);
  test::LogCapture logs;
  EXPECT_EQ(ok("get_cached_photos_page", page_args({{"page", 9}})),
            json({{"items", json::array()}, {"total", 12}}));
  ASSERT_EQ(listings().size(), 2u) << "one refetch, not two";
  EXPECT_EQ(listings()[1].query, "page=9&perPage=2");
  const auto line = logs->matching("Cache de fotos vazio com total>0; forçando refresh da página");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(telemetry::value_text(line[0].find("folder_id")->value), "None");

  // The page is still empty and the total still 12, yet the count rises by one only: the forced
  // request is not followed by a second one for the empty page.
  EXPECT_EQ(ok("get_cached_photos_page", page_args({{"page", 9}, {"forceRefresh", true}}))["total"],
            12);
  EXPECT_EQ(listings().size(), 3u) << "a forced refresh counts as the refresh";
}

TEST_F(MediaPageCommandsTest, FolderSelectorAndPageNumbers) {
  // A missing, null, zero or negative folder id selects the album root.
  const json root_forms[] = {
      json::object(), {{"folderId", nullptr}}, {{"folderId", 0}}, {{"folderId", -3}}};
  for (const auto& form : root_forms) {
    fake_->clear_log();
    // Without ageing, the rows stored by the previous round would still be fresh and no request
    // would be made. The cleared log keeps the count at one per round.
    age_cache("-1 hour");
    EXPECT_EQ(names(ok("get_cached_photos_page", page_args(form))).size(), 2u) << form;
    ASSERT_EQ(listings().size(), 1u) << form;
    EXPECT_EQ(listings()[0].path, "/api/albuns/" + album_.id + "/fotos/listar") << form;
  }
  // The root is fresh at this point, yet the folder is still fetched, so the freshness of one does
  // not vouch for the other.
  const json folder = ok("get_cached_photos_page", page_args({{"folderId", folder_.id}}));
  EXPECT_EQ(names(folder), std::vector<std::string>{"festa.jpg"});
  EXPECT_EQ(folder["items"][0]["id_pasta"], folder_.id);
  EXPECT_EQ(listings().back().path,
            "/api/albuns/" + album_.id + "/fotos/listar/" + std::to_string(folder_.id));

  const std::int64_t far = std::numeric_limits<std::int64_t>::max();
  // raiz3.jpg is absent because each root fetch above took only page 1 with two items, so just
  // raiz1 and raiz2 are cached. Pages 0 and -5 act as page 1, while the extreme values give an
  // empty page instead of an error.
  const struct {
    std::int64_t page;
    std::vector<std::string> names;
  } pages[] = {
      {0, {"raiz2.jpg", "raiz1.jpg"}},
      {-5, {"raiz2.jpg", "raiz1.jpg"}},
      {std::numeric_limits<std::int64_t>::min(), {}},
      {far, {}},
      {(std::int64_t{1} << 32) + 2, {}},
  };
  fake_->clear_log();
  for (const auto& p : pages) {
    EXPECT_EQ(names(ok("get_cached_photos_page", page_args({{"page", p.page}}))), p.names)
        << p.page;
  }
  EXPECT_TRUE(listings().empty()) << "the root is fresh and nothing is expected";
  // Page 2^32 + 2 is requested from the service as page 2, since its low 32 bits are 2. The answer
  // stays empty because the cache is still read at the full page number.
  EXPECT_EQ(ok("get_cached_photos_page",
               page_args({{"page", (std::int64_t{1} << 32) + 2}, {"forceRefresh", true}}))["items"],
            json::array());
  ASSERT_EQ(listings().size(), 1u);
  EXPECT_EQ(listings()[0].query, "page=2&perPage=2") << "the listing takes the low 32 bits";
}

TEST_F(MediaPageCommandsTest, RegistrationKeepsAStoredNameAndChecksTheKindFirst) {
  // Requesting a page also registers the target, and that step must not overwrite a name already
  // stored.
  exec("INSERT INTO targets (id, type, name) VALUES (?1, 'album', 'Casamento da Ana')",
       {album_.id});
  ok("get_cached_photos_page", page_args());
  EXPECT_EQ(db->texts("SELECT name FROM targets WHERE id = '" + album_.id + "'"),
            std::vector<std::string>{"Casamento da Ana"});

  // This album is unknown to the database, so registration stores the fallback name Target and not
  // the title held by the service.
  const auto other = fake_->add_target({.title = "Outro"});
  ok("get_cached_photos_page", page_args({{"targetId", other.id}}));
  EXPECT_EQ(db->texts("SELECT type || '|' || name FROM targets WHERE id = '" + other.id + "'"),
            std::vector<std::string>{"album|Target"});

  fake_->clear_log();
  // The table's CHECK constraint rejects the kind during registration, which comes before the
  // listing; the empty request log proves that order.
  const json error = failed("get_cached_photos_page", page_args({{"targetType", "pasta"}}));
  ASSERT_TRUE(error.contains("Database")) << error;
  EXPECT_TRUE(error["Database"].get<std::string>().starts_with(
      "Erro ao criar/atualizar target: CHECK constraint failed"))
      << error;
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(MediaPageCommandsTest, AListingFailureIsNetworkAndLeavesTheCache) {
  ok("get_cached_photos_page", page_args());
  // The cache must be stale, or the call would be answered from it and never meet the fault.
  age_cache("-1 hour");
  // Joining the sync time to the name makes a mere touch of a row visible, not only a changed set
  // of files.
  const auto before = db->texts("SELECT file_name || synced_at FROM target_midias ORDER BY 1");
  fake_->add_fault(fake::Fault("GET /api/albuns/*/fotos/listar*").status(500, "fora").always());
  const json error = failed("get_cached_photos_page", page_args());
  ASSERT_TRUE(error.contains("Network")) << error;
  EXPECT_EQ(error["Network"],
            "Failed after 3 retries (get_photos_page): GET albuns/" + album_.id +
                "/fotos/listar?page=1&perPage=2: status 500 Internal Server Error");
  // Three retries after the first try make four attempts, plus the successful fetch that filled
  // the cache.
  EXPECT_EQ(listings().size(), 5u) << "the first fetch and four attempts";

  // The status fault applies to every request, so it has to go before the next one can be seen on
  // its own.
  fake_->clear_faults();
  fake_->add_fault(
      fake::Fault("GET /api/albuns/*/fotos/listar*").body("<html>erro</html>").always());
  // A body that is not JSON is reported under the same Network key as a failed status.
  const json html = failed("get_cached_photos_page", page_args());
  EXPECT_TRUE(html.contains("Network")) << html;
  EXPECT_EQ(db->texts("SELECT file_name || synced_at FROM target_midias ORDER BY 1"), before);
  EXPECT_EQ(db->texts("SELECT file_name || synced_at FROM target_midias ORDER BY 1"), before);
}

// An evento target is listed under /api/events rather than /api/albuns. The item shows how gaps
// are mapped: a null thumbnail stays null, while a video outside any folder gets id_pasta 0.
TEST_F(MediaPageCommandsTest, VideoPagesMapTheirItems) {
  const auto event = fake_->add_target({.kind = fake::TargetKind::evento, .title = "Maratona"});
  json video = fake::FakeService::video_item("largada.mp4");
  video["duracao"] = 42;
  video["tamanho"] = 1000;
  video["thumbnail_url"] = nullptr;
  fake_->add_media(event.id, MediaKind::video, std::nullopt, video);
  const auto reply =
      call("get_cached_videos_page",
           {{"targetId", event.id}, {"targetType", "evento"}, {"page", 1}, {"perPage", 10}});
  ASSERT_TRUE(reply.ok) << reply.text;
  ASSERT_EQ(reply.value["items"].size(), 1u);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(reply.text);
  for (const auto& entry : ordered["items"][0].items()) keys.push_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "nome", "arquivo_url", "thumbnail_url",
                                            "preco_cents", "duracao", "tamanho", "id_pasta",
                                            "processing", "created_at", "updated_at"}));
  const json item = reply.value["items"][0];
  EXPECT_EQ(item["duracao"], 42);
  EXPECT_EQ(item["tamanho"], 1000);
  EXPECT_EQ(item["thumbnail_url"], nullptr);
  EXPECT_EQ(item["id_pasta"], 0);
  EXPECT_EQ(fake_->requests_matching("GET /api/events/*/videos/listar*").size(), 1u);
}

// Writes cached rows straight into the database, so lookups are tested without a service. The
// target t1 is inserted first because cached media refer to it by foreign key.
class MediaLookupTest : public test::SyncCommandsTest {
 protected:
  void SetUp() override {
    SyncCommandsTest::SetUp();
    exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')");
  }
  void cached(const char* name, std::int64_t folder = 0, const char* kind = "photo") {
    exec(
        "INSERT INTO target_midias (target_id, file_name, folder_id, media_type) VALUES ('t1', "
        "?1, ?2, ?3)",
        {name, folder, kind});
  }
  // A null folder leaves the key out of the arguments, which tests a missing folderId rather than
  // an explicit null.
  json exists(const char* name, json folder = nullptr) {
    json args = {{"targetId", "t1"}, {"fileName", name}};
    if (!folder.is_null()) args["folderId"] = folder;
    return ok("file_exists_in_target", args);
  }
};

// Trailing slashes and "." parts are ignored before the last part is taken, so "a/b/" gives "b". A
// leading dot does not start an extension, which keeps ".hidden" whole. Input with no usable last
// part, such as "///" or "a/..", is returned unchanged.
TEST(FileNameStem, LastPartUpToItsLastDot) {
  const struct {
    const char* name;
    const char* stem;
  } cases[] = {
      {"IMG_0001.jpg", "IMG_0001"},
      {"2024/festa/IMG_0001.jpg", "IMG_0001"},
      {"archive.tar.gz", "archive.tar"},
      {".hidden", ".hidden"},
      {"semponto", "semponto"},
      {"final.", "final"},
      {"a/b/", "b"},
      {"a/./b.jpg", "b"},
      {"", ""},
      {"///", "///"},
      {"a/..", "a/.."},
      {".", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_stem(c.name), c.stem) << c.name;
}

TEST_F(MediaLookupTest, NamesMatchExactlyOrByStemInTheGivenFolder) {
  cached("IMG_0001");
  cached("IMG_0002.jpg");
  cached("IMG_0003.JPG");
  cached("archive.tar");
  cached(".hidden");
  cached("clip.mp4", 0, "video");
  cached("F7.jpg", 7);
  cached("neg.jpg", -2);
  // A stored name matches if it equals the given name in full or equals the stem of the given
  // name; stored names are not shortened. So IMG_0001.jpg finds IMG_0001, but
  // 2024/festa/IMG_0002.jpg misses IMG_0002.jpg, because neither the full path nor IMG_0002 is
  // stored. Case counts, and the media kind does not. A missing folder means folder 0, and -2 is
  // looked up as given, unlike in the page commands.
  const struct {
    const char* name;
    json folder;
    bool found;
  } cases[] = {
      {"IMG_0001.jpg", nullptr, true},
      {"IMG_0002.jpg", nullptr, true},
      {"IMG_0003.jpg", nullptr, false},
      {"2024/festa/IMG_0001.jpg", nullptr, true},
      {"2024/festa/IMG_0002.jpg", nullptr, false},
      {"archive.tar.gz", nullptr, true},
      {".hidden", nullptr, true},
      {".hidden.jpg", nullptr, true},
      {"clip.mp4", nullptr, true},
      {"F7.jpg", nullptr, false},
      {"F7.jpg", 7, true},
      {"F7.jpg", 0, false},
      {"neg.jpg", -2, true},
      {"neg.jpg", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exists(c.name, c.folder), c.found) << c.name << " in " << c.folder;
  }
}

TEST_F(MediaLookupTest, ASlowLookupIsLoggedAndTheListIsByName) {
  cached("b.jpg");
  cached("a.mp4", 9, "video");
  test::LogCapture logs;
  auto tick = std::chrono::steady_clock::time_point{};
  // Each reading moves the time on by one step, so the lookup's start and end readings lie exactly
  // 40 ms apart.
  const auto clock = [&tick] {
    tick += std::chrono::milliseconds(40);
    return tick;
  };
  EXPECT_EQ(file_exists_in_target("t1", "b.jpg", std::nullopt, clock), true);
  const auto slow = logs->matching("[Database] file_exists_in_target demorou mais de 50ms");
  ASSERT_EQ(slow.size(), 0u) << "40 ms is not slow";
  tick = {};
  // A step of 51 ms is just over the limit and appears unchanged as the logged duration.
  const auto slower = [&tick] {
    tick += std::chrono::milliseconds(51);
    return tick;
  };
  EXPECT_EQ(file_exists_in_target("t1", "x.jpg", std::nullopt, slower), false);
  const auto logged = logs->matching("[Database] file_exists_in_target demorou mais de 50ms");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(telemetry::value_text(logged[0].find("duration_ms")->value), "51");
  EXPECT_EQ(telemetry::value_text(logged[0].find("exists")->value), "false");

  // Sorted by file name: a.mp4 comes first although it was inserted last and lies in a higher
  // folder.
  const json rows = ok("get_target_midias", {{"targetId", "t1"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["file_name"], "a.mp4");
  EXPECT_EQ(rows[0]["folder_id"], 9);
  EXPECT_EQ(rows[0]["media_type"], "video");
  EXPECT_EQ(rows[1]["file_size"], nullptr);
  // An unknown target gives an empty list, not an error.
  EXPECT_EQ(ok("get_target_midias", {{"targetId", "t2"}}), json::array());
}

}  // namespace
}  // namespace tovrel::interface::sync
