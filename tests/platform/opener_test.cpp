/*
 * Drives the opener through a recorder that keeps the URIs it would have launched or shown, so
 * each test checks the result and its effect on the desktop together. Web links, mail links and
 * existing folders go through, and other targets are refused with nothing launched. Revealing a
 * file asks the file manager first and falls back to launching the parent folder. The fixture's
 * folder name holds spaces, so the expected URIs depend on escaping.
 */
#include "platform/opener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/platform/recording_opener.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

// The test folders hold no character a file URI escapes but the space.
std::string uri_of(const std::filesystem::path& path) {
  std::string out = "file://";
  for (char c : path.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// The folder is made by the member's initialiser, which runs before the constructor body fills it.
// The link points at a folder, so it has to count as one.
struct Fixture {
  std::filesystem::path dir = test::fresh_dir("Fotos do dia");
  Fixture() {
    std::filesystem::create_directories(dir / "sub");
    std::filesystem::create_symlink(dir / "sub", dir / "link");
    std::ofstream(dir / "IMG_0001.JPG") << "x";
  }
};

TEST(Opener, OpensWebAndMailLinksAndExistingFoldersOnly) {
  const Fixture f;
  struct Case {
    std::string target;
    std::optional<std::string> launched;  // none: refused, nothing launched
  };
  // A folder's path is tidied but its links are not resolved: sub/../sub launches as sub, while
  // link keeps its own name. The last case gives its length, 3, because the literal would
  // otherwise end at its NUL; read as a C string, that target would look like the existing folder
  // sub.
  const std::vector<Case> cases = {
      {"https://example.com/loja?a=1", "https://example.com/loja?a=1"},
      {"HTTP://Example.com", "http://example.com/"},
      {"https://example.com/a b", "https://example.com/a%20b"},  // launched in serialised form
      {"mailto:suporte@example.com", "mailto:suporte@example.com"},
      {(f.dir / "sub").string(), uri_of(f.dir / "sub")},
      {(f.dir / "link").string(), uri_of(f.dir / "link")},
      {(f.dir / "sub" / ".." / "sub").string(), uri_of(f.dir / "sub")},
      {"-x", std::nullopt},
      {"--help", std::nullopt},
      {"-https://example.com", std::nullopt},
      {"file:///etc", std::nullopt},
      {"file://" + f.dir.string(), std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"tel:+5511999999999", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {(f.dir / "IMG_0001.JPG").string(), std::nullopt},  // a file is no folder
      {(f.dir / "missing").string(), std::nullopt},
      {(f.dir / "sub").string() + std::string("\0/x", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps an earlier launch out of the empty check.
    RecordingOpener opener;
    const auto opened = opener.open(c.target);
    if (c.launched) {
      ASSERT_TRUE(opened.has_value()) << c.target << ": " << opened.error();
      EXPECT_EQ(opener.launched(), std::vector<std::string>{*c.launched}) << c.target;
    } else {
      EXPECT_FALSE(opened.has_value()) << c.target;
      EXPECT_TRUE(opener.launched().empty()) << c.target;
    }
  }
}

TEST(Opener, OpenDirectoryTakesExistingFoldersOnly) {
  const Fixture f;
  RecordingOpener opener;
  EXPECT_TRUE(opener.open_directory((f.dir / "sub").string()).has_value());
  for (const auto& refused : {std::string("https://example.com"), (f.dir / "IMG_0001.JPG").string(),
                              (f.dir / "none").string(), std::string("-") + f.dir.string()}) {
    EXPECT_FALSE(opener.open_directory(refused).has_value()) << refused;
  }
  // Checked after the refusals, so it also proves that none of them launched anything.
  EXPECT_EQ(opener.launched(), std::vector<std::string>{uri_of(f.dir / "sub")});
}

TEST(Opener, RevealAsksTheFileManagerAndElseOpensTheParentFolder) {
  const Fixture f;
  const auto file = f.dir / "IMG_0001.JPG";
  RecordingOpener opener;
  ASSERT_TRUE(opener.reveal(file.string()).has_value());
  EXPECT_EQ(opener.shown(), std::vector<std::string>{uri_of(file)});
  EXPECT_TRUE(opener.launched().empty());

  opener.clear();
  opener.fail_show("org.freedesktop.DBus.Error.ServiceUnknown");
  ASSERT_TRUE(opener.reveal(file.string()).has_value());
  // The fallback launches the folder that holds the file, not the file, which open() would refuse.
  EXPECT_EQ(opener.launched(), std::vector<std::string>{uri_of(f.dir)});

  // The file manager's failure set above is still in force, so reveal reaches the launch, and the
  // launch's error is the one returned.
  opener.fail_launch("no handler");
  const auto failed = opener.reveal(file.string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no handler");

  // Drops the URIs recorded so far, so the empty checks below speak for the two refused calls
  // alone.
  opener.clear();
  EXPECT_FALSE(opener.reveal((f.dir / "gone.jpg").string()).has_value());
  EXPECT_FALSE(opener.reveal("-" + file.string()).has_value());
  EXPECT_TRUE(opener.shown().empty());
  EXPECT_TRUE(opener.launched().empty());
}

}  // namespace
}  // namespace tovrel::platform
