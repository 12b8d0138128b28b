// The monitoring configuration commands and the folder selection, through the dispatcher over a
// real user database.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "interface/monitoring/commands_fixture.hpp"
#include "interface/monitoring/config.hpp"
#include "platform/bookmark.hpp"
#include "shared/base64.hpp"
#include "support/log_capture.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::interface::monitoring {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends the monitoring configuration and folder selection commands through the dispatcher and then
// reads the tables back with SQL, so that both the reply and the stored row are checked. The
// fixture supplies the database, the seeding helpers and an app handle whose folder picker takes
// its answers from a queue. Table-driven tests reset or reuse rows between cases, and the expected
// strings often join several columns into one. Dropping the database in the middle of a test
// stands for the state before login.
constexpr std::string_view kNoDatabase = "Database não inicializado. Faça login primeiro.";

// The reply form of a database error, one key holding the text, for comparison with a whole reply
// value.
json database_error(const std::string& text) { return {{"Database", text}}; }

class ConfigTest : public test::MonitoringCommandsTest {};

// The part after the colon is the target id; the part before it is not compared with the stored
// type. No colon or two colons is an error, whereas an id that matches nothing, even an empty one
// as in album:, answers null.
TEST_F(ConfigTest, GetMonitoringWantsExactlyOneColon) {
  target("42", "Quarenta e dois");
  monitoring("42");
  const struct {
    const char* id;
    json expected;  // the target id answered, null, or the error
  } cases[] = {
      {"album:42", "42"},
      {"x:42", "42"},  // any kind is accepted
      {"album:7", nullptr},
      {"album:", nullptr},
      {"42", database_error("ID de monitor inválido (esperado 'tipo:hash'): 42")},
      {"album:4:2", database_error("ID de monitor inválido (esperado 'tipo:hash'): album:4:2")},
  };
  for (const auto& c : cases) {
    const auto reply = call("get_monitoring", {{"id", c.id}});
    // The expected value also says which kind of outcome is due: an object is an error, a string
    // or null is a success.
    if (c.expected.is_object()) {
      EXPECT_FALSE(reply.ok) << c.id;
      EXPECT_EQ(reply.value, c.expected) << c.id;
    } else {
      ASSERT_TRUE(reply.ok) << c.id << ": " << reply.text;
      // A null answer has no target_id to read, so it is compared as it is.
      EXPECT_EQ(reply.value.is_null() ? json(nullptr) : reply.value["target_id"], c.expected)
          << c.id;
    }
  }
  // The target was stored as an album, and it is found under evento all the same.
  const auto found = ok("get_monitoring", {{"id", "evento:42"}});
  EXPECT_EQ(found["target_name"], "Quarenta e dois");
  EXPECT_EQ(found["total_files_discovered"], 0);
  EXPECT_EQ(found["folder_id"], nullptr);
}

// Removal marks the row with a time and keeps it. A malformed id must change nothing, while a
// well-formed id without a monitoring is a quiet success.
TEST_F(ConfigTest, DeleteMonitoringWantsExactlyOneColon) {
  const struct {
    const char* id;
    std::optional<std::string> error;
    const char* removed;  // the target whose monitoring must be gone afterwards
  } cases[] = {
      {"evento:7", std::nullopt, "7"},
      {"qualquer:8", std::nullopt, "8"},
      {"7", "ID de monitor inválido: 7", nullptr},
      {"a:b:9", "ID de monitor inválido: a:b:9", nullptr},
      {"album:none", std::nullopt, nullptr},  // nothing live: null, nothing changes
  };
  // Target 9 is seeded for the a:b:9 case, which must leave it alive.
  for (const char* id : {"7", "8", "9"}) {
    target(id);
    monitoring(id, std::string("/photos/") + id);
  }
  for (const auto& c : cases) {
    const auto reply = call("delete_monitoring", {{"id", c.id}});
    if (c.error) {
      EXPECT_EQ(reply.value, database_error(*c.error)) << c.id;
    } else {
      EXPECT_EQ(reply.value, nullptr) << c.id;
    }
    if (c.removed) {
      EXPECT_EQ(column(std::string("SELECT deleted_at IS NOT NULL FROM monitorings WHERE "
                                   "target_id = '") +
                       c.removed + "'"),
                "1");
    }
  }
  // Three were seeded, 7 and 8 were removed, so only 9 is left.
  EXPECT_EQ(column("SELECT COUNT(*) FROM monitorings WHERE deleted_at IS NULL"), "1");
}

