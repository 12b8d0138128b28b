// The program's desktop entry: its keys as the desktop reads them, and a write only when the
// text changed.
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys of the [Desktop Entry] group, values as written.
std::map<std::string, std::string> keys_of(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[Desktop Entry]");
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

TEST(DesktopEntry, NamesTheProgramItsIconAndTheTovrelScheme) {
  struct Case {
    const char* executable;
    const char* exec;  // the Exec value as the file holds it
  };
  const Case cases[] = {
      {"/opt/tovrel/tovrel-uploader", "/opt/tovrel/tovrel-uploader %U"},
      {"/opt/tovrel-2.6%/uploader", "/opt/tovrel-2.6%%/uploader %U"},
      {"/home/ana/Meus Programas/tovrel", R"("/home/ana/Meus Programas/tovrel" %U)"},
      // Quotes, $, ` and \ escaped inside the quotes, then \ again as a string; % doubled.
      {R"(/x/a"b$c`d\e%f)", R"("/x/a\\"b\\$c\\`d\\\\e%%f" %U)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const auto text = desktop_entry_text({"Tovrel Uploader", "/d/tray/icon.png", c.executable});
    ASSERT_TRUE(text.has_value());
    const auto keys = keys_of(*text);
    EXPECT_EQ(keys, (std::map<std::string, std::string>{
                        {"Type", "Application"},
                        {"Name", "Tovrel Uploader"},
                        {"Icon", "/d/tray/icon.png"},
                        {"Exec", c.exec},
                        {"Terminal", "false"},
                        {"MimeType", "x-scheme-handler/tovrel;"},
                    }));
  }
  EXPECT_FALSE(desktop_entry_text({"Tovrel Uploader", "/d/icon.png", "/x/a\nb"}).has_value());
}

TEST(DesktopEntry, IsWrittenOnlyWhenItChanged) {
  const auto dir = test::fresh_dir("desktop-entry") / "applications";
  const auto file = dir / kDesktopEntryFile;
  const DesktopEntry entry{"Tovrel Uploader", "/d/tray/icon.png", "/opt/tovrel/tovrel-uploader"};

  auto wrote = write_desktop_entry(dir, entry);
  ASSERT_TRUE(wrote.has_value()) << wrote.error();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read_file(file), *desktop_entry_text(entry));
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);

  // The same start again touches nothing: the file keeps its inode.
  wrote = write_desktop_entry(dir, entry);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(*wrote);
  struct stat again {};
  ASSERT_EQ(::stat(file.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);

  // A program that moved, and an entry edited by hand, are written again.
  for (const auto& changed :
       {DesktopEntry{"Tovrel Uploader", "/d/tray/icon.png", "/usr/bin/tovrel"},
        DesktopEntry{"Tovrel Uploader", "/d/tray/icon.png", "/usr/bin/tovrel"}}) {
    wrote = write_desktop_entry(dir, changed);
    ASSERT_TRUE(wrote.has_value());
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(read_file(file), *desktop_entry_text(changed));
    std::ofstream(file, std::ios::app) << "NoDisplay=true\n";
  }
  EXPECT_FALSE(fs::exists(dir / (std::string(kDesktopEntryFile) + ".part")));
}

TEST(DesktopEntry, TheRunningExecutableIsThisTest) {
  const auto exe = running_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename().string().substr(0, 8), "platform");
}

}  // namespace
}  // namespace tovrel::platform
