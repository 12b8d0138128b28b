#pragma once
// How the monitoring reasons about paths without touching the database: where a file lies
// relative to its monitored root, and whether two spellings name the same folder.
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_filesystem.hpp"

namespace tovrel::modules::monitor {

// The components of a "/"-separated path: a leading "/" is the component "/", a leading "."
// stays, ".." stays, and repeated or trailing separators and interior "." disappear.
std::vector<std::string_view> path_components(std::string_view path);

// Whether path lies at or below root, compared component by component.
bool lies_under(std::string_view path, std::string_view root);

// The scan's rule for a folder name: skipped when the shared skip list takes it; a name that
// is not UTF-8 is judged as the empty name.
bool is_skipped_folder_name(std::string_view name);

// Whether a folder between root and the path's own last component is one the scan skips.
// Folders above the root do not count.
bool lies_in_skipped_folder(std::string_view path, std::string_view root);

// The key of a folder in the remote folder map: its path below root (the whole path when it
// does not lie under root) in normalised form; empty for the root itself.
std::string folder_key(std::string_view folder_path, std::string_view root_path);

// The folder of `file_path` relative to `root_path` in the key form of the remote folder map
// ("a/b"); empty when the file lies directly in the root or not under it at all. Never fails.
std::string extract_relative_folder(std::string_view file_path, std::string_view root_path);

// The trimmed path, resolved against `fs` when it exists, rebuilt from its components; two
// paths name the same folder when these texts are equal.
std::string normalize_monitoring_path(std::string_view path,
                                      const platform::FileSystem& fs = platform::real_filesystem());

// Compares the normalised forms component by component, byte for byte.
bool monitoring_paths_equal(std::string_view a, std::string_view b,
                            const platform::FileSystem& fs = platform::real_filesystem());

}  // namespace tovrel::modules::monitor
