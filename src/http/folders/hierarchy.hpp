#pragma once
// Creation locks of remote folders: one creation of a folder at a time, whoever asks for it.
#include <string_view>

#include "runtime/keyed_locks.hpp"

namespace tovrel::http::folders {

// One lock per target id + ":" + folder path + ":" + media kind (as passed, not normalised).
// Re-entrant for the holding thread, so a creation inside a hold of the same key goes on.
runtime::KeyedLocks& FOLDER_CREATION_LOCKS();

runtime::KeyedLocks::Guard folder_creation_guard(std::string_view target_id,
                                                 std::string_view folder_path,
                                                 std::string_view media_type);

}  // namespace tovrel::http::folders
