// The commands over a target's cached remote folder map, and the subfolder commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "interface/sync/folders.hpp"
#include "interface/sync/sync_fixture.hpp"
#include "shared/time.hpp"
#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::interface::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Covers two groups of commands: the cached map between a target's local folders and their remote
// ids, and the discovery and registering of subfolders. The cache holds one row for each target
// and path, with separate photo and video ids, so caching one media type adds to what the other
// stored. The tests fill it through cache() or plain SQL and read it back through the commands;
// only the expiry table calls its function directly, to pass a fixed time. The subfolder tests
// work on a real directory tree or on arguments alone.
constexpr std::string_view kNoDatabase = "Database não inicializado. Faça login primeiro.";

class FolderCacheTest : public test::SyncCommandsTest {
 protected:
  // Goes through ok(), so a refused call fails the test here, and hands back the answer for tests
  // that check it.
  json cache(const char* media_type, json folders, const char* target = "t1") {
    return ok("cache_folders", {{"targetId", target},
                                {"targetType", "album"},
                                {"mediaType", media_type},
                                {"folders", std::move(folders)}});
  }
};

TEST_F(FolderCacheTest, CachedFoldersRoundTripWithLenientElements) {
  test::LogCapture logs;
  // Nothing in an odd element fails the call. The 7 has no fields and becomes a row with an empty
  // path; in the last element the fractional id, the oversized id_pai, the text ordem and the
  // numeric nome fall back to 0 or an empty string, and only its path survives.
  EXPECT_EQ(cache("photo", json::array({{{"id", 10},
                                         {"nome", "Festa"},
                                         {"id_pai", 3},
                                         {"ordem", 2},
                                         {"quantidade_arquivos", 5},
                                         {"local_path", "2024/festa"}},
                                        {{"id", 11}, {"nome", "Cerimônia"}, {"ordem", 1}},
                                        7,
                                        {{"id", 1.5},
                                         {"id_pai", 18446744073709551615u},
                                         {"ordem", "4"},
                                         {"nome", 9},
                                         {"local_path", "odd"}}})),
            nullptr);
  ASSERT_EQ(logs->matching("Pastas cacheadas com sucesso").size(), 1u);
  // The count is that of the elements received, the bare 7 included.
  EXPECT_EQ(telemetry::value_text(logs->matching("Cacheando pastas")[0].find("count")->value), "4");
  // The video side of an existing path fills the same row and keeps its name.
  EXPECT_EQ(cache("video", json::array({{{"id", 20},
                                         {"nome", "Outro nome"},
                                         {"ordem", 9},
                                         {"quantidade_arquivos", 2},
                                         {"local_path", "2024/festa"}}})),
            nullptr);

  // Rows stored with id 0 are listed too: 0 counts as a cached photo id, unlike the null of a side
  // that was not cached.
  const json photos = ok("get_cached_folders", {{"targetId", "t1"}, {"mediaType", "photo"}});
  ASSERT_EQ(photos.size(), 4u) << photos;
  // By `ordem`: the bare rows (0) first, then Cerimônia (1), then the photo side's row (9 now).
  EXPECT_EQ(photos[2]["nome"], "Cerimônia");
  EXPECT_EQ(photos[2]["local_path"], "Cerimônia") << "no path: stored under its name";
  // This row was written twice. Its ordem is the 9 of the later video call, while the name, the
  // parent and the count of 5 are still those of the photo call.
  const json festa = photos[3];
  EXPECT_EQ(festa["id"], 10);
  EXPECT_EQ(festa["nome"], "Festa");
  EXPECT_EQ(festa["id_pai"], 3);
  EXPECT_EQ(festa["tipo"], 1);
  EXPECT_EQ(festa["ordem"], 9);
  EXPECT_EQ(festa["quantidade_arquivos"], 5);
  for (const auto& bare : {photos[0], photos[1]}) {
    EXPECT_EQ(bare["id"], 0);
    EXPECT_EQ(bare["id_pai"], 0);
    EXPECT_EQ(bare["ordem"], 0);
    EXPECT_EQ(bare["nome"], "");
  }
  // Both bare rows have ordem 0, so their order is left open. One path is empty, so joining the
  // two gives "odd" either way.
  EXPECT_EQ(photos[0]["local_path"].get<std::string>() + photos[1]["local_path"].get<std::string>(),
            "odd");

  // Any media type but the exact text "photo" is read as video, including "Photo" and the empty
  // string. Only the one path that has a video id is listed.
  for (const char* other : {"video", "Photo", ""}) {
    const json videos = ok("get_cached_folders", {{"targetId", "t1"}, {"mediaType", other}});
    ASSERT_EQ(videos.size(), 1u) << other;
    EXPECT_EQ(videos[0]["id"], 20);
    EXPECT_EQ(videos[0]["tipo"], 2);
    EXPECT_EQ(videos[0]["quantidade_arquivos"], 2);
  }

  const json rows = ok("get_target_folders", {{"targetId", "t1"}});
  ASSERT_EQ(rows.size(), 4u);
  // Here the rows come by path instead of ordem, so the empty path is first, and both remote ids
  // stand in the same row.
  EXPECT_EQ(rows[0]["local_path"], "");
  EXPECT_EQ(rows[1]["local_path"], "2024/festa");
  EXPECT_EQ(rows[1]["remote_id_foto"], 10);
  EXPECT_EQ(rows[1]["remote_id_video"], 20);
  EXPECT_EQ(rows[2]["remote_id_video"], nullptr);
  EXPECT_EQ(ok("get_target_folders", {{"targetId", "t2"}}), json::array());
}

