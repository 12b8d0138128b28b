/*
 * Checks the monitoring repository against a test database: status changes, listings with counts,
 * reauthorisation states, saved folder access and the search for a file's bookmark. Helpers and
 * raw SQL set up the rows, the repository functions act on them, and the outcome is read from the
 * return value or straight from the table with scalar. The functions take no connection but rely
 * on the global pool, which one test removes to see the error texts. A removed monitoring stays in
 * the table with deleted_at set: listings and lookups pass over it, while status updates and
 * saving a folder still reach it.
 */
#include "database/repositories/monitor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "database/repositories/repo_test.hpp"

namespace tovrel::database::repositories {
namespace {

struct MonitorRepoTest : test::RepoTest {
  void target(const std::string& id, const std::string& type = "album") {
    // The name is built from the id, so tests can predict it: target new is called "Nome new".
    exec("INSERT INTO targets (id, type, name) VALUES (?1, ?2, ?3)", {id, type, "Nome " + id});
  }
  // A monitoring of its own target, created at the given time.
  void monitoring(const std::string& target_id, const std::string& root,
                  const std::optional<std::string>& bookmark = std::nullopt,
                  const std::string& created_at = "2026-01-01 10:00:00") {
    // The target must exist first, because a monitoring without one is refused at the insert.
    target(target_id);
    // The fourth parameter fills both created_at and updated_at. Columns not named here, such as
    // include_subdirs, take the table's defaults.
    exec(
        "INSERT INTO monitorings (target_id, root_path, status, access_bookmark_base64, "
        "created_at, updated_at) VALUES (?1, ?2, 'active', ?3, ?4, ?4)",
        {target_id, root, bookmark, created_at});
  }
  // Goes through the repository instead of raw SQL, so the tests see the same removed state that
  // the program produces.
  void soft_delete(const std::string& target_id) {
    ASSERT_TRUE(mark_monitoring_as_deleted(target_id).has_value());
  }
};

TEST_F(MonitorRepoTest, StatusUpdateAcceptsIdsAndMonitorKeys) {
  monitoring("123", "/fotos");
  struct Case {
    std::string key;
    std::string status;
    std::optional<std::string> error;
  };
  // A key is either a bare target id or type:id. The type only has to be a known one: evento:123
  // updates the monitoring although target 123 is an album. An id of nothing but spaces is
  // refused, with or without a type before it.
  const std::vector<Case> cases = {
      {"album:123", "paused", std::nullopt},
      {"123", "stopped", std::nullopt},
      {"evento:123", "active", std::nullopt},
      {"video:123", "paused", "Tipo de monitor inválido: video"},
      {"album:", "paused", "ID de monitor inválido: album:"},
      {"album:   ", "paused", "ID de monitor inválido: album:   "},
      {"   ", "paused", "ID de monitor vazio"},
      {"", "paused", "ID de monitor vazio"},
  };
  // Holds the last status that was accepted. From the third case on it is active, so the refused
  // attempts at paused also prove that they left the row alone.
  std::string expected_status = "active";
  for (const auto& c : cases) {
    auto done = update_monitor_status(c.key, c.status, std::string("falhou"));
    if (c.error) {
      ASSERT_FALSE(done.has_value()) << c.key;
      EXPECT_EQ(done.error(), *c.error);
    } else {
      ASSERT_TRUE(done.has_value()) << c.key << ": " << done.error();
      expected_status = c.status;
    }
    EXPECT_EQ(scalar<std::string>("SELECT status FROM monitorings WHERE target_id = '123'"),
              expected_status)
        << c.key;
  }
  EXPECT_EQ(scalar<std::string>("SELECT last_error FROM monitorings"), "falhou");
  // An update without an error text clears the one stored before, and the scan time is set.
  ASSERT_TRUE(update_monitor_status("123", "active", std::nullopt).has_value());
  EXPECT_TRUE(
      scalar<bool>("SELECT last_error IS NULL AND last_scan_at IS NOT NULL FROM monitorings"));

  // The table's check refuses unknown statuses; the repository does not validate them.
  auto bad = update_monitor_status("123", "running", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Erro ao atualizar status do monitoring: ")) << bad.error();
}

TEST_F(MonitorRepoTest, StatusUpdateReachesSoftDeletedMonitorings) {
  monitoring("7", "/fotos");
  soft_delete("7");
  // The update succeeds on a removed monitoring but does not bring it back: deleted_at stays set.
  ASSERT_TRUE(update_monitor_status("7", "stopped", std::nullopt).has_value());
  EXPECT_EQ(scalar<std::string>("SELECT status FROM monitorings"), "stopped");
  EXPECT_TRUE(
      scalar<bool>("SELECT last_scan_at IS NOT NULL AND deleted_at IS NOT NULL FROM monitorings"));
}

TEST_F(MonitorRepoTest, ListingShowsLiveMonitoringsNewestFirstWithCounts) {
  monitoring("old", "/a", std::nullopt, "2026-01-01 09:00:00");
  monitoring("new", "/b", std::string("Ym9va21hcms="), "2026-01-02 09:00:00");
  // Created last, so it would head the list if removed monitorings were not left out.
  monitoring("gone", "/c", std::nullopt, "2026-01-03 09:00:00");
  soft_delete("gone");
  // Gives these columns values that differ from the other monitoring's, so that the JSON checks
  // below see stored data.
  exec(
      "UPDATE monitorings SET last_error = 'x', last_scan_at = '2026-01-05 00:00:00', "
      "access_bookmark_stale = 1, include_subdirs = 0 WHERE target_id = 'new'");
  for (int i = 1; i <= 3; ++i) {
    exec(
        "INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES ('/b', ?1, ?2, 1)",
        {std::to_string(i) + ".jpg", "/b/" + std::to_string(i) + ".jpg"});
    // Relies on the files just inserted having the ids 1 to 3, as the first rows of an empty
    // table. The third link gets another status than the first two.
    exec(
        "INSERT INTO monitoring_files (file_id, target_id, root_path, status) VALUES (?1, 'new', '/b', ?2)",
        {i, i == 3 ? "in_server" : "valid"});
  }
  // Two uploads for the target, of which only one is done.
  exec(
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) VALUES "
      "('u1', 'new', 'a', '/b/a', 1, 'done'), ('u2', 'new', 'b', '/b/b', 1, 'failed')");

  auto all = get_all_monitorings();
  ASSERT_TRUE(all.has_value()) << all.error();
  // Stops the test on a wrong size, since the entries are then read by index.
  ASSERT_EQ(all->size(), 2u);
  const Monitoring& m = (*all)[0];
  EXPECT_EQ(m.target_id, "new");
  // A linked file counts as discovered whatever its status, hence 3. Only 1 counts as uploaded.
  EXPECT_EQ(m.total_files_discovered, 3);
  EXPECT_EQ(m.total_files_uploaded, 1);
  EXPECT_EQ((*all)[1].target_id, "old");
  EXPECT_EQ((*all)[1].total_files_discovered, 0);

  // An ordered object keeps the keys as the conversion writes them, so the key order can be
  // compared. A plain json object would sort them.
  nlohmann::ordered_json j = m;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "target_id", "target_name", "target_type",
                                            "folder_path", "folder_id", "include_subdirs", "status",
                                            "last_error", "last_scan_at", "access_bookmark_base64",
                                            "access_bookmark_stale", "total_files_discovered",
                                            "total_files_uploaded", "created_at", "updated_at"}));
  EXPECT_EQ(j["target_name"], "Nome new");
  EXPECT_EQ(j["target_type"], "album");
  EXPECT_EQ(j["folder_path"], "/b");
  EXPECT_TRUE(j["folder_id"].is_null());
  EXPECT_EQ(j["include_subdirs"], false);
  EXPECT_EQ(j["last_error"], "x");
  EXPECT_EQ(j["last_scan_at"], "2026-01-05 00:00:00");
  EXPECT_EQ(j["access_bookmark_base64"], "Ym9va21hcms=");
  EXPECT_EQ(j["access_bookmark_stale"], true);
  EXPECT_EQ(j["created_at"], "2026-01-02 09:00:00");

  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a monitoring was found. For the removed target the query works and finds nothing, which is no
  // error.
  auto one = get_monitoring_by_target("new");
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->folder_path, "/b");
  EXPECT_EQ((*one)->total_files_discovered, 0);  // the single read does not count
  auto missing = get_monitoring_by_target("gone");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  auto id = get_monitoring_id_only("old");
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_EQ(**id, scalar<std::int64_t>("SELECT id FROM monitorings WHERE target_id = 'old'"));
  auto no_id = get_monitoring_id_only("gone");
  ASSERT_TRUE(no_id.has_value());
  EXPECT_FALSE(no_id->has_value());
}