// Stricter than the lookup above: a kind other than album or evento is refused, a blank hash too,
// but an id without a colon is taken as the target id.
TEST_F(ConfigTest, UpdateMonitorStatusTakesAPlainIdOrAnAlbumOrEventKey) {
  target("42");
  // Starts as stopped, and each accepted case sets a status different from the one before (paused,
  // active, stopped), so a write that did not happen would show.
  monitoring("42", "/photos", "stopped");
  const struct {
    const char* id;
    const char* status;
    std::optional<std::string> error;
  } cases[] = {
      {"album:42", "paused", std::nullopt},
      {"evento:42", "active", std::nullopt},
      {"42", "stopped", std::nullopt},
      {"foto:42", "active", "Tipo de monitor inválido: foto"},
      {"album:", "active", "ID de monitor inválido: album:"},
      {"album:   ", "active", "ID de monitor inválido: album:   "},
      {"", "active", "ID de monitor vazio"},
      {"  ", "active", "ID de monitor vazio"},
  };
  for (const auto& c : cases) {
    const auto reply = call("update_monitor_status", {{"id", c.id}, {"status", c.status}});
    if (c.error) {
      EXPECT_EQ(reply.value, database_error(*c.error)) << c.id;
    } else {
      EXPECT_EQ(reply.value, nullptr) << c.id;
      EXPECT_EQ(column("SELECT status FROM monitorings"), c.status) << c.id;
    }
  }
  // The refused cases all asked for active, and the row still has the last accepted status.
  EXPECT_EQ(column("SELECT status FROM monitorings"), "stopped");
  ok("update_monitor_status", {{"id", "42"}, {"status", "paused"}, {"lastError", "disco"}});
  EXPECT_EQ(column("SELECT last_error FROM monitorings"), "disco");

  // No check of the command stops this status: the refusal comes from the table's constraint, and
  // the reply puts its own text in front of it.
  const auto bad = failed("update_monitor_status", {{"id", "42"}, {"status", "running"}});
  EXPECT_TRUE(bad["Database"].get<std::string>().starts_with(
      "Erro ao atualizar status do monitoring: CHECK constraint failed"))
      << bad;
}

// The bookmark rule of a save over an existing row.
TEST_F(ConfigTest, SaveKeepsTheBookmarkOnlyForTheStoredFolderWhenNoneIsSent) {
  // With the folder unchanged and no bookmark sent, the stored bookmark and its stale flag both
  // stay, and the false that was sent is ignored. In the other three cases the sent values are
  // stored: /new without a bookmark ends with none and with the stale flag that came with it.
  target("T");
  const struct {
    const char* folder;
    json bookmark;
    json stale;
    const char* stored_bookmark;
    const char* stored_stale;
  } cases[] = {
      {"/old", nullptr, false, "OLD", "1"},
      {"/old", "NEW", false, "NEW", "0"},
      {"/new", nullptr, true, "NULL", "1"},
      {"/new", "NEW", true, "NEW", "1"},
  };
  for (const auto& c : cases) {
    // Every case starts from the same row, id 5 with the folder /old, the bookmark OLD and the
    // flag 1.
    exec("DELETE FROM monitorings");
    exec(
        "INSERT INTO monitorings (id, target_id, root_path, status, access_bookmark_base64, "
        "access_bookmark_stale) VALUES (5, 'T', '/old', 'active', 'OLD', 1)");
    // Carries id 99 on purpose, while the row to be changed has id 5.
    json config = {{"id", 99},
                   {"target_id", "T"},
                   {"target_name", "x"},
                   {"target_type", "album"},
                   {"folder_path", c.folder},
                   {"include_subdirs", false},
                   {"status", "paused"},
                   {"access_bookmark_base64", c.bookmark},
                   {"access_bookmark_stale", c.stale},
                   {"total_files_discovered", 0},
                   {"total_files_uploaded", 0},
                   {"created_at", ""},
                   {"updated_at", ""}};
    EXPECT_EQ(ok("save_monitoring", {{"config", config}}), nullptr);
    const std::string where = std::string(c.folder) + " " + c.bookmark.dump();
    EXPECT_EQ(column("SELECT COALESCE(access_bookmark_base64, 'NULL') FROM monitorings"),
              c.stored_bookmark)
        << where;
    EXPECT_EQ(column("SELECT access_bookmark_stale FROM monitorings"), c.stored_stale) << where;
    // The row of the target is updated whatever id the config carries.
    EXPECT_EQ(column("SELECT id || root_path || status || include_subdirs FROM monitorings"),
              std::string("5") + c.folder + "paused0")
        << where;
  }
}

