#pragma once
// The signed-in user's token: a process-wide memory cache in front of the credential store
// (service = the bundle identifier, account "auth_token"), with the token file as the fallback
// when the credential store cannot take it. All calls block the calling thread.
#include <expected>
#include <filesystem>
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

// ---- whose token it is ----
// A token belongs to the user whose database was opened after it was stored; a job signs only
// with the token of its own database's user, so one user's files never go out under another's
// account. A token found in the store when the process starts belongs to the first database
// opened with it.

// What get_token answers, inside a SigningAs, while the token is another user's or nobody's yet.
inline constexpr std::string_view kTokenOfAnotherUser =
    "Token de outro usuário - aguardando o login do dono deste banco";

// While alive, get_token on this thread answers only the token of the user whose database is
// `db_file`: kTokenOfAnotherUser while the stored token belongs to someone else or to nobody yet.
class SigningAs {
 public:
  explicit SigningAs(std::filesystem::path db_file);
  ~SigningAs();
  SigningAs(const SigningAs&) = delete;
  SigningAs& operator=(const SigningAs&) = delete;

 private:
  std::optional<std::filesystem::path> outer_;
};

// The user's database `db_file` is open for the stored token: the token is that user's from now
// on, and claims resume unless no token is kept or the service refused it.
void bind_token_to_database(const std::filesystem::path& db_file);
// The service refused the token (HTTP 401) or a job found none: claims wait for store_token.
void hold_claims_for_refused_token();
void hold_claims_for_missing_token();
// True while the uploads' pool must claim nothing: no token, a refused one, or one that belongs
// to no user yet.
bool claims_held();
// An error that says the job has no token to sign with (none kept, or another user's).
bool is_token_unavailable(std::string_view error);

}  // namespace tovrel::modules::auth
