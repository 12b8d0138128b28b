// The back end's interface language: the system's preferred language and the interface's choice
// with its file in the data folder.
#include "interface/tray/locale.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "modules/i18n/i18n.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::interface::tray {
namespace {

namespace i18n = modules::i18n;
namespace fs = std::filesystem;

// Covers how the language code is derived from the system's preference, and what happens when the
// interface picks one: the stored code, the version counter and the locale file have to move
// together. The helpers read the file byte for byte and set the stored code directly, so each test
// knows whether its call is a change. The fixture works in one folder shared by all its tests and
// clears it before each.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Bypasses set_app_locale on purpose: neither the version nor the file changes, so a test can
// prepare a starting value without side effects.
void set_stored(const std::string& code) {
  std::unique_lock lock(i18n::APP_LOCALE().mutex);
  i18n::APP_LOCALE().code = code;
}

TEST(SystemLocaleCode, CutAtTheRegionAndLimitedToTheFiveLanguages) {
  struct Case {
    std::optional<std::string> preferred;
    const char* code;
  };
  // The text is cut at the first - or _ and compared without regard to case, so FR_ca gives fr.
  // Whatever is left must be one of the five codes, otherwise pt: de-DE is not supported, "-en"
  // has nothing before the cut, and "en\xff" carries an extra byte.
  const Case cases[] = {
      {"pt-BR", "pt"}, {"en-US", "en"},      {"es_419", "es"}, {"FR_ca", "fr"},
      {"it", "it"},    {"EN", "en"},         {"de-DE", "pt"},  {"zh-Hans-CN", "pt"},
      {"", "pt"},      {std::nullopt, "pt"}, {"en\xff", "pt"}, {"-en", "pt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_locale_code(c.preferred), c.code) << c.preferred.value_or("none");
  }
}

TEST(SystemLocaleCode, ReadsTheEnvironment) {
  // LC_ALL holds "C", which names no language, so the search goes on to LANG.
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "LANG") return "fr_FR.UTF-8";
    if (std::string(name) == "LC_ALL") return "C";
    return std::nullopt;
  };
  EXPECT_EQ(get_system_locale(env), "fr");
}

// The data folder is set once per process; a later setting is ignored.
class SetAppLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::APP_DATA_DIR().set(test::fresh_dir("data") / "com.tovrel.desktop-uploader");
    // Read back instead of reusing the path above, since from the second test on the set call has
    // no effect and the first folder stays in use.
    dir = *i18n::APP_DATA_DIR().get();
    set_stored("pt");
    fs::remove_all(dir);
  }
  void TearDown() override { set_stored("pt"); }

  static std::uint64_t version() { return i18n::LOCALE_VERSION().load(); }
  static fs::path file() { return dir / kLocaleFile; }

  static inline fs::path dir;
};

TEST_F(SetAppLocale, AChangeRaisesTheVersionAndWritesTwoBytes) {
  const auto before = version();
  set_app_locale("en");
  EXPECT_EQ(i18n::current_locale(), "en");
  EXPECT_EQ(version(), before + 1);
  EXPECT_EQ(read_file(file()), "en");  // the folder was created, no line feed
}

TEST_F(SetAppLocale, TheSameCodeAgainChangesNothing) {
  set_app_locale("it");
  // With the file gone, a needless rewrite by the second call would show up as a new file.
  fs::remove(file());
  const auto before = version();
  set_app_locale("it");
  EXPECT_EQ(version(), before);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SetAppLocale, AnythingButAnExactCodeIsPortuguese) {
  for (const char* given : {"EN", "en-US", " en", "en\n", "", "xx", "português"}) {
    // Starting from es makes the fallback to pt a real change; from pt the version would not rise
    // and no file would be written.
    set_stored("es");
    const auto before = version();
    set_app_locale(given);
    EXPECT_EQ(i18n::current_locale(), "pt") << given;
    EXPECT_EQ(version(), before + 1) << given;
    EXPECT_EQ(read_file(file()), "pt") << given;
  }
}

TEST_F(SetAppLocale, AStoredValueOfAnotherLengthCountsAsDifferent) {
  // "ptx" begins with the new code, so a comparison limited to the first two bytes would wrongly
  // see no change.
  set_stored("ptx");
  const auto before = version();
  set_app_locale("pt");
  EXPECT_EQ(version(), before + 1);
  EXPECT_EQ(read_file(file()), "pt");
}

TEST_F(SetAppLocale, AFileThatCannotBeWrittenLeavesTheLanguageInForce) {
  // Opening a directory for writing fails, which forces the error without touching permissions.
  // The new language and version must hold all the same, and no exception may reach the caller.
  fs::create_directories(file());  // a folder where the file should be
  const auto before = version();
  set_app_locale("fr");
  EXPECT_EQ(i18n::current_locale(), "fr");
  EXPECT_EQ(version(), before + 1);
  EXPECT_TRUE(fs::is_directory(file()));
}

}  // namespace
}  // namespace tovrel::interface::tray