TEST_F(ConfigTest, SaveInsertsAFirstRowAndLeavesARemovedRowRemoved) {
  target("T");
  // Leaves out the two bookmark fields, which a config may do; created_at at the end of this test
  // may not be left out.
  json config = {{"id", 0},
                 {"target_id", "T"},
                 {"target_name", "x"},
                 {"target_type", "album"},
                 {"folder_path", "/f"},
                 {"folder_id", nullptr},
                 {"include_subdirs", true},
                 {"status", "stopped"},
                 {"total_files_discovered", 0},
                 {"total_files_uploaded", 0},
                 {"created_at", "2020-01-01"},
                 {"updated_at", "2020-01-01"}};
  EXPECT_EQ(ok("save_monitoring", {{"config", config}}), nullptr);
  // The tail 1011 is subfolders on, stale off, and both times later than 2021: the 2020 dates in
  // the config are not stored. The comparisons need their brackets because joining binds tighter
  // than the greater-than sign in SQLite.
  EXPECT_EQ(column("SELECT root_path || status || include_subdirs || access_bookmark_stale || "
                   "(created_at > '2021') || (updated_at > '2021') FROM monitorings"),
            "/fstopped1011");

  exec("UPDATE monitorings SET deleted_at = '2023-01-01 00:00:00'");
  config["folder_path"] = "/g";
  // Saving over a removed row updates its folder but keeps the removal time, so the monitoring
  // does not come back to life. Choosing a folder does revive it, as a later test shows.
  EXPECT_EQ(ok("save_monitoring", {{"config", config}}), nullptr);
  EXPECT_EQ(column("SELECT root_path || ' ' || deleted_at FROM monitorings"),
            "/g 2023-01-01 00:00:00");
  EXPECT_EQ(column("SELECT COUNT(*) FROM monitorings"), "1");

  // Refused writes leave the table as it was.
  config["status"] = "running";
  // The target still has its row, so the save takes the update path and the message says so. The
  // unknown target below has none and fails on the insert path.
  EXPECT_TRUE(
      failed("save_monitoring", {{"config", config}})["Database"].get<std::string>().starts_with(
          "Erro ao atualizar monitoring: CHECK constraint failed"));
  config["status"] = "active";
  config["target_id"] = "unknown";
  EXPECT_EQ(failed("save_monitoring", {{"config", config}}),
            database_error("Erro ao inserir monitoring: FOREIGN KEY constraint failed"));
  config.erase("created_at");
  // The config cannot be decoded, so the reply is the dispatcher's plain text and not a database
  // error.
  EXPECT_EQ(failed("save_monitoring", {{"config", config}}),
            "invalid args `config` for command `save_monitoring`: missing field `created_at`");
  // One row, folder /g, status stopped: what the last accepted save left behind.
  EXPECT_EQ(column("SELECT COUNT(*) || root_path || status FROM monitorings"), "1/gstopped");
}

