/*
 * Walks the directories below a root into a sorted list of records, and passes the commands over a
 * target's cached folder map on to the database repository. discover_subfolders checks the root,
 * lets Walk::scan_dir append to one shared vector as it recurses, and sorts that vector at the
 * end. The cache commands keep no state here: they log, call the repository and turn its failure
 * into an AppError. cache_folders also reshapes loose JSON into typed entries, and
 * is_folder_cache_expired works out an age from the newest stored time.
 */
#include "interface/sync/folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <limits>

#include "database/connection.hpp"
#include "database/repositories/folder_batch.hpp"
#include "platform/fs.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "shared/time.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::sync {
namespace {

constexpr std::string_view kLog = "app::interface::sync::folders";

// Its own list, case-sensitive, beside the dot-names; not shared::should_skip_dir.
bool skipped_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSkipped = {"@eaDir", "Thumbs.db", "__pycache__",
                                                               "node_modules", "lost+found"};
  // scan_dir passes an empty name for one that is not UTF-8; such a folder is kept.
  if (name.empty()) return false;
  return name.starts_with('.') || std::ranges::find(kSkipped, name) != kSkipped.end();
}

std::string slashes(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

// What stays the same through the whole recursion. It holds references, so the file system and the
// result vector must outlive the walk, and each level appends to that same vector.
struct Walk {
  const platform::FileSystem& fs;
  std::uint32_t max_depth;
  std::vector<DiscoveredFolder>& out;

  // folder: its path on disk; relative: its path below the root as bytes ("" for the root).
  std::expected<void, shared::AppError> scan_dir(const std::string& folder,
                                                 const std::string& relative, std::uint32_t depth) {
    // Reaching the limit is a normal end, not an error. With max_depth 2, folders at depths 1 and
    // 2 are recorded and the call for depth 3 returns before listing anything; with 0 nothing is
    // recorded.
    if (depth > max_depth) return {};
    auto listing = fs.list(folder);
    if (!listing) {
      return std::unexpected(
          shared::AppError::io("Erro ao ler diretório: " + shared::os_error_text(listing.error())));
    }
    for (;;) {
      auto entry = (*listing)->next();
      if (!entry || !*entry) break;  // a failing read ends the listing like its end
      const std::string& raw_name = **entry;
      const std::string path = platform::join_path(folder, raw_name);
      if (!platform::is_directory(fs, path)) continue;
      const std::string name = shared::is_valid_utf8(raw_name) ? raw_name : std::string();
      if (skipped_name(name)) continue;
      // lstat describes the entry itself, not what it points to, so a link to a directory is
      // dropped here; following it could loop back to a parent. An entry whose lstat fails is not
      // dropped.
      if (const auto own = fs.lstat(path); own && S_ISLNK(own->st_mode)) continue;

      const std::string child_relative = relative.empty() ? raw_name : relative + "/" + raw_name;
      DiscoveredFolder found;
      found.relative_path = slashes(shared::lossy_utf8(child_relative));
      found.name = name;
      // Made from the same bytes and by the same conversion as the parent's own relative_path, so
      // the two texts match.
      if (!relative.empty()) found.parent_path = slashes(shared::lossy_utf8(relative));
      found.depth = depth;
      out.push_back(std::move(found));
      // Only the root can fail the discovery: a subfolder that cannot be listed is left out.
      if (auto below = scan_dir(path, child_relative, depth + 1); !below) {
        telemetry::warn(kLog, "Subpasta ilegível ignorada",
                        {{"path", shared::lossy_utf8(path)},
                         telemetry::error_field("error", below.error().message())});
        // scan_dir fails only when its listing cannot be opened, before it has recorded anything,
        // so the last element is still the folder pushed above and exactly that one is removed. A
        // folder at the depth limit is never listed, so it stays even when unreadable.
        out.pop_back();
      }
    }
    return {};
  }
};

namespace repo = database::repositories;
using shared::AppError;

// Lenient reads of one element of `cache_folders`: anything not an integer of 64 bits is 0,
// anything not a text is none.
std::int64_t loose_integer(const nlohmann::json& element, std::string_view key) {
  if (!element.is_object()) return 0;
  const auto it = element.find(key);
  if (it == element.end()) return 0;
  // Tested first because is_number_integer also holds for unsigned values, which could wrap when
  // read as signed: 9223372036854775807 passes, 9223372036854775808 gives 0.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : 0;
  }
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::optional<std::string> loose_text(const nlohmann::json& element, std::string_view key) {
  if (!element.is_object()) return std::nullopt;
  const auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The database form first, then RFC 3339 (a blank for "T", "UTC" for "Z").
std::optional<shared::Clock::time_point> parse_synced_at(std::string_view text) {
  if (auto db_form = shared::parse_db_timestamp(text)) return db_form;
  std::string rfc(text);
  // Only the suffix is rewritten: "10:00:00 UTC" loses "UTC", then the blank, and gains "Z",
  // giving "10:00:00Z". Text with another ending reaches the parser unchanged.
  if (rfc.ends_with("UTC")) {
    rfc.resize(rfc.size() - 3);
    while (rfc.ends_with(' ')) rfc.pop_back();
    rfc += 'Z';
  }
  return shared::parse_rfc3339(rfc);
}

}  // namespace

std::expected<DiscoveredFolder, std::string> DiscoveredFolder::from_json(
    const nlohmann::json& value) {
  if (value.is_array() && value.size() != 4) {
    return std::unexpected(fmt::format(
        "invalid length {}, expected struct DiscoveredFolder with 4 elements", value.size()));
  }
  auto fields = shared::RecordFields::from(value, "struct DiscoveredFolder");
  if (!fields) return std::unexpected(std::move(fields.error()));
  DiscoveredFolder folder;
  // The chain follows the struct's field order, which is also the order of the values in the array
  // form, so the two must change together. A bad field surfaces at finish, not in the chain.
  fields->required("relative_path", folder.relative_path)
      .required("name", folder.name)
      .optional("parent_path", folder.parent_path)
      .required("depth", folder.depth);
  return fields->finish(std::move(folder));
}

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
    std::string_view root, std::optional<std::uint32_t> max_depth, const platform::FileSystem& fs) {
  telemetry::info(
      kLog, "Descobrindo subpastas",
      {{"root_path", shared::lossy_utf8(root)},
       {"max_depth",
        telemetry::DebugValue{max_depth ? "Some(" + std::to_string(*max_depth) + ")" : "None"}}});
  const std::string root_path(root);
  // A NUL byte would let the system see only the part before it: such a name names nothing.
  const auto st = fs.stat(root_path);
  if (!st) {
    return std::unexpected(shared::AppError::not_found("Diretório não existe: " + root_path));
  }
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(
        shared::AppError::validation("Caminho não é um diretório: " + root_path));
  }
  std::vector<DiscoveredFolder> folders;
  Walk walk{fs, max_depth.value_or(kDefaultDiscoveryDepth), folders};
  if (auto done = walk.scan_dir(root_path, "", 1); !done) return std::unexpected(done.error());
  // Turns the depth-first order of the walk into levels: "b" at depth 1 comes before "a/c" at
  // depth 2, so a parent precedes its children. Equal keys, possible when different raw names
  // convert to the same text, keep the order of the walk.
  std::ranges::stable_sort(folders, [](const DiscoveredFolder& a, const DiscoveredFolder& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.relative_path < b.relative_path;
  });
  telemetry::info(kLog, "Subpastas descobertas", {{"count", folders.size()}});
  return folders;
}

