/*
 * Covers folder bookmarks from creation to resolving. A bookmark is a base64 text around a JSON
 * record of path, device and inode; resolving looks the path up again and compares it with that
 * identity. The same folder is fresh, another folder at the path is stale, and a missing folder, a
 * file or a malformed record is an error.
 */
#include "platform/bookmark.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shared/base64.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

// A decoding failure is recorded without stopping the test, which goes on with empty data.
std::string data_of(const std::string& base64) {
  auto data = shared::base64_decode(base64);
  EXPECT_TRUE(data.has_value());
  return data.value_or("");
}

TEST(BookmarkTest, ResolvesTheFolderItWasMadeFor) {
  const auto dir = test::fresh_dir("Fotos");
  auto bookmark = create_bookmark(dir.string());
  ASSERT_TRUE(bookmark.has_value()) << bookmark.error();

  auto resolved = resolve_bookmark_data(data_of(*bookmark));
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->path, dir.string());
  EXPECT_FALSE(resolved->stale);
}

TEST(BookmarkTest, AnotherFolderAtThePathIsStale) {
  const auto dir = test::fresh_dir("Fotos");
  auto bookmark = create_bookmark(dir.string());
  ASSERT_TRUE(bookmark.has_value()) << bookmark.error();
  // The old folder stays (moved aside), so the new one cannot reuse its inode.
  fs::rename(dir, dir.string() + "-old");
  // Same path, new inode: the bookmark still resolves, but is marked stale.
  fs::create_directory(dir);

  auto resolved = resolve_bookmark_data(data_of(*bookmark));
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->path, dir.string());
  EXPECT_TRUE(resolved->stale);
}

TEST(BookmarkTest, GoneOrReplacedFoldersDoNotResolve) {
  const auto dir = test::fresh_dir("Fotos");
  auto bookmark = create_bookmark(dir.string());
  ASSERT_TRUE(bookmark.has_value()) << bookmark.error();

  fs::remove_all(dir);
  auto gone = resolve_bookmark_data(data_of(*bookmark));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(),
            "Pasta não encontrada: " + dir.string() + ": No such file or directory (os error 2)");

  // The temporary stream closes at the end of the statement, so the file is there before the next
  // lookup.
  std::ofstream(dir) << "now a file";
  auto file = resolve_bookmark_data(data_of(*bookmark));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "Não é uma pasta: " + dir.string());
  EXPECT_FALSE(create_bookmark(dir.string()).has_value());
}

TEST(BookmarkTest, MalformedRecordsDoNotResolve) {
  // The JSON rows lack the inode, have a negative device or a path that is not text.
  for (const char* data : {"", "not json", "[]", R"({"path":"/","dev":1})",
                           R"({"path":"/","dev":-1,"ino":2})", R"({"path":7,"dev":1,"ino":2})"}) {
    auto resolved = resolve_bookmark_data(data);
    ASSERT_FALSE(resolved.has_value()) << data;
    EXPECT_EQ(resolved.error(), "Dados de bookmark ilegíveis") << data;
  }
}

}  // namespace
}  // namespace tovrel::platform