TEST_F(FolderCacheTest, FolderIdOfAPathIsLookedUpNormalised) {
  cache("photo", json::array({{{"id", 10}, {"nome", "festa"}, {"local_path", "2024/festa"}}}));
  // A leading "./", backslashes, a trailing slash and blanks around a segment are evened out
  // before the lookup; letter case is not. A path that is known but has no id for the media type
  // answers null, the same as an unknown path.
  const struct {
    const char* path;
    const char* media;
    json expected;
  } cases[] = {
      {"2024/festa", "photo", 10},      {"./2024\\festa/", "photo", 10},
      {" 2024 / festa ", "photo", 10},  {"2024/Festa", "photo", nullptr},
      {"2024/festa", "video", nullptr}, {"", "photo", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("get_folder_id_for_path",
                 {{"targetId", "t1"}, {"localPath", c.path}, {"mediaType", c.media}}),
              c.expected)
        << c.path << " " << c.media;
  }
}

TEST_F(FolderCacheTest, ExpiryCountsWholeMinutesSinceTheNewestRow) {
  // A fixed noon makes the ages exact, which the command could not offer since it uses the clock.
  const auto now = *shared::parse_db_timestamp("2025-03-10 12:00:00");
  EXPECT_EQ(is_folder_cache_expired("t1", 1000, now).value_or(false), true) << "no rows";
  // The age is cut to whole minutes and has to exceed the limit: 10:59:59 is 3601 seconds old, so
  // 60 minutes, which is not over 60, while 10:58:59 gives 61 and is. 13:30 at +02:00 is 11:30
  // UTC, so 30 minutes. A time ahead gives a negative age, -5 for 12:05, but 30 seconds ahead is
  // cut to 0, which is over -1. Unreadable text counts as 525600 minutes, or 365 days, so it
  // expires only below that limit.
  const struct {
    const char* synced_at;
    std::int64_t max_age;
    bool expired;
  } cases[] = {
      {"2025-03-10 11:59:30", 0, false},
      {"2025-03-10 11:58:59", 0, true},
      {"2025-03-10 11:00:00", 60, false},
      {"2025-03-10 10:59:59", 60, false},
      {"2025-03-10 10:58:59", 60, true},
      {"2025-03-10T13:30:00+02:00", 30, false},
      {"2025-03-10T13:30:00+02:00", 29, true},
      {"2025-03-10 11:50:00 UTC", 9, true},
      {"2025-03-10 11:50:00UTC", 10, false},
      {"2025-03-10 12:05:00", 0, false},
      {"2025-03-10 12:05:00", -1, false},
      {"2025-03-10 12:00:30", -1, true},
      {"ontem", 525599, true},
      {"ontem", 525600, false},
  };
  for (const auto& c : cases) {
    // Leaves each case with just its own row, as rows from earlier cases would also count towards
    // the age.
    exec("DELETE FROM target_folders");
    exec(
        "INSERT INTO target_folders (target_id, local_path, nome, synced_at) VALUES ('t1', 'a', "
        "'a', ?1)",
        {c.synced_at});
    const auto expired = is_folder_cache_expired("t1", c.max_age, now);
    ASSERT_TRUE(expired.has_value());
    EXPECT_EQ(*expired, c.expired) << c.synced_at << " " << c.max_age;
  }
  // Through the command, against the clock.
  exec("DELETE FROM target_folders");
  // synced_at is left out so that the table's default fills it with the current time. The row is
  // then well within five minutes.
  exec("INSERT INTO target_folders (target_id, local_path, nome) VALUES ('t1', 'b', 'b')");
  EXPECT_EQ(ok("is_folder_cache_expired", {{"targetId", "t1"}, {"maxAgeMinutes", 5}}), false);
  // A row that has no time at all counts as expired, just like a target without rows.
  exec("UPDATE target_folders SET synced_at = NULL");
  EXPECT_EQ(ok("is_folder_cache_expired", {{"targetId", "t1"}, {"maxAgeMinutes", 5}}), true);
}

