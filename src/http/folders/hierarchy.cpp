/*
 * Serialises creations that share a target, path and media word through one process-wide set of
 * keyed locks.
 */
#include "http/folders/hierarchy.hpp"

#include <string>

namespace tovrel::http::folders {

runtime::KeyedLocks& FOLDER_CREATION_LOCKS() {
  // Never deleted, so guards still held during shutdown keep a valid set.
  static auto* locks = new runtime::KeyedLocks;
  return *locks;
}

runtime::KeyedLocks::Guard folder_creation_guard(std::string_view target_id,
                                                 std::string_view folder_path,
                                                 std::string_view media_type) {
  std::string key;
  key.append(target_id).append(":").append(folder_path).append(":").append(media_type);
  return FOLDER_CREATION_LOCKS().lock(key);
}

}  // namespace tovrel::http::folders