// ---- commands ----

std::vector<DiscoveredFolder> register_folders(std::vector<DiscoveredFolder> folders) {
  telemetry::info(kLog, "Devolvendo pastas descobertas para processamento no frontend",
                  {{"count", folders.size()}});
  return folders;
}

std::expected<FolderEntryList, std::string> FolderEntryList::from_json(
    const nlohmann::json& value) {
  if (!value.is_array())
    return std::unexpected(shared::json_detail::invalid_type(value, "a sequence"));
  return FolderEntryList{value};
}

std::expected<void, AppError> cache_folders(std::string_view target_id, std::string_view media_type,
                                            const FolderEntryList& list) {
  const nlohmann::json& folders = list.items;
  const std::size_t count = folders.size();
  telemetry::info(kLog, "Cacheando pastas",
                  {{"target_id", target_id}, {"media_type", media_type}, {"count", count}});
  std::vector<repo::FolderCacheEntry> entries;
  entries.reserve(count);
  // Each element yields one entry, in input order, and none is refused. {"id": 7, "nome": "Fotos"}
  // becomes id 7, with parent_id, ordem and count 0 and both texts "Fotos"; a bare 5 becomes zeros
  // and empty texts.
  for (const auto& element : folders) {
    repo::FolderCacheEntry e;
    e.id = loose_integer(element, "id");
    e.parent_id = loose_integer(element, "id_pai");
    e.ordem = loose_integer(element, "ordem");
    e.count = loose_integer(element, "quantidade_arquivos");
    e.nome = loose_text(element, "nome").value_or("");
    // Needs e.nome already set. Only a missing or non-text path falls back to it; a given "" stays
    // "".
    e.local_path = loose_text(element, "local_path").value_or(e.nome);
    entries.push_back(std::move(e));
  }
  auto stored =
      shared::as_database_error(repo::cache_folder_entries(target_id, media_type, entries));
  if (!stored) return stored;
  telemetry::info(kLog, "Pastas cacheadas com sucesso", {{"count", count}});
  return {};
}

