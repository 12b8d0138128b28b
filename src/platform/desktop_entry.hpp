#pragma once
// The program's entry among the desktop's applications: a launcher in the menu, and the handler
// of tovrel: links (the desktop starts the program with the link, or a later launch hands over
// to the running one). Written only when its text changed, so a start that finds it as it would
// write it touches nothing.
#include <expected>
#include <filesystem>
#include <string>

namespace tovrel::platform {

inline constexpr const char* kDesktopEntryFile = "com.tovrel.desktop-uploader.desktop";

struct DesktopEntry {
  std::string name;
  std::filesystem::path icon;        // a PNG file
  std::filesystem::path executable;  // the program started with the link (%U)
};

// The entry's text: Type, Name, Icon, Exec ("<executable>" %U), Terminal and the tovrel scheme.
// Fails for a path the format cannot hold (a line break).
std::expected<std::string, std::string> desktop_entry_text(const DesktopEntry& entry);

// Writes the entry into `applications_dir` (created when missing) unless the file there already
// holds that text; answers whether it wrote.
std::expected<bool, std::string> write_desktop_entry(const std::filesystem::path& applications_dir,
                                                     const DesktopEntry& entry);

// Where no application handles tovrel: links yet (GIO reads a desktop entry's MimeType only
// through a cache that nothing builds for the user's own entries), makes the entry written
// above their default handler, as the desktop's own "open with" would; an existing choice of
// the user is left. Answers whether it did.
std::expected<bool, std::string> claim_tovrel_links();

// The path of the running executable.
std::expected<std::filesystem::path, std::string> running_executable();

}  // namespace tovrel::platform
