#pragma once
// Where the application keeps its data on this machine.
#include <expected>
#include <filesystem>
#include <string>

namespace tovrel::platform {

// ${XDG_DATA_HOME:-$HOME/.local/share}/<bundle identifier>; a relative XDG_DATA_HOME is
// ignored, and without HOME the account's home folder is used. The folder is not created.
// Empty when no home folder can be found at all.
std::filesystem::path app_data_dir();

// Creates the folder and its missing parents, each with mode 0700 whatever the umask; folders
// that exist are left as they are. The error is "<strerror> (os error N)".
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

}  // namespace tovrel::platform
