/*
 * Keeps two process-wide id sets behind one mutex: uploads being worked on, and uploads whose
 * outcome was never written. Each function locks for its own call only, so an answer can be
 * outdated once it returns.
 */
#include "database/repositories/queue/held_uploads.hpp"

#include <mutex>
#include <unordered_set>

#include "database/repositories/common.hpp"
#include "database/repositories/target_midias_cache.hpp"

namespace tovrel::database::repositories::queue::held_uploads {
namespace {

using IdSet = std::unordered_set<std::string, target_midias_cache::TextHash, std::equal_to<>>;

struct Held {
  std::mutex mutex;
  IdSet ids;
  IdSet orphaned;
};

// Never destroyed: holders may still release while the process ends.
Held& held() {
  static Held* instance = new Held();
  return *instance;
}

}  // namespace

void hold(std::span<const std::string> ids) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  // Holds are not counted: an id held twice is gone after one release.
  for (const auto& id : ids) h.ids.insert(id);
}

void release(std::string_view id) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  if (auto it = h.ids.find(id); it != h.ids.end()) h.ids.erase(it);
}

bool is_held(std::string_view id) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  return h.ids.find(id) != h.ids.end();
}

std::size_t count() {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  return h.ids.size();
}

std::vector<std::string> snapshot() {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  return {h.ids.begin(), h.ids.end()};
}

// Two held ids with column "u.id" give " AND u.id NOT IN (?,?)" and two params, both from one
// snapshot so placeholders and values match.
Exclusion exclusion(std::string_view column) {
  Exclusion out;
  for (auto& id : snapshot()) out.params.emplace_back(std::move(id));
  // With nothing held, the empty sql leaves the caller's statement unfiltered.
  if (out.params.empty()) return out;
  out.sql = " AND " + std::string(column) + " NOT IN (" + sql_placeholders(out.params.size()) + ")";
  return out;
}

// Does not release the id; the two sets change independently.
void orphan(std::string_view id) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  h.orphaned.emplace(id);
}

std::vector<std::string> orphaned() {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  return {h.orphaned.begin(), h.orphaned.end()};
}

void forget_orphaned(std::span<const std::string> ids) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  // Removes just the ids passed, so one orphaned after the caller's orphaned() copy stays for the
  // next pass.
  for (const auto& id : ids) {
    if (auto it = h.orphaned.find(id); it != h.orphaned.end()) h.orphaned.erase(it);
  }
}

}  // namespace tovrel::database::repositories::queue::held_uploads
