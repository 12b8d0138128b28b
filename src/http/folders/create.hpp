#pragma once
// Creating one remote folder, once: under the folder's creation lock the service is asked again
// before anything is sent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/folders/read.hpp"

namespace tovrel::http::folders {

// A creation that got no reply is looked for this many more times, this far apart, before a
// second POST: together longer than the client's own limit for one request.
inline constexpr int kHungCreationReads = 8;
inline constexpr std::chrono::milliseconds kHungCreationWait{5000};

// Creates `folder_name` under the remote folder `parent_id` (absent: at the tree's root) in the
// tree of `media_type`, unless the service already has it (looked up with `cached`'s parent
// ids); answers the folder's remote id. Retried as "create_folder".
std::expected<std::int64_t, std::string> create_single_folder_for_media(
    std::optional<std::int64_t> parent_id, std::string_view target_id, std::string_view target_type,
    std::string_view media_type, std::string_view folder_name,
    const std::optional<std::string>& parent_path, const CachedFolderId& cached);

// What a failed POST left unknown of its effect: nothing; or the service is done with it but may
// have created the folder (a cut or unreadable reply, a 5xx); or no reply came at all (a time-out
// among them) and the creation may still be running at the service.
enum class CreationDoubt { none, settled, no_reply };

// One POST of {"nome": name} to `endpoint`: the created folder's id. `doubt` is raised when the
// POST may have created the folder without telling us, so that a retry asks the service first.
std::expected<std::int64_t, std::string> create_folder_request(std::string_view endpoint,
                                                               std::string_view folder_name,
                                                               CreationDoubt& doubt);

}  // namespace tovrel::http::folders
