/*
 * Builds the program's desktop entry, installs it and claims the tovrel link type.
 * desktop_entry_text does the escaping and refuses what cannot be written; write_desktop_entry
 * compares its result with the file on disk and replaces the file when they differ.
 * claim_tovrel_links looks the entry up by file name, so the entry must have been written first,
 * to a folder GIO searches.
 */
#include "platform/desktop_entry.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/dbus.hpp"

namespace tovrel::platform {
namespace {

// The format holds one key per line, so a line break inside a value would end it and turn the rest
// into a line of its own.
bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// A string value: backslash escaped, as the format reads values.
std::string value_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of Exec: quoted when it holds a reserved character (", `, $ and \ then escaped
// inside the quotes), % doubled (a field code otherwise), then escaped as a string value.
std::string exec_argument(const std::string& path) {
  // Backslash is among the reserved characters, so a path that takes this branch has none and
  // value_text returns it unchanged; just % needs doubling here.
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) {
    std::string plain;
    for (char c : path) {
      if (c == '%') plain += '%';
      plain += c;
    }
    return value_text(plain);
  }
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Two layers of escaping, undone in reverse by the reader. The path /opt/a b/$x is first quoted
  // as "/opt/a b/\$x", then its backslash is doubled to give "/opt/a b/\\$x".
  return value_text(quoted);
}

}  // namespace

std::expected<std::string, std::string> desktop_entry_text(const DesktopEntry& entry) {
  const auto icon = entry.icon.string();
  const auto executable = entry.executable.string();
  if (has_line_break(entry.name) || has_line_break(icon) || has_line_break(executable)) {
    return std::unexpected(std::string("caminho com quebra de linha não cabe no atalho"));
  }
  // %U stays outside exec_argument: it is meant as a field code, which the doubling of % would
  // turn into plain text.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Icon={}\n"
      "Exec={} %U\n"
      "Terminal=false\n"
      "MimeType=x-scheme-handler/tovrel;\n",
      value_text(entry.name), value_text(icon), exec_argument(executable));
}

std::expected<bool, std::string> write_desktop_entry(const std::filesystem::path& applications_dir,
                                                     const DesktopEntry& entry) {
  auto text = desktop_entry_text(entry);
  if (!text) return std::unexpected(text.error());
  const auto path = applications_dir / kDesktopEntryFile;
  {
    // A file that is missing or cannot be opened counts as different and goes on to the write.
    // Binary mode compares the bytes exactly.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream current;
      current << in.rdbuf();
      if (current.str() == *text) return false;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(applications_dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("não foi possível criar {}: {}", applications_dir.string(), ec.message()));
  // Whole or not at all: the desktop may read it at any moment.
  const auto partial = applications_dir / (std::string(kDesktopEntryFile) + ".part");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << *text;
    // Pushes the buffered text out so that a full disk shows up here, before the old entry is
    // replaced. The block then closes the stream ahead of the rename.
    if (!out.flush())
      return std::unexpected(fmt::format("não foi possível gravar {}", partial.string()));
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return std::unexpected(fmt::format("não foi possível gravar {}", path.string()));
  }
  return true;
}

std::expected<bool, std::string> claim_tovrel_links() {
  constexpr const char* kType = "x-scheme-handler/tovrel";
  // A handler that exists, even another program's, ends the call with false. The returned object
  // is owned here and must be released.
  if (GAppInfo* current = g_app_info_get_default_for_type(kType, FALSE)) {
    g_object_unref(current);
    return false;
  }
  // Searches the applications folders of the user and system data directories for this file name;
  // null means no usable entry was found there.
  GDesktopAppInfo* ours = g_desktop_app_info_new(kDesktopEntryFile);
  if (ours == nullptr) return std::unexpected(std::string("atalho do aplicativo não encontrado"));
  GError* error = nullptr;
  const gboolean set = g_app_info_set_as_default_for_type(G_APP_INFO(ours), kType, &error);
  g_object_unref(ours);
  if (set == FALSE) return std::unexpected(take_error_text(error));
  return true;
}

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  // The kernel's link names the running binary whatever the working directory or the name it was
  // started by.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("executável não encontrado: " + ec.message());
  return path;
}

}  // namespace tovrel::platform