// A bookmark belongs to one folder, so a new root drops it and resets the stale flag to 0. Sending
// the stored root again, or only the subfolder flag, leaves both alone. Null for an argument
// counts as not sent.
TEST_F(ConfigTest, UpdateConfigClearsTheBookmarkOnlyForANewRoot) {
  target("T");
  const struct {
    json args;
    const char* expected;  // root, subdirs, bookmark, stale
  } cases[] = {
      {{{"watchPath", "/old"}}, "/old 1 BM 1"},
      {{{"watchPath", "/new"}}, "/new 1 NULL 0"},
      {{{"watchSubdirs", false}}, "/old 0 BM 1"},
      {{{"watchPath", "/new"}, {"watchSubdirs", false}}, "/new 0 NULL 0"},
      {{{"watchPath", nullptr}, {"watchSubdirs", nullptr}}, "/old 1 BM 1"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM monitorings");
    exec(
        "INSERT INTO monitorings (target_id, root_path, status, include_subdirs, "
        "access_bookmark_base64, access_bookmark_stale, updated_at) "
        "VALUES ('T', '/old', 'active', 1, 'BM', 1, '2000-01-01 00:00:00')");
    json args = c.args;
    args["targetId"] = "T";
    EXPECT_EQ(ok("update_monitoring_config", args), nullptr);
    EXPECT_EQ(column("SELECT root_path || ' ' || include_subdirs || ' ' || "
                     "COALESCE(access_bookmark_base64, 'NULL') || ' ' || access_bookmark_stale "
                     "FROM monitorings"),
              c.expected)
        << c.args.dump();
  }
  // With nothing to change nothing was written.
  EXPECT_EQ(column("SELECT updated_at FROM monitorings"), "2000-01-01 00:00:00");
  // A target without a monitoring is no error here, in line with the removal commands.
  EXPECT_EQ(ok("update_monitoring_config", {{"targetId", "none"}, {"watchPath", "/x"}}), nullptr);

  db.reset();
  // Even a call with nothing to change needs the database and fails without one.
  EXPECT_EQ(failed("update_monitoring_config", {{"targetId", "T"}}),
            database_error(std::string(kNoDatabase)));
}

// Only a missing path, a non-directory or an unreadable folder makes the result invalid. A folder
// that cannot be written to is still valid and merely reports writable as false.
TEST_F(ConfigTest, AutoFolderChecks) {
  const auto dir = test::fresh_dir("auto");
  std::ofstream(dir / "file.jpg") << "x";
  fs::create_directories(dir / "read-only");
  ::chmod((dir / "read-only").c_str(), 0555);
  const struct {
    fs::path path;
    const char* expected;
  } cases[] = {
      {dir / "missing",
       R"({"valid":false,"error":"Pasta não encontrada: PATH","flags":{"exists":false,)"
       R"("is_directory":false,"readable":false,"writable":false}})"},
      {dir / "file.jpg",
       R"({"valid":false,"error":"Caminho não é um diretório","flags":{"exists":true,)"
       R"("is_directory":false,"readable":false,"writable":false}})"},
      {dir / "read-only",
       R"({"valid":true,"error":null,"flags":{"exists":true,"is_directory":true,)"
       R"("readable":true,"writable":false}})"},
      {dir, R"({"valid":true,"error":null,"flags":{"exists":true,"is_directory":true,)"
            R"("readable":true,"writable":true}})"},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    // PATH is a marker of 4 characters in the expected text, swapped for the real path, which is
    // known only at run time. Cases without it are compared as they stand.
    if (auto at = expected.find("PATH"); at != std::string::npos) {
      expected.replace(at, 4, c.path.string());
    }
    // Compared as text, so the order of the keys is checked too.
    EXPECT_EQ(call("validate_auto_folder", {{"folderPath", c.path.string()}}).text, expected);
  }
  // A folder that cannot be listed (as root, only an injected failure makes one).
  platform::ErroringFileSystem refusing;
  refusing.fail(platform::FsCall::list, EACCES);
  // Called directly and not through the dispatcher, because this form takes the file system that
  // refuses to list.
  const auto refused = validate_auto_folder(dir.string(), refusing);
  // The raw strings use x as a delimiter because the text holds a closing bracket followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(refused.to_json().dump(),
            R"x({"valid":false,"error":"Sem permissão de leitura: Permission denied (os error )x"
            R"x(13)","flags":{"exists":true,"is_directory":true,"readable":false,)x"
            R"x("writable":false}})x");
}

