#pragma once
// In-memory sets of remote media names per (target, remote folder), so the discovery can test
// "already on the server" without a query per file. Sets are loaded on first use and dropped
// whenever the target's remote media change.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tovrel::database::repositories::target_midias_cache {

// Hash usable with std::string and std::string_view alike, so lookups need no copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using SharedNames = std::shared_ptr<const NameSet>;

// Folder id 0 is the target's root folder.
struct CacheKey {
  std::string target_id;
  std::int64_t folder_id = 0;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const noexcept {
    const std::size_t h = std::hash<std::string>{}(key.target_id);
    return h ^
           (std::hash<std::int64_t>{}(key.folder_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Loads every stored name of one target and folder; runs with no cache lock held.
using NamesLoader = std::function<std::expected<SharedNames, std::string>(
    const std::string& target_id, std::int64_t folder_id)>;

// The names of `target_midias` for one target and folder, read through the global pool.
std::expected<SharedNames, std::string> load_names(const std::string& target_id,
                                                   std::int64_t folder_id);

// Exact name, or the name without its last extension (a leading "." is no extension).
bool matches_in_set(const NameSet& names, std::string_view file_name);

class NamesCache {
 public:
  explicit NamesCache(NamesLoader loader = load_names);

  // Absent folder id means the root (key 0). Loads the set on a miss.
  std::expected<bool, std::string> contains(std::string_view target_id,
                                            std::optional<std::int64_t> folder_id,
                                            std::string_view file_name);
  // Drops the sets of every folder of the target; failures are only logged.
  void invalidate(std::string_view target_id);

  // The stored set of a key, if any (no load).
  SharedNames cached(std::string_view target_id, std::int64_t folder_id) const;
  std::size_t size() const;

  // Marks the lock poisoned for good, as a holder failing in the middle of an update does. For
  // the tests: defined in tests/support/database, never in the program.
  void poison();

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::unordered_map<CacheKey, SharedNames, CacheKeyHash> map_;
  NamesLoader loader_;
};

// The process-wide cache, created on first use and never destroyed; CACHE names the same one.
NamesCache& names_cache();
extern NamesCache& CACHE;

std::expected<bool, std::string> contains(std::string_view target_id,
                                          std::optional<std::int64_t> folder_id,
                                          std::string_view file_name);
void invalidate(std::string_view target_id);

}  // namespace tovrel::database::repositories::target_midias_cache
