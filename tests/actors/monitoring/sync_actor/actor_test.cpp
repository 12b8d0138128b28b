/*
 * Feeds lists of photo and video folders to merge_folder_trees and compares the merged entries in
 * full, order included, then checks which target type strings is_album_target accepts. Each table
 * row holds both inputs, the expected entries and the number of warnings logged for folders that
 * were left out.
 */
#include "actors/monitoring/sync_actor/actor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace tovrel::actors::monitoring::sync_actor {
namespace {

using database::repositories::RemoteFolderEntry;
using http::folders::FolderPath;
using Entries = std::vector<RemoteFolderEntry>;
constexpr std::nullopt_t none = std::nullopt;

TEST(MergeFolderTrees, Table) {
  struct Case {
    const char* what;
    std::vector<FolderPath> photos;
    std::vector<FolderPath> videos;
    Entries merged;
    // Zero unless a row sets it, so the other rows also assert that no folder was dropped. The
    // last row expects 3: photo folder 1 and video folders 3 and 4, whose names and paths are
    // empty or blank.
    std::size_t warnings = 0;
  };
  const std::vector<Case> cases = {
      {"a path in both trees is one entry named after the photo folder",
       {{1, "B", "A/B", 10}},
       {{2, "b (vídeos)", "A/B", 20}},
       {{"A/B", 1, 2, "B", 10, 20}}},
      {"a folder only in the video tree",
       {},
       {{2, "V", "V", none}},
       {{"V", none, 2, "V", none, none}}},
      {"an empty path keys by the name",
       {{1, "Solto", "", 0}},
       {{2, "Solto", "", 0}},
       {{"Solto", 1, 2, "Solto", 0, 0}}},
      {"a later photo folder with the same key wins",
       {{1, "X", "K", 5}, {3, "Y", "K", 6}},
       {},
       {{"K", 3, none, "Y", 6, none}}},
      {"a later video folder with the same key overwrites only the video side",
       {{1, "X", "K", 5}},
       {{2, "v1", "K", 7}, {4, "v2", "K", 8}},
       {{"K", 1, 4, "X", 5, 8}}},
      {"folders without path or name are left out",
       {{1, "", "", none}, {2, "ok", "ok", none}},
       {{3, " \t", "", none}, {4, "", "  ", none}},
       {{"ok", 2, none, "ok", none, none}},
       3},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps one row's warnings out of the next row's count.
    test::LogCapture logs;
    EXPECT_EQ(merge_folder_trees("9", c.photos, c.videos), c.merged) << c.what;
    const auto warned = logs->matching("[SyncActor] - pasta remota sem caminho nem nome ignorada");
    EXPECT_EQ(warned.size(), c.warnings) << c.what;
  }
}

TEST(IsAlbumTarget, AsciiCaseOfAlbumOrAlbun) {
  for (const char* yes : {"album", "Album", "ALBUM", "albun", "AlBuN"}) {
    EXPECT_TRUE(is_album_target(yes)) << yes;
  }
  // The whole string has to match: a plural, a trailing space or an accented first letter is
  // enough to refuse it.
  for (const char* no : {"albuns", "evento", "", "álbum", "album "}) {
    EXPECT_FALSE(is_album_target(no)) << no;
  }
}

}  // namespace
}  // namespace tovrel::actors::monitoring::sync_actor