// Three rows exist: A is live, B is removed and the third belongs to a target that does not exist.
// Only A may appear in either list.
TEST_F(ConfigTest, ListsShowLiveMonitoringsWithATargetRowOnly) {
  target("A", "Casamento");
  monitoring("A", "/a");
  target("B");
  monitoring("B", "/b");
  exec("UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP WHERE target_id = 'B'");
  // With foreign keys on, the insert itself would be refused.
  exec_without_foreign_keys(
      "INSERT INTO monitorings (target_id, root_path, status) VALUES ('orphan', '/o', 'active')");
  const auto all = ok("get_all_monitorings");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["target_name"], "Casamento");
  const auto states = ok_ordered("get_monitorings_states");
  // requires_reauthorization is true because the seeded row has no bookmark, though its stale flag
  // is false.
  EXPECT_EQ(states.dump(),
            R"([{"target_id":"A","target_type":"album","target_name":"Casamento",)"
            R"("watch_path":"/a","watch_subdirs":true,"status":"active","folder_id":null,)"
            R"("requires_reauthorization":true,"access_bookmark_stale":false}])");
  // A is stored as an album and is found when asked for as evento: the type does not narrow the
  // lookup.
  EXPECT_EQ(ok("get_monitoring_by_target", {{"targetId", "A"}, {"targetType", "evento"}})["id"],
            all[0]["id"]);
  EXPECT_EQ(ok("get_monitoring_by_target", {{"targetId", "B"}, {"targetType", "album"}}), nullptr);
}

// Unlike the removal of a single monitoring, clearing deletes the rows themselves.
TEST_F(ConfigTest, ClearingRemovesEveryRowAndTheSchemaCascades) {
  target("A");
  const auto id = monitoring("A");
  // Runs before B exists, so it marks A alone. The clearing then has one removed and one live row
  // to deal with.
  exec("UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP");
  target("B");
  monitoring("B", "/b");
  const auto f = file("/a/1.jpg");
  monitoring_file(f, "A", "valid", "2024-01-01 00:00:00", id);
  upload({.id = "u", .target_id = "A", .file_id = f, .monitoring_id = id});

  EXPECT_EQ(ok("clear_all_monitorings"), nullptr);
  EXPECT_EQ(ok("get_all_monitorings"), json::array());
  // Counts removed rows as well, so the marked A must be gone, too.
  EXPECT_EQ(column("SELECT COUNT(*) FROM monitorings"), "0");
  EXPECT_EQ(column("SELECT COUNT(*) FROM monitoring_files"), "0");
  // The upload survives and only loses its link. Had it been deleted along, the helper would
  // answer <no row> and not NULL.
  EXPECT_EQ(column("SELECT COALESCE(monitoring_id, 'NULL') FROM uploads"), "NULL");
}

// The registry cell of the fixture is empty, so stopping the watcher fails. The removal must still
// be stored and the caller sees a plain success; the failure shows only as one warning in the log.
TEST_F(ConfigTest, RemovalByTargetGoesOnWhenTheWatcherCannotBeStopped) {
  target("A");
  monitoring("A");
  test::LogCapture logs;
  EXPECT_EQ(ok("delete_monitoring_by_target", {{"targetId", "A"}, {"targetType", "album"}}),
            nullptr);
  EXPECT_EQ(column("SELECT deleted_at IS NOT NULL FROM monitorings"), "1");
  const auto warned =
      logs->matching("Erro ao parar watcher (pode não estar ativo), continuando com deleção");
  ASSERT_EQ(warned.size(), 1u);
  // The reason is read from the last field of the log entry, so a field added after it would break
  // this check.
  EXPECT_EQ(telemetry::value_text(warned[0].fields.back().value),
            "Actor system não inicializado. Chame init_actor_system() primeiro.");
}

