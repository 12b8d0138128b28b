/*
 * Checks how a file path is turned into a guard that holds access to the monitored folder
 * containing it. The fixture stores monitorings with base64 bookmarks in a real user database,
 * while a fake bookmark service answers from a table and records each call. A lookup picks the
 * monitoring from the database, decodes and resolves its bookmark, starts access and returns a
 * guard whose destruction stops it. A bookmark that fails or resolves as stale is flagged in its
 * row, and that flag turns later lookups away. The last test uses the system's own bookmarks
 * instead of the fake.
 */
#include "database/repositories/security_scope.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/base64.hpp"
#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"
#include "support/user_db.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

using shared::base64_encode;

// Resolves bookmark bytes through a table; records every start and stop.
struct FakeBookmarks : platform::SecurityBookmarks {
  // Keyed by the decoded bookmark bytes, not by the base64 text stored in the row.
  std::map<std::string, std::expected<platform::ResolvedBookmark, std::string>> answers;
  bool start_answer = true;
  std::vector<std::string> resolved, started, stopped;

  std::expected<platform::ResolvedBookmark, std::string> resolve(std::string_view data) override {
    resolved.emplace_back(data);
    auto it = answers.find(std::string(data));
    // Bytes missing from the table fail with this text, which the broken bookmark test expects at
    // the end of the logged error.
    if (it == answers.end()) return std::unexpected(std::string("desconhecido"));
    return it->second;
  }
  bool start_access(const std::string& path) override {
    // Recorded before answering, so a refused start is listed too.
    started.push_back(path);
    return start_answer;
  }
  void stop_access(const std::string& path) override { stopped.push_back(path); }
};

struct SecurityScopeTest : test::UserDbTest {
  FakeBookmarks fake;
  test::LogCapture logs;

  // A live monitoring of `root` whose bookmark is the base64 of `data`.
  void monitor(const std::string& target, const std::string& root, const std::string& bookmark) {
    auto conn = db->conn();
    ASSERT_TRUE(
        conn->execute("INSERT INTO targets (id, type, name) VALUES (?1, 'album', ?1)", {target}));
    // The bookmark is stored exactly as given, so callers encode it themselves or pass text that
    // is not valid base64.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO monitorings (target_id, root_path, status, access_bookmark_base64) "
        "VALUES (?1, ?2, 'active', ?3)",
        {target, root, bookmark}));
  }
  bool stale(const std::string& target) {
    auto conn = db->conn();
    auto v = conn->query_scalar<bool>(
        "SELECT access_bookmark_stale FROM monitorings WHERE target_id = ?1", {target});
    // A failed query also reads as false.
    return v.value_or(false);
  }
  std::vector<telemetry::Level> levels() {
    std::vector<telemetry::Level> out;
    for (const auto& e : logs->events()) {
      // Filtering by prefix keeps log lines of other components out of the comparison.
      if (e.message.starts_with("[SecurityScope]")) out.push_back(e.level);
    }
    return out;
  }
};

TEST_F(SecurityScopeTest, InnermostRootGivesAccessUntilTheGuardDrops) {
  monitor("outer", "/a", base64_encode("A"));
  monitor("inner", "/a/b", base64_encode("B"));
  fake.answers["A"] = platform::ResolvedBookmark{"/a", false};
  fake.answers["B"] = platform::ResolvedBookmark{"/a/b", false};
  {
    // The file lies below both /a and /a/b, and the deeper root must win.
    auto inner = access_for_file_path("/a/b/c.jpg", fake);
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->folder(), "/a/b");
    EXPECT_TRUE(inner->started());
    auto outer = access_for_file_path("/a/x.jpg", fake);
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(outer->folder(), "/a");
    // Moving a guard hands over its single stop.
    auto moved = std::move(*outer);
    // Destroys the moved-from guard, which must stop nothing because `moved` now owns that stop.
    outer.reset();
    EXPECT_TRUE(fake.stopped.empty());
  }
  EXPECT_EQ(fake.started, (std::vector<std::string>{"/a/b", "/a"}));
  // One stop for `inner` and one for `moved`; a third would mean the moved-from guard had also
  // stopped access.
  EXPECT_EQ(fake.stopped.size(), 2u);
  EXPECT_TRUE(levels().empty());
}

TEST_F(SecurityScopeTest, UnmonitoredFilesGetNothingSilently) {
  monitor("fotos", "/x/Fotos", base64_encode("F"));
  // "/x/Fotos" is a plain string prefix of this path, but a root matches only at a folder
  // boundary.
  EXPECT_FALSE(access_for_file_path("/x/Fotos2/a.jpg", fake).has_value());
  EXPECT_FALSE(access_for_file_path("/elsewhere/a.jpg", fake).has_value());
  EXPECT_TRUE(fake.resolved.empty());
  EXPECT_TRUE(logs->events().empty());
}

