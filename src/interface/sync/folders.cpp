#include "interface/sync/folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "shared/json.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::sync {
namespace {

constexpr std::string_view kLog = "app::interface::sync::folders";

// Its own list, case-sensitive, beside the dot-names; not shared::should_skip_dir.
bool skipped_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSkipped = {"@eaDir", "Thumbs.db", "__pycache__",
                                                               "node_modules", "lost+found"};
  if (name.empty()) return false;
  return name.starts_with('.') || std::ranges::find(kSkipped, name) != kSkipped.end();
}

std::string slashes(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

struct Walk {
  const platform::OpenDirFn& open_dir;
  std::uint32_t max_depth;
  std::vector<DiscoveredFolder>& out;

  // folder: its path on disk; relative: its path below the root as bytes ("" for the root).
  std::expected<void, shared::AppError> scan_dir(const std::string& folder,
                                                 const std::string& relative, std::uint32_t depth) {
    if (depth > max_depth) return {};
    auto listing = open_dir(folder);
    if (!listing) {
      return std::unexpected(
          shared::AppError::io("Erro ao ler diretório: " + shared::os_error_text(listing.error())));
    }
    for (;;) {
      auto entry = (*listing)->next();
      if (!entry || !*entry) break;  // a failing read ends the listing like its end
      const std::string& raw_name = **entry;
      const std::string path = platform::join_path(folder, raw_name);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string name = shared::is_valid_utf8(raw_name) ? raw_name : std::string();
      if (skipped_name(name)) continue;
      struct stat own {};
      if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) continue;

      const std::string child_relative = relative.empty() ? raw_name : relative + "/" + raw_name;
      DiscoveredFolder found;
      found.relative_path = slashes(shared::lossy_utf8(child_relative));
      found.name = name;
      if (!relative.empty()) found.parent_path = slashes(shared::lossy_utf8(relative));
      found.depth = depth;
      out.push_back(std::move(found));
      // Only the root can fail the discovery: a subfolder that cannot be listed is left out.
      if (auto below = scan_dir(path, child_relative, depth + 1); !below) {
        telemetry::warn(kLog, "Subpasta ilegível ignorada",
                        {{"path", shared::lossy_utf8(path)},
                         telemetry::error_field("error", below.error().message())});
        out.pop_back();
      }
    }
    return {};
  }
};

}  // namespace

nlohmann::ordered_json to_json(const DiscoveredFolder& folder) {
  nlohmann::ordered_json j;
  j["relative_path"] = folder.relative_path;
  j["name"] = folder.name;
  j["parent_path"] = shared::nullable(folder.parent_path);
  j["depth"] = folder.depth;
  return j;
}

std::string discovered_folders_json(std::span<const DiscoveredFolder> folders) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& folder : folders) list.push_back(to_json(folder));
  return shared::dump_json(list);
}

std::expected<std::vector<DiscoveredFolder>, shared::AppError> discover_subfolders(
    std::string_view root, std::optional<std::uint32_t> max_depth,
    const platform::OpenDirFn& open_dir) {
  telemetry::info(
      kLog, "Descobrindo subpastas",
      {{"root_path", shared::lossy_utf8(root)},
       {"max_depth",
        telemetry::DebugValue{max_depth ? "Some(" + std::to_string(*max_depth) + ")" : "None"}}});
  const std::string root_path(root);
  struct stat st {};
  if (::stat(root_path.c_str(), &st) != 0) {
    return std::unexpected(shared::AppError::not_found("Diretório não existe: " + root_path));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        shared::AppError::validation("Caminho não é um diretório: " + root_path));
  }
  std::vector<DiscoveredFolder> folders;
  Walk walk{open_dir, max_depth.value_or(kDefaultDiscoveryDepth), folders};
  if (auto done = walk.scan_dir(root_path, "", 1); !done) return std::unexpected(done.error());
  std::ranges::stable_sort(folders, [](const DiscoveredFolder& a, const DiscoveredFolder& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.relative_path < b.relative_path;
  });
  telemetry::info(kLog, "Subpastas descobertas", {{"count", folders.size()}});
  return folders;
}

}  // namespace tovrel::interface::sync
