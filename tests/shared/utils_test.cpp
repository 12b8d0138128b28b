/*
 * Pins down the helpers that classify files by name and tidy relative paths. Each test runs a
 * table of names through one or two functions and prints the failing name. The names are plain
 * text, and no test creates a file or folder. Letter case, missing extensions and empty input
 * recur in the tables because the rules differ there.
 */
#include "shared/utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::shared {
namespace {

TEST(Utils, MimeTypeAndMediaKindByExtension) {
  struct Case {
    std::string path;
    std::string_view mime;
    std::optional<std::string_view> kind;
  };
  // A missing extension and an unknown one part ways: README counts as a photo, while "name." has
  // an extension, though an empty one, and gets no kind. Trailing slashes and "/." are ignored, so
  // dir/a.jpg/ is judged as a.jpg, but a path ending in ".." has no file name to take an extension
  // from.
  const std::vector<Case> cases = {
      {"/fotos/IMG_1.JPG", "image/jpeg", "photo"},
      {"a.jpeg", "image/jpeg", "photo"},
      {"a.Png", "image/png", std::nullopt},  // a MIME type, but no media kind
      {"clip.MOV", "video/quicktime", "video"},
      {"clip.mp4", "video/mp4", "video"},
      {"a.heic", "application/octet-stream", std::nullopt},
      {"README", "application/octet-stream", "photo"},      // no extension counts as photo
      {"name.", "application/octet-stream", std::nullopt},  // empty extension
      {".jpg", "application/octet-stream", "photo"},        // hidden name, no extension
      {".hidden.jpg", "image/jpeg", "photo"},
      {"dir.jpg/file", "application/octet-stream", "photo"},
      {"dir/a.jpg/", "image/jpeg", "photo"},
      {"dir/a.jpg/.", "image/jpeg", "photo"},
      {"a.jpg/..", "application/octet-stream", "photo"},
      {"a.\xFF\xFE", "application/octet-stream", "photo"},  // extension not UTF-8
      {"", "application/octet-stream", "photo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_mime_type(c.path), c.mime) << c.path;
    EXPECT_EQ(detect_media_type(c.path), c.kind) << c.path;
  }
}

struct SkipCase {
  std::string name;
  bool expected;
};

TEST(Utils, SkippedFolders) {
  // Listed names match whole and in any letter case, so "tmp2" and "my cache" are kept. A leading
  // dot or the photoslibrary extension is enough on its own.
  const std::vector<SkipCase> cases = {
      {".git", true},
      {".anything", true},
      {"NODE_MODULES", true},
      {"node_modules", true},
      {"$recycle.bin", true},
      {"System Volume Information", true},
      {"Tmp", true},
      {"temp", true},
      {"__pycache__", true},
      {"Cache", true},
      {"private", true},
      {"Previews", true},
      {"Fotos.photoslibrary", true},
      {"Fotos.PHOTOSLIBRARY", true},
      {"lost+found", true},
      {"LOST+FOUND", true},
      {"Fotos", false},
      {"tmp2", false},
      {"my cache", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_skip_dir(c.name), c.expected) << c.name;
}

TEST(Utils, SkippedFiles) {
  // Only the last extension counts: upload.TMP is skipped, upload.tmp.jpg is not.
  const std::vector<SkipCase> cases = {
      {".DS_Store", true},   {"._IMG_1.JPG", true},     {"Thumbs.DB", true},
      {"desktop.ini", true}, {"~$report.docx", true},   {"IMG_1.JPG~", true},
      {"upload.TMP", true},  {"upload.tmp.jpg", false}, {"IMG_0001.JPG", false},
      {"tmp", false},  // a name without extension
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_skip_file(c.name), c.expected) << c.name;
}

TEST(Utils, NormalizeRelativePath) {
  // Both slashes separate; each part is trimmed, then dropped if it is empty or a single dot. " .
  // " therefore vanishes, while the blank inside "Dia 1" stays. ".." is kept as an ordinary part
  // and not resolved. The literal with the Unicode blank is split because the letter a after \xA0
  // would be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Evento\\Dia 1\\ . \\   \\Fotos  ", "Evento/Dia 1/Fotos"},
      {"/a/b/", "a/b"},
      {"a//./b", "a/b"},
      {"../a/..", "../a/.."},
      {"\\/\\//", ""},
      {"\xC2\xA0"
       "a\xE3\x80\x80/b",
       "a/b"},  // Unicode blanks are trimmed too
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_relative_path(in), out) << in;
}

}  // namespace
}  // namespace tovrel::shared
