/*
 * Classifies paths and names by their text alone, without touching the file system, and trims or
 * rewrites path strings. The extension, MIME type and media kind lookups all rest on one reduction
 * of a path to its last component, so they agree on trailing slashes and dots. Functions that
 * return part of their input return a view into the caller's buffer, which must outlive the
 * result.
 */
#include "shared/utils.hpp"

#include <array>

#include "shared/text.hpp"

namespace tovrel::shared {
namespace {

bool iends_with_ascii(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

// Multi-byte characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 19> kWideSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns the byte length of one leading white space character, or 0 when there is none; the
// trimming loop stops on that 0, so empty input must give it too.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (auto w : kWideSpace) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  // Each entry begins with a UTF-8 lead byte, so in valid text a match at the end is a whole
  // character, not the tail of another.
  for (auto w : kWideSpace) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// Last component of a path, with trailing separators and "." components ignored.
std::string_view file_name(std::string_view path) {
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      // Drops only the dot; the next pass takes the slash, so "a/b/." becomes "a/b/" and then
      // "a/b". A final ".." matches neither test and stays for the callers to reject.
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view trim_leading_whitespace(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_whitespace(std::string_view text) {
  text = trim_leading_whitespace(text);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  const auto name = file_name(path);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto name = file_name(path);
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, so ".jpg" has no extension, while "a." has an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string_view get_mime_type(std::string_view path) {
  const auto ext = path_extension(path);
  if (!ext) return "application/octet-stream";
  const auto lower = to_lower_ascii(*ext);
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "png") return "image/png";
  if (lower == "mp4") return "video/mp4";
  if (lower == "mov") return "video/quicktime";
  return "application/octet-stream";
}

std::optional<std::string_view> detect_media_type(std::string_view path) {
  const auto ext = path_extension(path);
  // ".jpg" counts as a photo here, but "a." goes on with an empty extension and gets none. "a.png"
  // gets none as well, although it has a MIME type.
  if (!ext) return "photo";
  const auto lower = to_lower_ascii(*ext);
  if (lower == "jpg" || lower == "jpeg") return "photo";
  if (lower == "mp4" || lower == "mov") return "video";
  return std::nullopt;
}

bool should_skip_dir(std::string_view name) {
  if (name.starts_with('.')) return true;
  if (iends_with_ascii(name, ".photoslibrary")) return true;
  // "lost+found" is unreadable to the user on every ext4 volume root.
  static constexpr std::array<std::string_view, 10> kSkipped = {
      "tmp",         "temp",         "node_modules",
      "__pycache__", "$RECYCLE.BIN", "System Volume Information",
      "cache",       "private",      "previews",
      "lost+found"};
  for (auto skipped : kSkipped) {
    if (iequals_ascii(name, skipped)) return true;
  }
  return false;
}

bool should_skip_file(std::string_view name) {
  if (name.starts_with('.')) return true;
  if (iequals_ascii(name, "thumbs.db") || iequals_ascii(name, "desktop.ini")) return true;
  if (name.starts_with("~$") || name.ends_with('~')) return true;
  // An extension is needed here, so "a.TMP" is skipped but a file named just "tmp" is not.
  const auto ext = path_extension(name);
  return ext && iequals_ascii(*ext, "tmp");
}

std::string normalize_relative_path(std::string_view path) {
  std::string replaced(path);
  for (auto& c : replaced) {
    if (c == '\\') c = '/';
  }
  std::string out;
  std::string_view rest = replaced;
  while (true) {
    const auto slash = rest.find('/');
    // Without a further slash the count is npos, which takes the whole remainder as the last part.
    // Trimming comes before the tests, so " . " is dropped too.
    const auto part = trim_whitespace(rest.substr(0, slash));
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace tovrel::shared
