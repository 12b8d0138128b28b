/*
 * Compares and cuts paths by whole components instead of characters. path_components splits a path
 * into views, starts_with_components checks the root against them, and relative_key turns the
 * remainder into the text of a folder key. extract_relative_folder does this for files and
 * folder_key for folders; a file whose components do not match the root gets a second try on
 * repaired text. Only the normalisation behind monitoring_paths_equal asks the file system, to
 * resolve a path before it is compared.
 */
#include "modules/monitor/watcher_helpers.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::monitor {
namespace {

constexpr std::string_view kTarget = "app::modules::monitor::watcher_helpers";

std::string join_components(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto part : parts) {
    // The root component "/" already ends in a slash, so {"/", "a", "b"} becomes "/a/b" and not
    // "//a/b".
    if (!out.empty() && out != "/") out.push_back('/');
    out.append(part);
  }
  return out;
}

// Text form of a parent folder; "." stands for "no folder" and both end as empty text.
std::string relative_key(std::string_view parent) {
  const std::string text = shared::lossy_utf8(parent);
  if (text.empty() || text == ".") return {};
  return shared::normalize_relative_path(text);
}

// The text fallback for spellings the component match cannot see (backslashes, bytes that
// differ only after repair). The rest must start at a component boundary of the root, so
// "/r2/a/x.jpg" does not count as lying under "/r".
std::string extract_by_text(std::string_view file_path, std::string_view root_path) {
  auto as_text = [](std::string_view path) {
    std::string text = shared::lossy_utf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  };
  const std::string file = as_text(file_path);
  const std::string root = as_text(root_path);
  // For the file "C:\fotos\a\x.jpg" and the root "C:\fotos" the texts compared are
  // "C:/fotos/a/x.jpg" and "C:/fotos"; the rest "a/x.jpg" is then cut at its last slash and leaves
  // "a".
  std::string_view rest = file;
  if (!rest.starts_with(root) || file.size() == root.size() || file[root.size()] != '/') {
    telemetry::warn(kTarget, "[WatcherHelpers] Arquivo está fora do root de monitoramento",
                    {{"file_path", shared::lossy_utf8(file_path)},
                     {"monitoring_root", shared::lossy_utf8(root_path)}});
    return {};
  }
  rest.remove_prefix(root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const auto slash = rest.rfind('/');
  // No slash left means that the file lies directly in the root, whose key is empty.
  if (slash == std::string_view::npos) return {};
  return relative_key(rest.substr(0, slash));
}

bool starts_with_components(const std::vector<std::string_view>& path,
                            const std::vector<std::string_view>& root) {
  // The size test has to come first, since std::equal would otherwise read past the end of a
  // shorter path. An empty root matches any path.
  return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

}  // namespace

// The views point into `path`, so its text must outlive the result. Repeated and trailing slashes
// vanish and a leading one becomes a component of its own: "/a//b/./c/" gives "/", "a", "b", "c".
// A ".." is kept like any other name.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  if (path.starts_with('/')) {
    parts.push_back(path.substr(0, 1));
    pos = 1;
  }
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(pos, end - pos);
    // Only a leading "." of a relative path means something.
    if (!part.empty() && (part != "." || (pos == 0 && parts.empty()))) parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

std::string extract_relative_folder(std::string_view file_path, std::string_view root_path) {
  const auto file = path_components(file_path);
  const auto root = path_components(root_path);
  if (!starts_with_components(file, root)) {
    telemetry::warn(kTarget,
                    "[WatcherHelpers] strip_prefix falhou - path pode estar fora do root de "
                    "monitoramento",
                    {{"file_path", shared::lossy_utf8(file_path)},
                     {"monitoring_root", shared::lossy_utf8(root_path)}});
    return extract_by_text(file_path, root_path);
  }
  // The remainder's parent: everything between the root and the file's own name.
  if (file.size() - root.size() < 2) return {};
  // With the file "/r/a/b/x.jpg" and the root "/r" there are 5 and 2 components, so the parent is
  // "a", "b". The test above leaves at least one folder here; without it, a path equal to the root
  // would give a reversed range.
  const std::vector<std::string_view> parent(
      file.begin() + static_cast<std::ptrdiff_t>(root.size()), file.end() - 1);
  return relative_key(join_components(parent));
}

bool lies_under(std::string_view path, std::string_view root) {
  return starts_with_components(path_components(path), path_components(root));
}

bool is_skipped_folder_name(std::string_view name) {
  return shared::should_skip_dir(shared::is_valid_utf8(name) ? name : std::string_view());
}

bool lies_in_skipped_folder(std::string_view path, std::string_view root) {
  const auto parts = path_components(path);
  const auto root_parts = path_components(root);
  // The path needs at least two components below the root, a folder and a last name. "/r/x.jpg"
  // under "/r" has only one and is not in a skipped folder.
  if (!starts_with_components(parts, root_parts) || parts.size() < root_parts.size() + 2) {
    return false;
  }
  // The last component is left out, so a path whose own name is on the skip list does not count,
  // only one with such a folder above it.
  return std::any_of(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()),
                     parts.end() - 1,
                     [](std::string_view part) { return is_skipped_folder_name(part); });
}

std::string folder_key(std::string_view folder_path, std::string_view root_path) {
  const auto folder = path_components(folder_path);
  const auto root = path_components(root_path);
  // A folder outside the root keeps its whole path as the key, without the warning that
  // extract_relative_folder logs.
  if (!starts_with_components(folder, root)) return relative_key(folder_path);
  // Unlike for a file, the last component belongs to the key: "/r/a/b" under "/r" gives "a/b", and
  // the root itself gives empty text.
  const std::vector<std::string_view> below(
      folder.begin() + static_cast<std::ptrdiff_t>(root.size()), folder.end());
  return relative_key(join_components(below));
}

std::string normalize_monitoring_path(std::string_view path, const platform::FileSystem& fs) {
  const std::string trimmed(shared::trim_whitespace(path));
  const auto canonical =
      trimmed.empty() ? std::expected<std::string, int>() : fs.canonical(trimmed);
  // A path that cannot be resolved, such as a folder that no longer exists, falls back to its
  // trimmed spelling.
  const std::string resolved = !trimmed.empty() && canonical ? *canonical : trimmed;
  // Splitting and joining again removes surplus slashes, so an unresolved "/r//a/" still equals
  // "/r/a".
  return join_components(path_components(resolved));
}

bool monitoring_paths_equal(std::string_view a, std::string_view b,
                            const platform::FileSystem& fs) {
  return normalize_monitoring_path(a, fs) == normalize_monitoring_path(b, fs);
}

}  // namespace tovrel::modules::monitor
