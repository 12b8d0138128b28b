// The machine description and the ids a dashboard address may carry.
#include "interface/system/app.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "support/test_dirs.hpp"

namespace tovrel::interface::system {
namespace {

// Each row hands get_system_info its own hostname reader, kernel reader and os-release path. The
// version is VERSION_ID when the file has that line. A file without it and a file that is missing
// both give the kernel release, here 6.1.0-18-amd64.
TEST(SystemInfo, OsAndArchAreTheBuildTargetsAndTheRestIsRead) {
  const auto dir = test::fresh_dir("os");
  const auto with_version = dir / "os-release";
  std::ofstream(with_version) << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n";
  const auto without_version = dir / "sid-release";
  std::ofstream(without_version) << "NAME=\"Debian GNU/Linux\"\nID=debian\n";
  const auto kernel = [] { return std::expected<std::string, int>("6.1.0-18-amd64"); };
  const auto named = [](std::string name) {
    return [name] { return std::expected<std::string, int>(name); };
  };

  struct Case {
    SystemSources sources;
    std::string os_version, hostname;
  };
  const Case cases[] = {
      {{named(" Estúdio.Local "), kernel, with_version}, "12", " Estúdio.Local "},
      {{named("studio"), kernel, without_version}, "6.1.0-18-amd64", "studio"},
      {{named("studio"), kernel, dir / "missing"}, "6.1.0-18-amd64", "studio"},
      {{[] { return std::expected<std::string, int>(std::unexpected(ENAMETOOLONG)); }, kernel,
        with_version},
       "12",
       "unknown"},
      {{named("est\xFF"), kernel, with_version}, "12", "unknown"},
  };
  // A readable hostname passes through untouched, with its outer spaces and capitals. A reader
  // that fails, or a name that is not valid UTF-8 (\xFF can stand nowhere in it), gives "unknown"
  // and leaves the other fields as they were.
  for (const auto& c : cases) {
    const auto info = get_system_info(c.sources);
    EXPECT_EQ(info.os, "linux");
    EXPECT_EQ(info.arch, "x86_64");
    EXPECT_EQ(info.os_version, c.os_version);
    EXPECT_EQ(info.hostname, c.hostname);
  }
  EXPECT_EQ(get_system_info({named("h"), kernel, with_version}).to_json().dump(),
            R"({"os":"linux","os_version":"12","arch":"x86_64","hostname":"h"})");
}

// The values differ from one machine to the next, so only their presence can be checked.
TEST(SystemInfo, TheRealMachineAnswersEveryField) {
  const auto info = get_system_info();
  EXPECT_FALSE(info.os_version.empty());
  EXPECT_FALSE(info.hostname.empty());
}

TEST(DashboardId, OnlyAsciiLettersDigitsUnderscoreAndHyphen) {
  for (const char* safe : {"12345", "abc_DEF-9", "-", "_"}) {
    EXPECT_TRUE(is_safe_dashboard_id(safe)) << safe;
  }
  // Letters and digits count in ASCII only: \xC3\xA1 is "á" and \xD9\xA1\xD9\xA2 are two Arabic
  // digits, both refused. "12%2F" falls on its percent sign, without any decoding.
  for (const char* unsafe :
       {"", "12 34", "12/34", "12.34", "\xC3\xA1l", "12%2F", "\xD9\xA1\xD9\xA2", "1\n", "a+b"}) {
    EXPECT_FALSE(is_safe_dashboard_id(unsafe)) << unsafe;
  }
}

}  // namespace
}  // namespace tovrel::interface::system
