#pragma once
// Creating one remote folder, once: under the folder's creation lock the service is asked again
// before anything is sent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::http::folders {

// Creates `folder_name` under the remote folder `parent_id` (absent: at the tree's root) in the
// tree of `media_type`, unless the service already has it; answers the folder's remote id.
// Retried as "create_folder".
std::expected<std::int64_t, std::string> create_single_folder_for_media(
    std::optional<std::int64_t> parent_id, std::string_view target_id, std::string_view target_type,
    std::string_view media_type, std::string_view folder_name,
    const std::optional<std::string>& parent_path);

// One POST of {"nome": name} to `endpoint`: the created folder's id. `unanswered` turns true
// when the POST may have created the folder without telling us (no reply, a cut or unreadable
// reply, a 5xx), so that a retry asks the service before posting again.
std::expected<std::int64_t, std::string> create_folder_request(std::string_view endpoint,
                                                               std::string_view folder_name,
                                                               bool& unanswered);

}  // namespace tovrel::http::folders