// Well-formed arguments are sent throughout, so the missing database is the only thing that can
// fail.
TEST_F(ConfigTest, BeforeLoginTheConfigurationCommandsAnswerThePoolText) {
  db.reset();
  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"get_monitoring", {{"id", "album:1"}}},
      {"get_monitoring_by_target", {{"targetId", "1"}, {"targetType", "album"}}},
      {"get_all_monitorings", json::object()},
      {"get_monitorings_states", json::object()},
      {"delete_monitoring", {{"id", "album:1"}}},
      {"update_monitor_status", {{"id", "1"}, {"status", "active"}}},
      {"clear_all_monitorings", json::object()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failed(c.command, c.args), database_error(std::string(kNoDatabase))) << c.command;
  }
}

class FolderSelectionTest : public test::MonitoringCommandsTest {
 protected:
  void SetUp() override {
    MonitoringCommandsTest::SetUp();
    // The canonical form has symbolic links resolved, so that the path read back from a bookmark
    // can be compared with it as text.
    root = fs::canonical(test::fresh_dir("folders"));
    fs::create_directories(root / "first");
    fs::create_directories(root / "second");
  }

  // Queues the picker's answer first, since the command asks for it during the call. Returns the
  // reply value for successes and errors alike.
  json select(const std::string& target_id, const fs::path& pick, const std::string& type = "album",
              const std::string& name = "Casamento") {
    ipc.app().queue_folder_pick(platform::FolderPick::picked(pick));
    return call("select_monitoring_folder", {{"targetId", target_id},
                                             {"targetType", type},
                                             {"targetName", name},
                                             {"includeSubdirs", false}})
        .value;
  }
  // Joins status, folder, subfolder flag, stale flag and liveness: "stopped /x 0 0 1" is a live,
  // stopped monitoring of /x without subfolders and with a fresh bookmark.
  std::string row(const std::string& target_id) {
    return column(
        "SELECT status || ' ' || root_path || ' ' || include_subdirs || ' ' || "
        "access_bookmark_stale || ' ' || (deleted_at IS NULL) FROM monitorings WHERE target_id = ?1",
        {target_id});
  }
  std::string stored_bookmark(const std::string& target_id) {
    return column("SELECT access_bookmark_base64 FROM monitorings WHERE target_id = ?1",
                  {target_id});
  }

  fs::path root;
};

TEST_F(FolderSelectionTest, AFirstChoiceStoresAStoppedMonitoringWithItsBookmark) {
  const auto answer = call("select_monitoring_folder", {{"targetId", "A"},
                                                        {"targetType", "album"},
                                                        {"targetName", "Casamento"},
                                                        {"includeSubdirs", true}});
  EXPECT_EQ(answer.value, nullptr);  // the picker was cancelled
  // The cancelled call creates no target either, so the one checked further down comes from the
  // second call.
  EXPECT_EQ(column("SELECT COUNT(*) FROM targets"), "0");
  EXPECT_EQ(ipc.app().calls(),
            std::vector<std::string>{"pick Selecionar pasta para monitoramento"});

  ipc.app().queue_folder_pick(platform::FolderPick::picked(root / "first"));
  const auto chosen = call("select_monitoring_folder", {{"targetId", "A"},
                                                        {"targetType", "album"},
                                                        {"targetName", "Casamento"},
                                                        {"includeSubdirs", true}});
  EXPECT_EQ(chosen.text,
            R"({"path":")" + (root / "first").string() + R"(","requires_reauthorization":false})");
  EXPECT_EQ(row("A"), "stopped " + (root / "first").string() + " 1 0 1");
  EXPECT_EQ(column("SELECT name || type FROM targets"), "Casamentoalbum");
  // Decodes the stored text and resolves it, to prove that the bookmark leads back to the chosen
  // folder and is not just any non-empty value.
  const auto data = shared::base64_decode(stored_bookmark("A"));
  ASSERT_TRUE(data.has_value());
  const auto resolved = platform::resolve_bookmark_data(*data);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->path, (root / "first").string());
  EXPECT_EQ(ok("get_monitorings_states")[0]["requires_reauthorization"], false);
}

