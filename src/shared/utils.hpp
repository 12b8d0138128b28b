#pragma once
// Path helpers every subsystem must answer alike: skipped folders and files, media kind and
// MIME type by extension, and the written form of a path relative to a monitoring root.
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::shared {

// Last component of a path, trailing "/" and "." components ignored; none for "", ".." and
// the root.
std::optional<std::string_view> path_file_name(std::string_view path);

// Extension of the last path component (text after its last "." when that dot is not the
// first character); none when the name is "..", empty, has no such dot or is not UTF-8.
std::optional<std::string_view> path_extension(std::string_view path);

// "image/jpeg", "image/png", "video/mp4", "video/quicktime" or "application/octet-stream".
std::string_view get_mime_type(std::string_view path);
// "photo", "video" or none; a path without extension counts as "photo".
std::optional<std::string_view> detect_media_type(std::string_view path);

bool should_skip_dir(std::string_view name);
bool should_skip_file(std::string_view name);

// "\" to "/", parts trimmed, empty and "." parts dropped, joined with "/".
std::string normalize_relative_path(std::string_view path);

// Unicode white space removed from both ends.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_leading_whitespace(std::string_view text);

}  // namespace tovrel::shared