TEST_F(FolderCacheTest, ClearsOneTargetOrAll) {
  cache("photo", json::array({{{"id", 1}, {"nome", "a"}}}), "t1");
  cache("photo", json::array({{{"id", 2}, {"nome", "b"}}}), "t2");
  // Clearing a target that has no rows is a success, not an error.
  EXPECT_EQ(ok("clear_folder_cache", {{"targetId", "nenhum"}}), nullptr);
  EXPECT_EQ(ok("clear_folder_cache", {{"targetId", "t1"}}), nullptr);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM target_folders WHERE target_id = 't1'"), 0);
  // The row left over is that of t2, which shows that the first clearing was limited to its
  // target.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM target_folders"), 1);
  // An argument the command does not know is ignored.
  EXPECT_EQ(ok("clear_all_folder_cache", {{"qualquer", 1}}), nullptr);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM target_folders"), 0);
}

TEST_F(FolderCacheTest, AFailingElementStopsTheListAndKeepsTheOnesBefore) {
  // The elements below have only a name, which is also stored as their path, so the trigger hits
  // exactly the second of three.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON target_folders WHEN NEW.local_path = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'recusado'); END");
  const json error =
      failed("cache_folders",
             {{"targetId", "t1"},
              {"targetType", "album"},
              {"mediaType", "photo"},
              {"folders", json::array({{{"nome", "a"}}, {{"nome", "b"}}, {{"nome", "c"}}})}});
  EXPECT_EQ(error, json({{"Database", "Erro ao salvar pasta no cache: recusado"}}));
  // The rows are not undone as a group: "a" was stored before the failure and stays, and "c" is
  // not reached.
  EXPECT_EQ(db->texts("SELECT local_path FROM target_folders"), std::vector<std::string>{"a"});

  // Without json::array the inner braces build an object, {"nome":"a"}. The list itself has to be
  // a list, however lenient its elements are.
  const json not_a_list = failed("cache_folders", {{"targetId", "t1"},
                                                   {"targetType", "album"},
                                                   {"mediaType", "photo"},
                                                   {"folders", {{"nome", "a"}}}});
  EXPECT_EQ(not_a_list,
            "invalid args `folders` for command `cache_folders`: invalid type: map, "
            "expected a sequence");
}

// An empty folder list fails as well, so the missing database is noticed even with nothing to
// store. get_cached_folders is the one command here with a different text, the request to log in.
TEST_F(FolderCacheTest, BeforeLoginEveryCommandFailsAsDatabase) {
  db.reset();
  const json no_db = {{"Database", kNoDatabase}};
  EXPECT_EQ(failed("cache_folders", {{"targetId", "t1"},
                                     {"targetType", "album"},
                                     {"mediaType", "photo"},
                                     {"folders", json::array()}}),
            no_db);
  EXPECT_EQ(failed("get_target_folders", {{"targetId", "t1"}}), no_db);
  EXPECT_EQ(failed("get_folder_id_for_path",
                   {{"targetId", "t1"}, {"localPath", "a"}, {"mediaType", "photo"}}),
            no_db);
  EXPECT_EQ(failed("is_folder_cache_expired", {{"targetId", "t1"}, {"maxAgeMinutes", 1}}), no_db);
  EXPECT_EQ(failed("clear_folder_cache", {{"targetId", "t1"}}), no_db);
  EXPECT_EQ(failed("clear_all_folder_cache"), no_db);
  EXPECT_EQ(failed("get_cached_folders", {{"targetId", "t1"}, {"mediaType", "photo"}}),
            json({{"Database", "Você precisa fazer login para acessar esta funcionalidade."}}));
}

class SubfolderCommandsTest : public test::SyncCommandsTest {};

