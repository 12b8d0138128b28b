#pragma once
// The interface's reads and writes of the user's preferences: free text pairs, stored as given.
// Nothing here looks at a key, so writing "uploads_paused" or "app_locale" changes only the row,
// never the running state those settings are loaded into.
#include <expected>
#include <optional>
#include <string>

#include "shared/errors.hpp"

namespace tovrel::interface::storage {

// None when the key has no row. Failures are Database errors.
std::expected<std::optional<std::string>, shared::AppError> get_preference(const std::string& key);
std::expected<void, shared::AppError> set_preference(const std::string& key,
                                                     const std::string& value);
std::expected<void, shared::AppError> clear_all_preferences();

}  // namespace tovrel::interface::storage