// The monitoring was active and stays active. The folder, the subfolder flag and the bookmark are
// replaced and the stale flag goes back to 0.
TEST_F(FolderSelectionTest, ALaterChoiceKeepsTheStatusAndReplacesFolderAndBookmark) {
  target("A", "Casamento");
  monitoring("A", (root / "first").string(), "active");
  exec("UPDATE monitorings SET access_bookmark_base64 = 'OLD', access_bookmark_stale = 1");
  EXPECT_EQ(select("A", root / "second", "album", "Álbum Novo")["path"],
            (root / "second").string());
  EXPECT_EQ(row("A"), "active " + (root / "second").string() + " 0 0 1");
  EXPECT_NE(stored_bookmark("A"), "OLD");
  // A placeholder name does not replace the stored one.
  EXPECT_EQ(column("SELECT name FROM targets"), "Casamento");
}

// Choosing a folder clears the removal mark. The row was active when removed but returns as
// stopped, so it has to be started again.
TEST_F(FolderSelectionTest, ARemovedMonitoringIsReArmedWithTheNewFolder) {
  target("A");
  const auto id = monitoring("A", (root / "first").string(), "active");
  exec(
      "UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP, access_bookmark_base64 = 'OLD', "
      "access_bookmark_stale = 1, last_error = 'x'");
  EXPECT_EQ(ok("get_monitoring_by_target", {{"targetId", "A"}, {"targetType", "album"}}), nullptr);

  EXPECT_EQ(select("A", root / "second")["requires_reauthorization"], false);
  EXPECT_EQ(row("A"), "stopped " + (root / "second").string() + " 0 0 1");
  // The old row is reused, so records that refer to its id keep their link.
  EXPECT_EQ(column("SELECT id FROM monitorings"), std::to_string(id));
  EXPECT_NE(stored_bookmark("A"), "OLD");
  const auto live = ok("get_monitoring_by_target", {{"targetId", "A"}, {"targetType", "album"}});
  EXPECT_EQ(live["folder_path"], (root / "second").string());
  // The error of the earlier run is wiped along with the removal.
  EXPECT_EQ(live["last_error"], nullptr);
}

// Each case fails at a different point: a folder that is gone, a file in place of a folder, a
// target type the table refuses, and a picker that closes without an answer. The error kind
// differs accordingly.
TEST_F(FolderSelectionTest, RefusedChoicesStoreNothing) {
  std::ofstream(root / "photo.jpg") << "x";
  const struct {
    std::optional<fs::path> pick;  // none: the picker never answers
    const char* type;
    std::string error_kind;
    std::string error_start;
  } cases[] = {
      {root / "gone", "album", "Permission",
       "Erro ao criar security-scoped bookmark: Pasta não encontrada: " + (root / "gone").string()},
      {root / "photo.jpg", "album", "Permission", "Erro ao criar security-scoped bookmark: "},
      {root / "first", "foto", "Database",
       "Erro ao criar/atualizar target: CHECK constraint failed"},
      {std::nullopt, "album", "Internal", "Erro ao aguardar seleção de pasta: channel closed"},
  };
  for (const auto& c : cases) {
    ipc.app().queue_folder_pick(c.pick ? platform::FolderPick::picked(*c.pick)
                                       : platform::FolderPick::lost());
    const auto reply = call("select_monitoring_folder", {{"targetId", "A"},
                                                         {"targetType", c.type},
                                                         {"targetName", "x"},
                                                         {"includeSubdirs", false}});
    EXPECT_FALSE(reply.ok);
    // An ASSERT, because the next check reads the value under this key.
    ASSERT_TRUE(reply.value.contains(c.error_kind)) << reply.text;
    EXPECT_TRUE(reply.value[c.error_kind].get<std::string>().starts_with(c.error_start))
        << reply.text;
  }
  // Looked at once after all cases, so a row left behind by one of them would show here.
  EXPECT_EQ(column("SELECT COUNT(*) FROM targets"), "0");
  EXPECT_EQ(column("SELECT COUNT(*) FROM monitorings"), "0");
}

}  // namespace
}  // namespace tovrel::interface::monitoring
