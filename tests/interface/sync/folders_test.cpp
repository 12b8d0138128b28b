/*
 * Runs subfolder discovery on real directory trees built in a fresh test directory, and checks the
 * JSON writer on hand-made values. Results are reduced to pairs of path and depth in their
 * original order, so one comparison covers both content and sorting. Unreadable folders are
 * simulated with a filesystem object that refuses to list one chosen path, which leaves the tree
 * on disk untouched.
 */
#include "interface/sync/folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::interface::sync {
namespace {

namespace fs = std::filesystem;
using shared::AppError;

using Row = std::pair<std::string, std::uint32_t>;

std::vector<Row> rows(const std::vector<DiscoveredFolder>& folders) {
  std::vector<Row> out;
  for (const auto& f : folders) out.emplace_back(f.relative_path, f.depth);
  return out;
}

TEST(DiscoverSubfolders, ListsByDepthThenBytesSkippingHiddenSystemAndLinkedFolders) {
  const auto root = test::fresh_dir("root");
  for (const char* dir : {"b", "a/x/deep", "A", "Node_Modules", "cache", ".git/objects", "@eaDir/t",
                          "Thumbs.db", "__pycache__", "node_modules/pkg", "lost+found"}) {
    fs::create_directories(root / dir);
  }
  std::ofstream(root / "a" / "file.jpg") << "x";
  // Following this link would add link, link/x and link/x/deep to the result.
  fs::create_directory_symlink(root / "a", root / "link");
  // The byte FF never occurs in valid UTF-8, so the listed path must carry the replacement
  // character (EF BF BD) in its place.
  const std::string odd = std::string("bad\xff");
  fs::create_directories(root / odd);

  auto found = discover_subfolders(root.string(), std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  // Depth decides first, then byte order: A (0x41) and Node_Modules (0x4E) come before a (0x61).
  // Node_Modules stays while node_modules is dropped, so skipped names are matched with case. The
  // tree needs a case-sensitive filesystem, as it holds both A and a.
  const std::vector<Row> expected = {{"A", 1},   {"Node_Modules", 1},    {"a", 1},
                                     {"b", 1},   {"bad\xEF\xBF\xBD", 1}, {"cache", 1},
                                     {"a/x", 2}, {"a/x/deep", 3}};
  EXPECT_EQ(rows(*found), expected);
  for (const auto& f : *found) {
    if (f.relative_path == "a/x/deep") {
      EXPECT_EQ(f.name, "deep");
      EXPECT_EQ(f.parent_path, "a/x");
    }
    if (f.relative_path == "a") {
      EXPECT_EQ(f.parent_path, std::nullopt);
    }
    // A name that is not valid UTF-8 comes back empty, although the path keeps its readable part.
    if (f.relative_path.starts_with("bad")) {
      EXPECT_EQ(f.name, "");
    }
  }

  auto shallow = discover_subfolders(root.string(), 1);
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->size(), 6u);
  auto none = discover_subfolders(root.string(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DiscoverSubfolders, BadRootsFailAndUnreadableSubfoldersAreLeftOut) {
  const auto root = test::fresh_dir("root");
  fs::create_directories(root / "a" / "x");
  std::ofstream(root / "file.txt") << "x";

  // The root is checked even at depth limit 0, where a valid root would simply give an empty list.
  EXPECT_EQ(discover_subfolders((root / "gone").string(), 0).error(),
            AppError::not_found("Diretório não existe: " + (root / "gone").string()));
  EXPECT_EQ(discover_subfolders((root / "file.txt").string(), 3).error(),
            AppError::validation("Caminho não é um diretório: " + (root / "file.txt").string()));

  const auto refusing = [](const fs::path& refused) {
    auto calls = std::make_unique<platform::ErroringFileSystem>();
    calls->fail(platform::FsCall::list, EACCES, refused.string());
    return calls;
  };
  fs::create_directories(root / "b");
  test::LogCapture logs;
  // Refusing to list a/x removes a/x itself, not just its children, while its parent and sibling
  // remain.
  auto found = discover_subfolders(root.string(), std::nullopt, *refusing(root / "a" / "x"));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(rows(*found), (std::vector<Row>{{"a", 1}, {"b", 1}}));
  const auto skipped = logs->matching("Subpasta ilegível ignorada");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, telemetry::Level::Warn);
  EXPECT_EQ(telemetry::value_text(skipped[0].find("path")->value), (root / "a" / "x").string());

  // The same refusal on the root is an error, because no partial result is left to return.
  EXPECT_EQ(discover_subfolders(root.string(), std::nullopt, *refusing(root)).error(),
            AppError::io("Erro ao ler diretório: Permission denied (os error 13)"));
}

TEST(DiscoverSubfolders, WritesTheCompactList) {
  const std::vector<DiscoveredFolder> folders = {{"a", "a", std::nullopt, 1}, {"a/x", "x", "a", 2}};
  EXPECT_EQ(discovered_folders_json(folders),
            R"([{"relative_path":"a","name":"a","parent_path":null,"depth":1},)"
            R"({"relative_path":"a/x","name":"x","parent_path":"a","depth":2}])");
  EXPECT_EQ(discovered_folders_json({}), "[]");
}

}  // namespace
}  // namespace tovrel::interface::sync
