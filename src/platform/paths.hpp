#pragma once
// Where the application keeps its data on this machine.
#include <filesystem>

namespace tovrel::platform {

// ${XDG_DATA_HOME:-$HOME/.local/share}/<bundle identifier>; a relative XDG_DATA_HOME is
// ignored, and without HOME the account's home folder is used. The folder is not created.
// Empty when no home folder can be found at all.
std::filesystem::path app_data_dir();

// The program's folder in the user's runtime folder: $XDG_RUNTIME_DIR/tovrel-uploader; empty
// when XDG_RUNTIME_DIR is unset or relative. The folder is not created.
std::filesystem::path app_runtime_dir();

// The system's folder for temporary files (TMPDIR and its kin when it names a folder), else
// "/tmp".
std::filesystem::path temp_dir();

}  // namespace tovrel::platform
