/*
 * Checks the string helpers behind folder requests: endpoint building, media type names, path
 * splitting and name comparison. Most tests walk a table whose rows pair an input with its exact
 * result, and error texts are compared whole, so a reworded message fails here too. Where a helper
 * can fall back to a default, the row also says whether that must be logged.
 */
#include "http/folders/helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace tovrel::http::folders {
namespace {

// An unknown kind and an unknown media type are handled differently: "galeria" falls back to the
// album form and logs it, while "photos" or an empty media type is an error. Case does not matter
// for either.
TEST(BuildEndpointTest, KindsAndMediaKinds) {
  const std::string kBadPhotos =
      "media_type inválido: 'photos' (deve ser 'photo'/'foto' ou 'video')";
  struct Case {
    std::string id, kind, media;
    std::expected<std::string, std::string> endpoint;
    // True demands exactly one fallback log line, false demands none.
    bool warns;
  };
  // The id must stay a single path segment: the slash in "1/2" is escaped as %2F, and "." is
  // refused because URL handling treats it as a dot segment.
  const std::vector<Case> cases = {
      {"45", "EVENTO", "fotos", "events/45/fotos/pastas", false},
      {"45", "event", "Video", "events/45/videos/pastas", false},
      {"123", "album", "photo", "albuns/123/fotos/pastas", false},
      {"123", "Album", "FOTO", "albuns/123/fotos/pastas", false},
      {"123", "album", "videos", "albuns/123/videos/pastas", false},
      {"123", "galeria", "foto", "albuns/123/fotos/pastas", true},
      {"123", "album", "photos", std::unexpected(kBadPhotos), false},
      {"123", "album", "",
       std::unexpected(std::string("media_type inválido: '' (deve ser 'photo'/'foto' ou 'video')")),
       false},
      {"1/2", "album", "foto", "albuns/1%2F2/fotos/pastas", false},
      {".", "album", "foto", std::unexpected(std::string("Identificador inválido para URL: '.'")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.kind + " " + c.media);
    test::LogCapture logs;
    EXPECT_EQ(build_endpoint(c.id, c.kind, c.media), c.endpoint);
    EXPECT_EQ(logs->matching("[FoldersAPI] target_type desconhecido, usando albuns").size(),
              c.warns ? 1u : 0u);
  }
}

// Unlike build_endpoint, this accepts "photos" and never fails: unknown or empty input becomes
// "photo" with one log line.
TEST(NormalizeMediaTypeTest, Table) {
  struct Case {
    std::string input, expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"foto", "photo", false},   {"FOTOS", "photo", false}, {"photo", "photo", false},
      {"photos", "photo", false}, {"video", "video", false}, {"Videos", "video", false},
      {"clip", "photo", true},    {"", "photo", true},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    EXPECT_EQ(normalize_media_type(c.input), c.expected) << c.input;
    EXPECT_EQ(logs->matching("[FoldersAPI] Media type desconhecido, usando fallback").size(),
              c.warns ? 1u : 0u)
        << c.input;
  }
}

// Empty segments are dropped before the last one becomes the name, so "/a//b/" gives "b" under
// "a". Spaces are kept, and a path with no segment left is an error.
TEST(ParseFolderPathTest, Table) {
  struct Case {
    std::string path;
    std::expected<std::pair<std::string, std::string>, std::string> parts;
  };
  const std::vector<Case> cases = {
      {"a", std::pair{"a", ""}},
      {"a/b/c/", std::pair{"c", "a/b"}},
      {"/a//b/", std::pair{"b", "a"}},
      {"a//b/", std::pair{"b", "a"}},
      {" a / b ", std::pair{" b ", " a "}},
      {"/", std::unexpected(std::string("Path inválido: /"))},
      {"", std::unexpected(std::string("Path inválido: "))},
  };
  for (const auto& c : cases) {
    auto parts = parse_folder_path(c.path);
    // Must be an ASSERT: the branches below read the value or error of both sides, which is only
    // valid when they agree.
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.path;
    if (parts) {
      EXPECT_EQ(parts->name, c.parts->first) << c.path;
      EXPECT_EQ(parts->parent, c.parts->second) << c.path;
    } else {
      EXPECT_EQ(parts.error(), c.parts.error());
    }
  }
}

TEST(ExtractParentPathTest, Table) {
  EXPECT_EQ(extract_parent_path_from_current("a/b/c"), "a/b");
  EXPECT_EQ(extract_parent_path_from_current(" a /b"), "a");
  EXPECT_EQ(extract_parent_path_from_current("a"), "");
  EXPECT_EQ(extract_parent_path_from_current("/a"), "");
  // A trailing slash counts as the last separator, so only it is cut off; parse_folder_path would
  // give "a" as the parent here.
  EXPECT_EQ(extract_parent_path_from_current("a/b/"), "a/b");
}

// Bytes outside ASCII must match exactly. The accented capital and small letters differ in their
// second byte, 0x89 against 0xA9, and are not folded together.
TEST(SameFolderNameTest, FoldsAsciiOnly) {
  EXPECT_TRUE(same_folder_name("Casamento", "CASAMENTO"));
  EXPECT_TRUE(same_folder_name("Ensaio-1", "ensaio-1"));
  EXPECT_FALSE(same_folder_name("\xC3\x89vora", "\xC3\xA9vora"));  // É vs é
  EXPECT_TRUE(same_folder_name("\xC3\xA9VORA", "\xC3\xA9vora"));
  EXPECT_FALSE(same_folder_name("abc", "abcd"));
}

}  // namespace
}  // namespace tovrel::http::folders
