/*
 * Answers whether a remote name is already stored for a target and folder, using name sets kept in
 * memory. A lookup tries the map under a shared lock; on a miss it loads the folder's rows from
 * target_midias, then stores the set under an exclusive lock. Sets are const once shared, so a
 * caller can keep matching against one after the lock is released or the entry is erased. Code
 * that changes a target's rows has to call invalidate after its commit, otherwise the stored sets
 * go on answering with the old names.
 */
#include "database/repositories/target_midias_cache.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "database/repositories/common.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories::target_midias_cache {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::target_midias_cache";
constexpr std::string_view kPoisonCause = "poisoned lock: another thread failed while holding it";

constexpr std::string_view kNamesSql =
    "SELECT file_name FROM target_midias\n       WHERE target_id = ?1 AND folder_id = ?2";

}  // namespace

// A folder without rows gives an empty set, not an error, so that answer is cached too. A failure
// midway discards the names read so far: a partial set would make stored files look absent.
std::expected<SharedNames, std::string> load_names(const std::string& target_id,
                                                   std::int64_t folder_id) {
  auto conn = checkout_connection();
  if (!conn) {
    if (conn.error().from_pool) return std::unexpected(conn.error().cause);
    return std::unexpected(fmt::format("Erro ao obter conexão pro cache: {}", conn.error().cause));
  }
  auto stmt = (*conn)->prepare(kNamesSql);
  if (!stmt) {
    return std::unexpected(fmt::format("Erro ao preparar query do cache: {}", stmt.error().text()));
  }
  for (const auto& [index, value] : {std::pair<int, SqlValue>{1, target_id}, {2, folder_id}}) {
    if (auto bound = stmt->bind(index, value); !bound) {
      return std::unexpected(
          fmt::format("Erro ao executar query do cache: {}", bound.error().text()));
    }
  }
  auto names = std::make_shared<NameSet>();
  // step answers an error, false once the rows are exhausted, or true with a row ready to read.
  while (true) {
    auto more = stmt->step();
    if (!more) {
      return std::unexpected(fmt::format("Erro ao ler nome do cache: {}", more.error().text()));
    }
    if (!*more) break;
    auto name = stmt->row().get<std::string>(0);
    if (!name) {
      return std::unexpected(fmt::format("Erro ao ler nome do cache: {}", name.error().text()));
    }
    names->insert(std::move(*name));
  }
  return SharedNames(std::move(names));
}

// The test works one way only: "a.b.jpg" matches a stored "a.b.jpg" or "a.b" but not "a", and "a"
// does not match a stored "a.jpg". ".jpg" is compared whole.
bool matches_in_set(const NameSet& names, std::string_view file_name) {
  if (names.empty()) return false;
  if (names.find(file_name) != names.end()) return true;
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return names.find(file_name.substr(0, dot)) != names.end();
}

// On success a loader must return a non-null set, since contains dereferences it unchecked. It
// must also tolerate calls from several threads at once.
NamesCache::NamesCache(NamesLoader loader) : loader_(std::move(loader)) {}

std::expected<bool, std::string> NamesCache::contains(std::string_view target_id,
                                                      std::optional<std::int64_t> folder_id,
                                                      std::string_view file_name) {
  CacheKey key{std::string(target_id), folder_id.value_or(0)};
  {
    std::shared_lock lock(mutex_);
    if (poisoned_) {
      telemetry::error(kTarget, "[TargetMidiasCache] read lock poisoned",
                       {telemetry::error_field("error", std::string(kPoisonCause))});
      return std::unexpected(std::string("Cache read lock poisoned"));
    }
    // Matching happens before the shared lock is released, because the iterator is only valid
    // while no writer can change the map.
    if (auto it = map_.find(key); it != map_.end()) return matches_in_set(*it->second, file_name);
  }

  // The query runs with no lock held; two callers missing the same key may both load.
  auto loaded = loader_(key.target_id, key.folder_id);
  // A failed load stores nothing, so the next lookup of this key tries the query again.
  if (!loaded) return std::unexpected(std::move(loaded.error()));

  // This copy of the pointer keeps the set alive for the match below, even if another thread
  // invalidates the target in between.
  SharedNames names;
  {
    std::unique_lock lock(mutex_);
    if (!poisoned_) {
      try {
        // The first set stored wins; a later load of the same key is dropped.
        names = map_.try_emplace(std::move(key), std::move(*loaded)).first->second;
      } catch (...) {
        // An exception while storing, such as a failed allocation, disables the cache: later
        // contains calls return an error instead of reading the map.
        poisoned_ = true;
      }
    }
    if (poisoned_) {
      telemetry::error(kTarget, "[TargetMidiasCache] write lock poisoned",
                       {telemetry::error_field("error", std::string(kPoisonCause))});
      return std::unexpected(std::string("Cache write lock poisoned"));
    }
  }
  return matches_in_set(*names, file_name);
}

void NamesCache::invalidate(std::string_view target_id) {
  std::unique_lock lock(mutex_);
  if (poisoned_) {
    telemetry::error(
        kTarget, "[TargetMidiasCache] write lock poisoned em invalidate",
        {{"target_id", target_id}, telemetry::error_field("error", std::string(kPoisonCause))});
    return;
  }
  // The key includes the folder, so the whole map is scanned to find each folder of the target.
  // Sets of other targets stay loaded.
  std::erase_if(map_, [&](const auto& entry) { return entry.first.target_id == target_id; });
}

SharedNames NamesCache::cached(std::string_view target_id, std::int64_t folder_id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(CacheKey{std::string(target_id), folder_id});
  // Null means the key was not loaded; a loaded folder without names gives a non-null empty set.
  return it == map_.end() ? nullptr : it->second;
}

std::size_t NamesCache::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

NamesCache& names_cache() {
  static auto* cache = new NamesCache();  // never destroyed: may be read at exit
  return *cache;
}

// This reference is bound during static initialization, so initializers in other source files
// should call names_cache() instead, which works at any time.
NamesCache& CACHE = names_cache();

std::expected<bool, std::string> contains(std::string_view target_id,
                                          std::optional<std::int64_t> folder_id,
                                          std::string_view file_name) {
  return names_cache().contains(target_id, folder_id, file_name);
}

void invalidate(std::string_view target_id) { names_cache().invalidate(target_id); }

}  // namespace tovrel::database::repositories::target_midias_cache
