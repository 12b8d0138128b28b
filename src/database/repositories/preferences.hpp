#pragma once
// Repository of the `preferences` table: the user's settings as text values by key.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::database::repositories {

// None when the key has no row.
std::expected<std::optional<std::string>, std::string> get_preference(std::string_view key);
// Replaces any row of the key as a whole.
std::expected<void, std::string> set_preference(std::string_view key, std::string_view value);

// Whether an upload replaces a remote file of the same name, and a monitored file of a name the
// remote folder holds is queued instead of skipped.
inline constexpr std::string_view kReplaceSameNamePreference = "upload_replace_same_name";

// A boolean preference: exactly "true" is true; any other text, no row or a failure is false.
bool read_bool_preference(std::string_view key);

}  // namespace tovrel::database::repositories
