#pragma once
// The signed-in user's token: a process-wide memory cache in front of the credential store
// (service = the bundle identifier, account "auth_token"), with the token file as the fallback
// when the credential store cannot take it. All calls block the calling thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::modules::auth {

inline constexpr std::string_view kCredentialAccount = "auth_token";

// Unicode white space trimmed, one leading "Bearer " removed, then surrounding double quotes,
// then surrounding single quotes.
std::string normalize_token(std::string_view text);

// Cache, then credential store, then file. "Arquivo de token não encontrado" when none holds one.
std::expected<std::string, std::string> get_token();
std::expected<void, std::string> store_token(std::string_view token);
std::expected<void, std::string> delete_token();

// Tests: empties the cache without touching the store or the file.
void reset_token_cache();

}  // namespace tovrel::modules::auth
