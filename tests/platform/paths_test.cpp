/*
 * Checks where the application keeps its data for given values of XDG_DATA_HOME and HOME, and
 * tests the helpers that other tests rely on for variables and folders. ScopedEnv sets or unsets a
 * variable and puts back its earlier state when it goes out of scope. The work folder rules keep
 * test files out of folders whose names the watcher skips.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

using test::ScopedEnv;

TEST(PathsTest, AppDataDir) {
  struct Case {
    // None unsets the variable, while an empty string sets it to nothing; both lead to the folder
    // under HOME.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // empty: the account's home folder is used
  };
  const std::vector<Case> cases = {
      {"/data/xdg", "/home/ana", "/data/xdg/com.tovrel.desktop-uploader"},
      {std::nullopt, "/home/ana", "/home/ana/.local/share/com.tovrel.desktop-uploader"},
      {"", "/home/ana", "/home/ana/.local/share/com.tovrel.desktop-uploader"},
      {"relative/xdg", "/home/ana", "/home/ana/.local/share/com.tovrel.desktop-uploader"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Both last for one turn of the loop, so no case sees the variables of the one before.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto dir = app_data_dir();
    if (c.expected.empty()) {
      // The account's home differs between machines, so only the shape of the path is checked.
      EXPECT_TRUE(dir.is_absolute()) << dir;
      EXPECT_EQ(dir.filename(), "com.tovrel.desktop-uploader");
      EXPECT_EQ(dir.parent_path().filename(), "share");
    } else {
      EXPECT_EQ(dir, c.expected);
    }
  }
}

TEST(PathsTest, ScopedEnvRestoresTheVariable) {
  ::setenv("TOVREL_SCOPED_PROBE", "before", 1);
  {
    ScopedEnv env("TOVREL_SCOPED_PROBE", std::nullopt);
    EXPECT_EQ(std::getenv("TOVREL_SCOPED_PROBE"), nullptr);
  }
  EXPECT_STREQ(std::getenv("TOVREL_SCOPED_PROBE"), "before");
  ::unsetenv("TOVREL_SCOPED_PROBE");
  {
    ScopedEnv env("TOVREL_SCOPED_PROBE", "during");
    EXPECT_STREQ(std::getenv("TOVREL_SCOPED_PROBE"), "during");
  }
  EXPECT_EQ(std::getenv("TOVREL_SCOPED_PROBE"), nullptr);
}

TEST(PathsTest, FreshDirIsEmptyAndOutsideSkippedFolders) {
  const auto dir = test::fresh_dir("probe");
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  // Leaves something behind, so a second call that handed back the same folder uncleared would
  // fail the check.
  std::filesystem::create_directories(dir / "inner");
  EXPECT_TRUE(std::filesystem::is_empty(test::fresh_dir("probe")));
  for (const auto& part : dir) {
    EXPECT_NE(part, "tmp");
    if (part != "/") {
      EXPECT_FALSE(part.string().starts_with(".")) << dir;
    }
  }
}

TEST(PathsTest, WorkRootAvoidsSkippedComponents) {
  ScopedEnv home("HOME", "/home/ci");
  EXPECT_EQ(test::work_root("/work/build/test-work"), "/work/build/test-work");
  // The skipped name stands at the start, in the middle or next to the end, and in either case:
  // .cache and Cache both count.
  for (const char* skipped : {"/tmp/b/test-work", "/w/.cache/b/test-work", "/w/Cache/b/test-work",
                              "/srv/private/test-work", "/w/Temp/test-work"}) {
    const auto root = test::work_root(skipped);
    // Only the parent is fixed; the last component depends on the build path, so two builds don't
    // share a folder.
    EXPECT_EQ(root.parent_path(), "/home/ci/tovrel-test-work") << root;
    EXPECT_EQ(root, test::work_root(skipped));  // stable per build path
  }
  EXPECT_NE(test::work_root("/tmp/a"), test::work_root("/tmp/b"));
}

// The build resolves the work folder once for every kind of test (the session scripts and the
// browser tests read it as given), so its rule must be the watcher's own.
TEST(PathsTest, TheBuildsWorkFolderIsOneTheWatcherSees) {
  const std::filesystem::path configured = TOVREL_TEST_WORK_DIR;
  // The relative path leaves out the root "/", so only folder names are put to the rule.
  for (const auto& part : configured.relative_path()) {
    EXPECT_FALSE(shared::should_skip_dir(part.string())) << configured;
  }
  EXPECT_EQ(test::work_root(), configured);
  EXPECT_TRUE(std::filesystem::is_directory(configured));
}

}  // namespace
}  // namespace tovrel::platform
