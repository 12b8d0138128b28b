#include "modules/auth/token.hpp"

#include <algorithm>

#include "modules/auth/token_storage.hpp"
#include "platform/credential_store.hpp"
#include "shared/guarded.hpp"
#include "shared/utils.hpp"
#include "shared/version.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::auth {
namespace {

constexpr std::string_view kTarget = "app::modules::auth::token";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kEmptyToken = "Token vazio após normalização";

// Locked only to read or replace the value, never across the store or the file.
shared::Guarded<std::optional<std::string>> TOKEN_CACHE;

void set_cached_token(std::optional<std::string> token) { TOKEN_CACHE.exchange(std::move(token)); }

std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

auto open_entry() {
  return platform::credential_store()->open(shared::kBundleIdentifier, kCredentialAccount);
}

// The store's secret, normalised; none when the store has nothing usable, so the file is read.
std::optional<std::expected<std::string, std::string>> token_from_store() {
  auto entry = open_entry();
  if (!entry) return std::nullopt;
  auto secret = (*entry)->read();
  if (!secret || secret->empty()) return std::nullopt;
  std::string token = normalize_token(*secret);
  if (token.empty()) return std::unexpected(std::string(kEmptyToken));
  return token;
}

// After the store took the token a file left by an earlier fallback would only go stale.
void remove_leftover_file() {
  if (auto removed = remove_token_file(); !removed) {
    telemetry::warn(kTarget, "[Auth] - erro ao remover arquivo de token antigo",
                    {telemetry::error_field("error", removed.error())});
  }
}

}  // namespace

std::string normalize_token(std::string_view text) {
  // The prefix is looked for before the trailing blanks go, so "Bearer " alone leaves nothing.
  const bool bearer = shared::trim_leading_whitespace(text).starts_with(kBearer);
  text = shared::trim_whitespace(text);
  if (bearer) text.remove_prefix(std::min(kBearer.size(), text.size()));
  text = strip_all(text, '"');
  text = strip_all(text, '\'');
  return std::string(text);
}

std::expected<std::string, std::string> get_token() {
  if (const auto cached = TOKEN_CACHE.get()) {
    std::string token = normalize_token(*cached);
    telemetry::trace(kTarget, "[Auth] - token recuperado do cache", {{"token_len", token.size()}});
    return token;
  }
  telemetry::debug(kTarget, "[Auth] - cache vazio, pegando token");

  if (auto stored = token_from_store()) {
    if (!*stored) return std::unexpected(stored->error());
    telemetry::info(kTarget, "[Auth] - token recuperado do Keychain/Gerenciador de Credenciais");
    set_cached_token(**stored);
    return std::move(**stored);
  }

  telemetry::info(kTarget, "[Auth] - lendo token do arquivo criptografado (fallback)");
  auto path = get_token_file_path();
  if (!path) return std::unexpected(path.error());
  auto plain = read_token_file(*path);
  if (!plain) return std::unexpected(plain.error());
  std::string token = normalize_token(*plain);
  if (token.empty()) return std::unexpected(std::string(kEmptyToken));
  set_cached_token(token);
  telemetry::info(kTarget, "[Auth] - token recuperado do arquivo criptografado");
  return token;
}

std::expected<void, std::string> store_token(std::string_view input) {
  std::string token = normalize_token(input);
  if (token.empty()) return std::unexpected(std::string(kEmptyToken));
  telemetry::info(kTarget, "[Auth] - salvando token no Keychain",
                  {{"token_len", token.size()},
                   {"has_bearer_prefix", shared::trim_whitespace(input).starts_with(kBearer)}});

  if (auto entry = open_entry(); !entry) {
    telemetry::warn(kTarget, "[Auth] - entrada do keychain não pôde ser criada, tentando fallback",
                    {telemetry::error_field("error", entry.error().cause)});
  } else if (auto written = (*entry)->write(token); !written) {
    telemetry::warn(
        kTarget,
        "[Auth] - entrada do keychain existe mas deu erro no set_password, tentando fallback",
        {telemetry::error_field("error", written.error().cause)});
    // An older token must not stay in the store in front of the file.
    (void)(*entry)->remove();
  } else {
    telemetry::info(kTarget, "[Auth] - token salvo no Keychain/Gerenciador de Credenciais");
    remove_leftover_file();
    set_cached_token(std::move(token));
    return {};
  }

  if (auto saved = store_token_file(token); !saved) return saved;
  set_cached_token(std::move(token));
  return {};
}

std::expected<void, std::string> delete_token() {
  telemetry::info(kTarget, "[Auth] - deletando token");
  set_cached_token(std::nullopt);

  // The store step is done when the entry is gone afterwards or no store runs at all; only a
  // running store that refused the delete fails the logout.
  bool store_done = false;
  std::optional<std::string> refused;
  if (auto entry = open_entry(); !entry) {
    store_done = entry.error().kind == platform::CredentialFailure::Unavailable;
  } else if (auto removed = (*entry)->remove(); removed) {
    store_done = true;
    telemetry::info(kTarget, "[Auth] - token deletado do Keychain");
  } else if (removed.error().kind == platform::CredentialFailure::Refused) {
    refused = removed.error().cause;
  } else {
    store_done = true;
  }

  const bool file_done = remove_token_file().has_value();
  if (file_done) telemetry::info(kTarget, "[Auth] - token deletado do arquivo criptografado");

  if (refused) return std::unexpected("Erro ao deletar token do Keychain: " + *refused);
  if (!store_done && !file_done) return std::unexpected(std::string("No token found to delete"));
  telemetry::info(kTarget, "[Auth] - token deletado e cache limpo");
  return {};
}

void reset_token_cache() { set_cached_token(std::nullopt); }

}  // namespace tovrel::modules::auth
