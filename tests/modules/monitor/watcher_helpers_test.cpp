/*
 * Checks the path helpers of the monitor: the folder of a file relative to its root, the split of
 * a path into components, and the comparison of two spellings of one folder. The first two are fed
 * with text alone, and the first is also judged by the warnings it logs. The last uses real
 * directories and a symbolic link, because existing paths are resolved through the file system
 * while others are compared by their components.
 */
#include "modules/monitor/watcher_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::modules::monitor {
namespace {

constexpr std::string_view kStripFailed =
    "[WatcherHelpers] strip_prefix falhou - path pode estar fora do root de monitoramento";
constexpr std::string_view kOutside = "[WatcherHelpers] Arquivo está fora do root de monitoramento";

// strip_warn marks a file that the plain prefix strip could not place, and outside_warn one that
// the text fallback could not place either. The backslash paths raise only the first:
// "/r\\a\\b\\x.jpg" still gives "a/b".
struct RelativeCase {
  std::string file;
  std::string root;
  std::string expected;
  bool strip_warn;
  bool outside_warn;
};

TEST(ExtractRelativeFolder, PlacesFilesUnderTheirRoot) {
  const RelativeCase cases[] = {
      {"/r/a/b/x.jpg", "/r", "a/b", false, false},
      {"/r/x.jpg", "/r", "", false, false},
      {"/r/a/./b/x.jpg", "/r", "a/b", false, false},
      {"/r/a/x.jpg", "/r/", "a", false, false},
      {"/r//a///x.jpg", "/r", "a", false, false},
      {"/r/a/ /b/x.jpg", "/r", "a/b", false, false},
      {"/r", "/r", "", false, false},
      {"/elsewhere/x.jpg", "/r", "", true, true},
      // Only whole components of the root count, in the text fallback too.
      {"/r2/a/x.jpg", "/r", "", true, true},
      {"/r\\a\\b\\x.jpg", "/r", "a/b", true, false},
      {"/r\\x.jpg", "/r", "", true, false},
      {"/r/\xff\xfe/x.jpg", "/r", "\xEF\xBF\xBD\xEF\xBF\xBD", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " under " + c.root);
    // A fresh capture for each case, so the counts below hold only its own warnings.
    test::LogCapture logs;
    EXPECT_EQ(extract_relative_folder(c.file, c.root), c.expected);
    EXPECT_EQ(logs->matching(kStripFailed).size(), c.strip_warn ? 1u : 0u);
    EXPECT_EQ(logs->matching(kOutside).size(), c.outside_warn ? 1u : 0u);
  }
}

// Repeated and trailing slashes vanish, and so does a "." after the first component. A leading "."
// and every ".." stay, because dropping them could name another folder.
TEST(PathComponents, KeepsTheMeaningfulParts) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(path_components("/a//b/./c/"), (V{"/", "a", "b", "c"}));
  EXPECT_EQ(path_components("./a/../b"), (V{".", "a", "..", "b"}));
  EXPECT_EQ(path_components("../x"), (V{"..", "x"}));
  EXPECT_EQ(path_components("/./a"), (V{"/", "a"}));
  EXPECT_EQ(path_components("/"), (V{"/"}));
  EXPECT_EQ(path_components(""), V{});
}

TEST(MonitoringPaths, NormalisesSpellingsOfOneFolder) {
  const auto dir = test::fresh_dir("paths");
  const auto real = dir / "Fotos";
  std::filesystem::create_directories(real / "sub");
  // A second name for the same folder, which only the file system can tell apart from an unrelated
  // path.
  std::filesystem::create_directory_symlink(real, dir / "link");
  const std::string r = real.string();
  const std::string d = dir.string();

  // The pairs under `r` and `d` exist on disk, so links and ".." are resolved; the others don't
  // and are compared as text, with case and a leading "." counting.
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"  " + r + "/ ", r, true},
      {r + "//sub/../sub", r + "/sub", true},
      {d + "/link", r, true},
      {d + "/link/sub/", r + "/sub", true},
      {" /nao/existe/ ", "/nao/existe", true},
      {"/a//b/", "/a/b", true},
      {"/a/./b", "/a/b", true},
      // Without the file system ".." is a component like any other.
      {"/nao/existe/../b", "/nao/b", false},
      {"/a/B", "/a/b", false},
      {"./nao-existe-x", "nao-existe-x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(monitoring_paths_equal(c.a, c.b), c.equal);
  }
  EXPECT_EQ(normalize_monitoring_path("  /nao//existe/./x/  "), "/nao/existe/x");
  EXPECT_EQ(normalize_monitoring_path("./nao/../existe"), "./nao/../existe");
  // An existing link comes back as the folder it points to, unlike the two paths above, which keep
  // their own components.
  EXPECT_EQ(normalize_monitoring_path(d + "/link"), r);
  EXPECT_EQ(normalize_monitoring_path("   "), "");
}

}  // namespace
}  // namespace tovrel::modules::monitor
