/*
 * Tests how uploads in the "preparing" state are grouped by folder, released to "pending", or
 * charged with a failure. Rows are seeded straight into the queue's tables, and the functions
 * under test then act on a target or on a list of upload ids. The updates touch only rows that are
 * still preparing, so an id list that has gone stale does no harm. They also take a callback for
 * waiting, which lets a test record the delays and act during them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/repositories/preparing_uploads.hpp"
#include "database/repositories/queue/queue_test.hpp"

namespace tovrel::database::repositories::preparing_uploads {
namespace {

using std::chrono::milliseconds;

class PreparingTest : public test::QueueTest {
 protected:
  // Defaults give a photo of target "t1" with no retries. subfolder has no default because NULL
  // and empty text are separate inputs that tests need to tell apart.
  void preparing(std::string id, std::optional<std::string> subfolder,
                 std::optional<std::string> media = "photo", std::string target = "t1",
                 std::int64_t retries = 0) {
    seed({.id = std::move(id),
          .status = "preparing",
          .target_id = std::move(target),
          .media_type = std::move(media),
          .retries = retries,
          .subfolder = std::move(subfolder)});
  }
};

TEST_F(PreparingTest, GroupsComeShallowFirstWithTheirIds) {
  // A NULL subfolder and an empty one both mean the root and must land in one group.
  preparing("root-null", std::nullopt);
  preparing("root-empty", "");
  preparing("a1", "a");
  preparing("a2", "a");
  preparing("av", "a", "video");
  preparing("ab", "a/b");
  preparing("c", "c");
  preparing("other-target", "a", "photo", "t2");
  seed({.id = "a-pending", .status = "pending", .media_type = "photo", .subfolder = "a"});

  auto groups = get_preparing_folders_for_target("t1");
  ASSERT_TRUE(groups.has_value()) << groups.error();
  std::vector<std::string> seen;
  for (auto& g : *groups) {
    EXPECT_EQ(g.target_id, "t1");
    EXPECT_EQ(g.target_type, "album");
    // The count and the id list have to agree. Ids are then sorted, as their order within a group
    // is not relied on.
    EXPECT_EQ(g.file_count, static_cast<std::int64_t>(g.upload_ids.size()));
    std::sort(g.upload_ids.begin(), g.upload_ids.end());
    std::string ids;
    for (const auto& id : g.upload_ids) ids += " " + id;
    seen.push_back(fmt::format("{}:{}:{}:{}", g.folder_name, g.media_type, g.depth, ids));
  }
  // Within folder "a" the two media kinds come in the database's grouping order.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], ":photo:0: root-empty root-null");
  EXPECT_TRUE((seen[1] == "a:photo:0: a1 a2" && seen[2] == "a:video:0: av") ||
              (seen[2] == "a:photo:0: a1 a2" && seen[1] == "a:video:0: av"));
  // Depth is the number of slashes and sorts before the name: "c" (0) precedes "a/b" (1), although
  // "a/b" is first alphabetically.
  EXPECT_EQ(seen[3], "c:photo:0: c");
  EXPECT_EQ(seen[4], "a/b:photo:1: ab");

  // The id lookup has to treat NULL and empty subfolders as the same root, or it would miss one of
  // the two rows.
  auto root_ids = get_upload_ids_for_folder("t1", "", "photo");
  ASSERT_TRUE(root_ids.has_value());
  EXPECT_EQ(root_ids->size(), 2u);
}

TEST_F(PreparingTest, EventTargetAndMissingTarget) {
  preparing("e", "x", "video", "t2");
  seed_orphan("orphan", "2025-01-01");
  // The grouping reads only preparing rows, so the orphan must be put in that state. With no
  // target row to supply a type, it falls back to "album".
  exec("UPDATE uploads SET status = 'preparing', media_type = 'photo' WHERE id = 'orphan'");
  EXPECT_EQ(get_preparing_folders_for_target("t2")->front().target_type, "evento");
  EXPECT_EQ(get_preparing_folders_for_target("gone")->front().target_type, "album");
}

// A row without a media type is a photo: it joins the photo group of its folder.
TEST_F(PreparingTest, ANullMediaTypeIsReadAsAPhoto) {
  preparing("ok", "a");
  preparing("untyped", "a", std::nullopt);
  auto groups = get_preparing_folders_for_target("t1");
  ASSERT_TRUE(groups.has_value()) << groups.error();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().media_type, "photo");
  EXPECT_EQ(groups->front().file_count, 2);
  auto ids = groups->front().upload_ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ok", "untyped"}));
}

TEST_F(PreparingTest, TargetLookupSkipsRowsOfOtherMediaTypes) {
  EXPECT_EQ(get_target_with_preparing_uploads().value(), std::nullopt);
  // A target whose only preparing rows have media type "other" is not offered. The untyped row
  // added next counts as a photo, so "t1" is.
  preparing("other", "a", "other", "t2");
  EXPECT_EQ(get_target_with_preparing_uploads().value(), std::nullopt);
  preparing("untyped", "a", std::nullopt, "t1");
  EXPECT_EQ(get_target_with_preparing_uploads().value(), std::optional<std::string>("t1"));
  // Dropping the test database leaves no pool for the next call.
  db.reset();
  EXPECT_EQ(get_target_with_preparing_uploads().error(),
            "Database não inicializado. Faça login primeiro.");
}

TEST_F(PreparingTest, ReleaseMovesOnlyRowsStillPreparing) {
  preparing("p1", "a");
  preparing("p2", "a");
  seed({.id = "gone", .status = "cancelled", .subfolder = "a"});
  const std::vector<std::string> ids = {"p1", "gone", "p2"};
  // Two of the three ids move. "gone" was cancelled in the meantime and keeps its status and its
  // NULL folder_id.
  EXPECT_EQ(update_uploads_by_ids(ids, 555, recorder()).value(), 2u);
  // COALESCE is needed because joining text with NULL gives NULL, and group_concat would then
  // leave that row out. The ordered subquery is there to fix the row order.
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(id || ':' || status || ':' || "
                                "COALESCE(folder_id, '-'), ' ') FROM (SELECT * FROM uploads "
                                "ORDER BY id)"),
            "gone:cancelled:- p1:pending:555 p2:pending:555");
  preparing("root", "");
  const std::vector<std::string> root = {"root"};
  // Root uploads are released without a folder id, so the column stays NULL.
  EXPECT_EQ(update_uploads_by_ids(root, std::nullopt, recorder()).value(), 1u);
  EXPECT_EQ(scalar<std::string>("SELECT COALESCE(folder_id, '-') FROM uploads WHERE id = 'root'"),
            "-");
  EXPECT_EQ(update_uploads_by_ids({}, 1, recorder()).value(), 0u);
}

TEST_F(PreparingTest, FailureSplitsTheGroupByItsCounters) {
  preparing("old", "a", "photo", "t1", 4);
  preparing("new", "a", "photo", "t1", 0);
  seed({.id = "done", .status = "done", .retries = 7, .subfolder = "a"});
  const std::vector<std::string> ids = {"old", "new", "done"};
  auto r = record_folder_group_failure(ids, "TargetNotFound", false, 5, recorder());
  ASSERT_TRUE(r.has_value()) << r.error();
  // One row failed, and 5 is the highest retry count among the rows touched: "old" went from 4 to
  // the limit of 5 and "new" from 0 to 1. "done" with its 7 is left out, or the second number
  // would be 7.
  EXPECT_EQ(*r, (GroupFailure{1, 5}));
  EXPECT_EQ(state_of("old"), "failed|0|5|0|TargetNotFound");
  EXPECT_EQ(state_of("new"), "preparing|0|1|1|TargetNotFound");
  EXPECT_EQ(state_of("done"), "done|0|7|1|-");

  r = record_folder_group_failure(ids, "timeout", true, 5, recorder());
  // "old" is no longer preparing, so this round touches only "new", going from 1 to 2.
  EXPECT_EQ(*r, (GroupFailure{0, 2}));
  EXPECT_EQ(state_of("new"), "preparing|0|2|1|timeout");

  const std::vector<std::string> finished = {"old", "done"};
  EXPECT_EQ(record_folder_group_failure(finished, "x", true, 5, recorder()).value(),
            (GroupFailure{0, 0}));
  EXPECT_EQ(state_of("old"), "failed|0|5|0|TargetNotFound");
  // Nothing held a lock, so no wait was requested.
  EXPECT_TRUE(waits.empty());
}

TEST_F(PreparingTest, FailureRecordingRetriesALockedDatabase) {
  // Without a busy wait a locked database is reported at once, and the retries seen here come from
  // the function itself.
  reopen_without_busy_wait("preparing-locked");
  preparing("p", "a");
  auto holder = Connection::open(db->file());
  ASSERT_TRUE(holder.has_value());
  // Takes the write lock at once on a second connection, so writes by the function fail until the
  // COMMIT.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  std::vector<milliseconds> seen;
  const std::vector<std::string> ids = {"p"};
  auto r = record_folder_group_failure(ids, "e", true, 5, [&](milliseconds d) {
    seen.push_back(d);
    // Releasing the lock during the second wait makes the first two attempts fail and the third
    // succeed.
    if (seen.size() == 2) {
      ASSERT_TRUE(holder->execute_batch("COMMIT"));
    }
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (GroupFailure{0, 1}));
  EXPECT_EQ(seen, (std::vector<milliseconds>{milliseconds(25), milliseconds(67)}));
  // One retry is charged, not three: the attempts that met the lock left no trace in the counters.
  EXPECT_EQ(state_of("p"), "preparing|0|1|1|e");
}

}  // namespace
}  // namespace tovrel::database::repositories::preparing_uploads