TEST_F(MonitorRepoTest, StatesTellWhichFoldersNeedReauthorisation) {
  // The later creation time puts this one first in the result, so the states can be read by
  // position.
  monitoring("with", "/with", std::string("Ym0="), "2026-01-02 00:00:00");
  monitoring("without", "/without", std::nullopt, "2026-01-01 00:00:00");
  auto states = get_monitorings_states();
  ASSERT_TRUE(states.has_value()) << states.error();
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].target_id, "with");
  EXPECT_FALSE((*states)[0].requires_reauthorization);
  EXPECT_EQ((*states)[1].watch_path, "/without");
  // The missing bookmark is what asks for a new authorisation; the monitoring that has one does
  // not need it.
  EXPECT_TRUE((*states)[1].requires_reauthorization);

  nlohmann::ordered_json j = (*states)[1];
  EXPECT_EQ(j.dump(),
            R"({"target_id":"without","target_type":"album","target_name":"Nome without",)"
            R"("watch_path":"/without","watch_subdirs":true,"status":"active","folder_id":null,)"
            R"("requires_reauthorization":true,"access_bookmark_stale":false})");
}

TEST_F(MonitorRepoTest, TargetStatsCountPerRequestedTarget) {
  // An empty request is valid and gives an empty list.
  auto none = get_targets_stats({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  monitoring("a", "/a");
  // Only a target, without a monitoring, and it still gets its own statistics below.
  target("b");
  exec(
      "INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES "
      "('/a', '1.jpg', '/a/1.jpg', 1), ('/a', '2.jpg', '/a/2.jpg', 1)");
  // File 1 is linked to both targets and counts for each of them. The hidden file counts for a as
  // well, which makes 2 for a and 1 for b.
  exec(
      "INSERT INTO monitoring_files (file_id, target_id, root_path, status) VALUES "
      "(1, 'a', '/a', 'valid'), (2, 'a', '/a', 'hidden_file'), (1, 'b', '/b', 'valid')");
  exec(
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) VALUES "
      "('u1', 'a', '1.jpg', '/a/1.jpg', 1, 'done'), ('u2', 'a', '2.jpg', '/a/2.jpg', 1, 'pending')");

  auto stats = get_targets_stats({"a", "b", "missing"});
  ASSERT_TRUE(stats.has_value()) << stats.error();
  // An unknown id gets no entry at all, not one with zeros.
  ASSERT_EQ(stats->size(), 2u);
  // Looked up by target id, because no order of the entries is expected.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> by_id;
  for (const auto& s : *stats) by_id[s.target_id] = {s.discovered, s.uploaded};
  EXPECT_EQ(by_id["a"], std::make_pair(std::int64_t{2}, std::int64_t{1}));
  EXPECT_EQ(by_id["b"], std::make_pair(std::int64_t{1}, std::int64_t{0}));

  // Ids are bound, never spliced.
  auto odd = get_targets_stats({"x') OR 1=1 --"});
  ASSERT_TRUE(odd.has_value()) << odd.error();
  EXPECT_TRUE(odd->empty());
}

TEST_F(MonitorRepoTest, FolderAccessCreatesUpdatesAndRevivesMonitorings) {
  target("t");
  // The target has no monitoring yet, so saving creates one, and it starts as stopped.
  ASSERT_TRUE(save_monitoring_folder_access("t", "/fotos", false, std::string("YQ==")).has_value());
  // Joins the columns into one text so that a single scalar can check them together. A NULL would
  // make the whole text NULL, which is why the later check of a cleared bookmark asks for IS NULL
  // instead.
  EXPECT_EQ(
      scalar<std::string>("SELECT status || '|' || root_path || '|' || include_subdirs || '|' "
                          "|| access_bookmark_base64 FROM monitorings"),
      "stopped|/fotos|0|YQ==");

  // Set apart from the stopped status a new row gets, to show that saving a live monitoring again
  // keeps its status.
  exec("UPDATE monitorings SET status = 'active'");
  ASSERT_TRUE(mark_monitoring_bookmark_stale("t").has_value());
  EXPECT_EQ(scalar<std::int64_t>("SELECT access_bookmark_stale FROM monitorings"), 1);
  // Saving replaces the folder, clears the stale mark and, with no bookmark given, also removes
  // the old bookmark.
  ASSERT_TRUE(save_monitoring_folder_access("t", "/novas", true, std::nullopt).has_value());
  EXPECT_EQ(
      scalar<std::string>("SELECT status || '|' || root_path || '|' || include_subdirs || '|' "
                          "|| access_bookmark_stale || '|' || "
                          "(access_bookmark_base64 IS NULL) FROM monitorings"),
      "active|/novas|1|0|1");

  // A removed monitoring's row comes back as a stopped monitoring of the new folder.
  const auto id = scalar<std::int64_t>("SELECT id FROM monitorings");
  soft_delete("t");
  ASSERT_TRUE(save_monitoring_folder_access("t", "/outra", true, std::string("Yg==")).has_value());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM monitorings"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT id || '|' || status || '|' || root_path || '|' || "
                                "(deleted_at IS NULL) FROM monitorings"),
            std::to_string(id) + "|stopped|/outra|1");
  auto listed = get_monitoring_by_target("t");
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  EXPECT_EQ((*listed)->access_bookmark_base64, "Yg==");

  // There is no such target, so the insert fails. Only the prefix is compared, as the rest comes
  // from the database.
  auto orphan = save_monitoring_folder_access("no-target", "/x", true, std::nullopt);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(orphan.error().starts_with("Erro ao inserir monitoring com bookmark: "))
      << orphan.error();
}

