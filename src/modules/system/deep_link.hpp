#pragma once
// Files handed in from outside the window: the paths after "--upload" on the command line, and
// upload links "tovrel://upload?files=...&album=...&folder=...&recursive=true". Nothing is queued
// here; the interface offers the files for upload.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/local_filesystem.hpp"

namespace tovrel::modules::system {

struct DeepLinkPayload {
  std::vector<std::string> files;  // the named paths that exist, in link order
  std::optional<std::string> target_id;
  std::optional<std::string> folder_id;
  bool recursive = false;

  friend bool operator==(const DeepLinkPayload&, const DeepLinkPayload&) = default;
};

// {"files", "target_id", "folder_id", "recursive"} in that order.
nlohmann::ordered_json to_json(const DeepLinkPayload& payload);

// Every argument after "--upload" when it is the first argument (args[0] is the program), else
// none. The paths are not checked.
std::vector<std::string> extract_upload_files(const std::vector<std::string>& args);

// The payload of an upload link, or one of the link's error texts.
std::expected<DeepLinkPayload, std::string> handle_deep_link(
    std::string_view link, const platform::FileSystem& fs = platform::real_filesystem());

}  // namespace tovrel::modules::system