TEST_F(SubfolderCommandsTest, DiscoversToTheDefaultDepthAndAnswersFailuresByVariant) {
  const auto root = test::fresh_dir("subfolders");
  std::string deep;
  // Builds the path n/n/.../n with eleven levels, one more than the default depth reaches.
  for (int level = 1; level <= 11; ++level) deep += (level == 1 ? "" : "/") + std::string("n");
  fs::create_directories(root / deep);
  // The hidden folder, "@eaDir" and the symbolic link must not appear. If any were listed, or the
  // link followed, the count would be above ten.
  fs::create_directories(root / ".oculta" / "x");
  fs::create_directories(root / "@eaDir");
  fs::create_directory_symlink(root / "n", root / "atalho");

  const auto listed = call("discover_subfolders", {{"rootPath", root.string()}});
  const json all = listed.value;
  ASSERT_EQ(all.size(), 10u) << "ten levels by default";
  EXPECT_TRUE(
      listed.text.starts_with(R"([{"relative_path":"n","name":"n","parent_path":null,"depth":1},)"))
      << listed.text;
  EXPECT_EQ(all[9]["depth"], 10);
  // A null depth is the same as none given, so the default of ten levels applies.
  EXPECT_EQ(ok("discover_subfolders", {{"rootPath", root.string()}, {"maxDepth", nullptr}}).size(),
            10u);
  EXPECT_EQ(call("discover_subfolders", {{"rootPath", root.string()}, {"maxDepth", 2}}).text,
            R"([{"relative_path":"n","name":"n","parent_path":null,"depth":1},)"
            R"({"relative_path":"n/n","name":"n","parent_path":"n","depth":2}])");

  // A root that does not exist has an error kind of its own, whereas a negative depth is refused
  // while the arguments are read and comes back as a plain string.
  const std::string gone = (root / "sumiu").string();
  EXPECT_EQ(failed("discover_subfolders", {{"rootPath", gone}}),
            json({{"NotFound", "Diretório não existe: " + gone}}));
  EXPECT_EQ(failed("discover_subfolders", {{"rootPath", root.string()}, {"maxDepth", -1}}),
            "invalid args `maxDepth` for command `discover_subfolders`: invalid value: integer "
            "`-1`, expected u32");
}

TEST_F(SubfolderCommandsTest, RegisterFoldersReadsBothFormsAndAnswersObjects) {
  const auto args = [](json folders) {
    return json{{"targetId", "t1"},
                {"targetType", "album"},
                {"folders", std::move(folders)},
                {"mediaType", "photo"}};
  };
  EXPECT_EQ(ok("register_folders", args(json::array())), json::array());
  // A folder may be an object or an array in the order path, name, parent, depth. Both are
  // answered as objects: the unknown key `extra` is dropped, and the parent missing from the first
  // becomes null.
  const auto echoed =
      call("register_folders",
           args(json::array({{{"relative_path", "a"}, {"name", "a"}, {"depth", 1}, {"extra", 1}},
                             json::array({"a/b", "b", "a", 2})})));
  EXPECT_EQ(echoed.text, R"([{"relative_path":"a","name":"a","parent_path":null,"depth":1},)"
                         R"({"relative_path":"a/b","name":"b","parent_path":"a","depth":2}])");

  // Unlike cached folders, these elements are read strictly. An array needs all four values, so
  // three are refused even though the parent may be null, and a wrong value is reported with the
  // name of its field in both forms.
  const struct {
    json element;
    const char* detail;
  } refused[] = {
      {{{"relative_path", "a"}, {"name", "a"}, {"depth", -1}},
       "invalid value: integer `-1`, expected u32 for field `depth`"},
      {{{"relative_path", "a"}, {"depth", 1}}, "missing field `name`"},
      {json::array({"a", "a", nullptr}),
       "invalid length 3, expected struct DiscoveredFolder with 4 elements"},
      {"a", "invalid type: string \"a\", expected struct DiscoveredFolder"},
      {json::array({"a", "a", 5, 1}),
       "invalid type: integer `5`, expected a string for field "
       "`parent_path`"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(failed("register_folders", args(json::array({c.element}))),
              std::string("invalid args `folders` for command `register_folders`: ") + c.detail)
        << c.element;
  }
  // Only the empty list and the echoed one got as far as the handler; the five refused calls ended
  // while their arguments were read.
  EXPECT_EQ(ipc.handler_starts("register_folders"), 2u);
}

}  // namespace
}  // namespace tovrel::interface::sync