std::expected<std::vector<nlohmann::ordered_json>, AppError> get_cached_folders(
    std::string_view target_id, std::string_view media_type) {
  telemetry::debug(kLog, "Buscando pastas do cache",
                   {{"target_id", target_id}, {"media_type", media_type}});
  // Asked first so that an unavailable pool gives the message about logging in instead of the
  // repository's own error. The other cache commands go straight to the repository.
  if (auto pool = database::get_pool(); !pool) {
    telemetry::warn(kLog,
                    "[get_cached_folders] Banco não inicializado - usuário precisa fazer login",
                    {{"target_id", target_id},
                     {"media_type", media_type},
                     telemetry::error_field("error", pool.error())});
    return std::unexpected(
        AppError::database("Você precisa fazer login para acessar esta funcionalidade."));
  }
  return shared::as_database_error(repo::get_cached_folders_by_type(target_id, media_type));
}

std::expected<std::vector<nlohmann::ordered_json>, AppError> get_target_folders(
    std::string_view target_id) {
  telemetry::debug(kLog, "Buscando todas as pastas do target", {{"target_id", target_id}});
  return shared::as_database_error(repo::get_target_folders_all(target_id));
}

std::expected<std::optional<std::int64_t>, AppError> get_folder_id_for_path(
    std::string_view target_id, std::string_view local_path, std::string_view media_type) {
  telemetry::debug(
      kLog, "Buscando folder_id",
      {{"target_id", target_id}, {"local_path", local_path}, {"media_type", media_type}});
  return shared::as_database_error(repo::get_folder_id_for_path(target_id, local_path, media_type));
}

std::expected<bool, AppError> is_folder_cache_expired(std::string_view target_id,
                                                      std::int64_t max_age_minutes,
                                                      std::chrono::system_clock::time_point now) {
  telemetry::debug(kLog, "Verificando expiração do cache",
                   {{"target_id", target_id}, {"max_age_minutes", max_age_minutes}});
  auto newest = shared::as_database_error(repo::newest_folder_sync(target_id));
  if (!newest) return std::unexpected(std::move(newest.error()));
  // No stored time means expired, while a failed query has already returned as an error above.
  if (!*newest) return true;
  using namespace std::chrono;
  // An unreadable time counts as 365 days old, or 525600 minutes, which is expired for any smaller
  // limit.
  const auto synced = parse_synced_at(**newest).value_or(now - hours(24 * 365));
  // Cut to whole minutes, then compared strictly: with a limit of 15, an age of 15 min 59 s counts
  // as 15 and is still fresh, while 16 min is expired. A stored time ahead of now gives a zero or
  // negative age.
  const auto elapsed = duration_cast<minutes>(now - synced).count();
  return elapsed > max_age_minutes;
}

std::expected<void, AppError> clear_folder_cache(std::string_view target_id) {
  telemetry::info(kLog, "Limpando cache de pastas", {{"target_id", target_id}});
  auto done = shared::as_database_error(repo::clear_target_folders(target_id));
  if (!done) return done;
  telemetry::info(kLog, "[Interface] - cache de pastas limpo");
  return {};
}

std::expected<void, AppError> clear_all_folder_cache() {
  // Written before the attempt, so it appears in the log even when the clearing fails; the line
  // after it marks success.
  telemetry::warn(kLog, "[Interface] - limpando TODO o cache de pastas");
  auto done = shared::as_database_error(repo::clear_all_target_folders());
  if (!done) return done;
  telemetry::info(kLog, "[Interface] - todo cache de pastas limpo");
  return {};
}

}  // namespace tovrel::interface::sync