TEST_F(SecurityScopeTest, BrokenBookmarksAreFlaggedAndNotTriedAgain) {
  struct Case {
    std::string bookmark;  // as stored
    std::string error;
  };
  // The first two fail on the base64 itself. "QQ" would need to be "QQ==" to be canonical. The
  // third decodes well and fails in the fake's `resolve`.
  const std::vector<Case> cases = {
      {"not base64!", "Bookmark inválido: base64 fora da forma canônica"},
      {"QQ", "Bookmark inválido: base64 fora da forma canônica"},  // padding required
      {base64_encode("unknown"), "Erro ao resolver security-scoped bookmark: desconhecido"},
  };
  int n = 0;
  for (const auto& c : cases) {
    logs->clear();
    fake.resolved.clear();
    const std::string target = "t" + std::to_string(n);
    // Target and root share one number, such as t0 and /r0, and the fresh root keeps rows flagged
    // by earlier cases from matching.
    const std::string root = "/r" + std::to_string(n++);
    monitor(target, root, c.bookmark);

    EXPECT_FALSE(access_for_file_path(root + "/a.jpg", fake).has_value());
    EXPECT_TRUE(stale(target)) << c.bookmark;
    const auto warned = logs->matching("[SecurityScope] erro ao resolver bookmark");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, telemetry::Level::Warn);
    EXPECT_EQ(telemetry::value_text(warned[0].find("error")->value), c.error);

    // Flagged: only a DEBUG line, and no resolution attempt.
    logs->clear();
    // Comparing with the count so far suits all cases, since bad base64 does not reach `resolve`
    // but unknown bytes do.
    const auto tried = fake.resolved.size();
    EXPECT_FALSE(access_for_file_path(root + "/a.jpg", fake).has_value());
    EXPECT_EQ(fake.resolved.size(), tried);
    EXPECT_EQ(levels(), std::vector<telemetry::Level>{telemetry::Level::Debug});
  }
  EXPECT_TRUE(fake.started.empty());
}

TEST_F(SecurityScopeTest, StaleResolutionGrantsThisCallOnly) {
  monitor("t", "/f", base64_encode("S"));
  // The second field marks the resolution as stale: it works now, but the bookmark needs renewing.
  fake.answers["S"] = platform::ResolvedBookmark{"/f", true};
  {
    auto first = access_for_file_path("/f/a.jpg", fake);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->started());
  }
  EXPECT_TRUE(stale("t"));
  EXPECT_EQ(logs->matching("bookmark stale; usuário deve reautorizar a pasta").size(), 1u);
  // The first call set the flag, so this one is refused before resolving. The single stop below
  // belongs to the first guard, dropped at the end of its block.
  EXPECT_FALSE(access_for_file_path("/f/a.jpg", fake).has_value());
  EXPECT_EQ(fake.resolved.size(), 1u);
  EXPECT_EQ(fake.stopped.size(), 1u);
}

TEST_F(SecurityScopeTest, RefusedStartStillGivesAGuardThatStopsNothing) {
  monitor("t", "/f", base64_encode("S"));
  fake.answers["S"] = platform::ResolvedBookmark{"/f", false};
  fake.start_answer = false;
  {
    auto guard = access_for_file_path("/f/a.jpg", fake);
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(guard->started());
  }
  // A stop must pair with a successful start, so a guard that did not start has nothing to undo.
  // The refusal is logged but does not flag the bookmark.
  EXPECT_TRUE(fake.stopped.empty());
  EXPECT_EQ(logs->matching("startAccessingSecurityScopedResource retornou false").size(), 1u);
  EXPECT_FALSE(stale("t"));
}

TEST_F(SecurityScopeTest, LookupFailureIsAWarningAndNoAccess) {
  // Without a published pool the query cannot run; the caller gets an empty result and the reason
  // goes to the log.
  database::set_global_pool(nullptr);
  EXPECT_FALSE(access_for_file_path("/f/a.jpg", fake).has_value());
  const auto warned = logs->matching("[SecurityScope] erro ao buscar bookmark para arquivo");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, telemetry::Level::Warn);
}

// The machine's own bookmarks end to end: made for a folder, then a folder that vanished.
TEST_F(SecurityScopeTest, SystemBookmarksOfRealFolders) {
  const auto folder = test::fresh_dir("Fotos");
  auto bookmark = platform::create_bookmark(folder.string());
  ASSERT_TRUE(bookmark.has_value()) << bookmark.error();
  // `create_bookmark` already answers the text form that the row stores, so nothing is encoded
  // here.
  monitor("t", folder.string(), *bookmark);

  auto guard = access_for_file_path((folder / "a.jpg").string());
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(guard->folder(), folder.string());
  EXPECT_TRUE(guard->started());
  EXPECT_FALSE(stale("t"));

  // With the folder gone its bookmark no longer resolves, so the row that worked a moment ago
  // becomes flagged. The first guard is still alive at this point.
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(access_for_file_path((folder / "a.jpg").string()).has_value());
  EXPECT_TRUE(stale("t"));
}

}  // namespace
}  // namespace tovrel::database::repositories