TEST_F(MonitorRepoTest, BookmarkLookupPicksTheInnermostRootByWholeComponents) {
  // This root contains the next one, and the next ends in a slash, which must not affect the
  // comparison.
  monitoring("outer", "/a", std::string("b3V0ZXI="));
  monitoring("inner", "/a/b/", std::string("aW5uZXI="));
  monitoring("fotos", "/x/Fotos", std::string("Zm90b3M="));
  monitoring("nobookmark", "/y", std::nullopt);
  monitoring("removed", "/z", std::string("eg=="));
  soft_delete("removed");
  exec("UPDATE monitorings SET access_bookmark_stale = 1 WHERE target_id = 'fotos'");

  struct Case {
    std::string file;
    std::optional<std::string> target;
  };
  // /a/b/c.jpg lies in both roots, and the inner one wins. /a/bc/x.jpg begins with the same
  // characters as /a/b, but bc is another folder, so it falls to the outer root. Monitorings
  // without a bookmark and removed ones are never matched.
  const std::vector<Case> cases = {
      {"/a/b/c.jpg", "inner"},
      {"/a/b", "inner"},
      {"/a/x.jpg", "outer"},
      {"/a/bc/x.jpg", "outer"},
      {"/x/Fotos/sub/y.jpg", "fotos"},
      {"/x/Fotos2/y.jpg", std::nullopt},
      {"/y/file.jpg", std::nullopt},
      {"/z/file.jpg", std::nullopt},
      {"/elsewhere.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    auto match = find_bookmark_for_file_path(c.file);
    ASSERT_TRUE(match.has_value()) << match.error();
    ASSERT_EQ(match->has_value(), c.target.has_value()) << c.file;
    if (c.target) {
      EXPECT_EQ((*match)->target_id, *c.target) << c.file;
    }
  }
  auto fotos = find_bookmark_for_file_path("/x/Fotos/a.jpg");
  ASSERT_TRUE(fotos.has_value() && fotos->has_value());
  EXPECT_EQ((*fotos)->root_path, "/x/Fotos");
  EXPECT_EQ((*fotos)->bookmark_base64, "Zm90b3M=");
  // A stale bookmark is still returned, with a flag that tells the caller.
  EXPECT_TRUE((*fotos)->stale);
}

TEST_F(MonitorRepoTest, WithoutAPoolThePoolTextPassesUnchanged) {
  // The functions look up the pool at each call, so removing it takes effect at once.
  set_global_pool(nullptr);
  const std::string text(NOT_INITIALIZED_TEXT);
  EXPECT_EQ(get_all_monitorings().error(), text);
  EXPECT_EQ(get_monitoring_by_target("x").error(), text);
  EXPECT_EQ(update_monitor_status("x", "active", std::nullopt).error(), text);
  EXPECT_EQ(save_monitoring_folder_access("x", "/x", true, std::nullopt).error(), text);
  // This lookup puts its own prefix before the text, unlike the four calls above.
  EXPECT_EQ(find_bookmark_for_file_path("/x/y.jpg").error(), "Erro ao obter conexão: " + text);
}

TEST(PathWithinTest, ComparesWholeComponents) {
  struct Case {
    std::string path;
    std::string root;
    bool within;
  };
  // A folder is within itself, and doubled or trailing slashes make no difference. A path that
  // climbs out with .. is not within the root it starts from. The root / contains /a/x.jpg, while
  // an empty root contains nothing and an empty path lies nowhere.
  const std::vector<Case> cases = {
      {"/a/Fotos/x.jpg", "/a/Fotos", true},
      {"/a/Fotos/sub/y.jpg", "/a/Fotos", true},
      {"/a/Fotos2/x.jpg", "/a/Fotos", false},
      {"/a/Fotos/x.jpg", "/a/Fotos/", true},
      {"/a/Fotos", "/a/Fotos", true},
      {"/a//Fotos/x.jpg", "/a/Fotos", true},
      {"/a/Fotos/../b.jpg", "/a/Fotos", false},
      {"/a/x.jpg", "/", true},
      {"/a/x.jpg", "", false},
      {"", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
  }
}

}  // namespace
}  // namespace tovrel::database::repositories
