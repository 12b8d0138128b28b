#include "modules/auth/token.hpp"

#include <algorithm>
#include <utility>

#include "database/pending_signal.hpp"
#include "modules/auth/token_state.hpp"
#include "modules/auth/token_storage.hpp"
#include "platform/credential_store.hpp"
#include "shared/guarded.hpp"
#include "shared/utils.hpp"
#include "shared/version.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::auth {

shared::Guarded<std::optional<std::string>> detail::TOKEN_CACHE;
shared::Guarded<detail::Signing> detail::SIGNING;

namespace {

using detail::Signing;
using detail::SIGNING;
using detail::TOKEN_CACHE;

constexpr std::string_view kTarget = "app::modules::auth::token";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kEmptyToken = "Token vazio após normalização";

void set_cached_token(std::optional<std::string> token) { TOKEN_CACHE.exchange(std::move(token)); }

thread_local std::optional<std::filesystem::path> SIGNING_AS;

std::string db_key(const std::filesystem::path& db_file) {
  return db_file.lexically_normal().string();
}

// Rows that waited for the token are work again: the queue ends its back-off for them.
void tell_claims_resumed(bool was_held, bool held) {
  if (was_held && !held) {
    telemetry::info(kTarget, "[Auth] - token disponível, uploads retomados");
    database::signal_pending_rows();
  }
}

// Inside a SigningAs: none when the token may sign for its database.
std::optional<std::string> signing_refusal() {
  if (!SIGNING_AS) return std::nullopt;
  const Signing signing = SIGNING.get();
  if (!signing.awaiting_user && (!signing.owner_db || *signing.owner_db == db_key(*SIGNING_AS))) {
    return std::nullopt;
  }
  return std::string(kTokenOfAnotherUser);
}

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

// A token other than the cached one may be another user's: nobody signs with it until a database
// is opened for it. Marked before the token can be read anywhere.
void await_user_unless_cached(const std::string& token) {
  const auto cached = TOKEN_CACHE.get();
  if (cached && normalize_token(*cached) == token) return;
  SIGNING.with([](Signing& signing) {
    signing.awaiting_user = true;
    signing.owner_db.reset();
  });
  telemetry::info(kTarget, "[Auth] - novo token: uploads aguardam o banco do usuário");
}

// The token is kept: a refused or missing one no longer holds the claims.
void took_token(std::string token) {
  set_cached_token(std::move(token));
  bool was_held = false;
  bool held = false;
  SIGNING.with([&](Signing& signing) {
    was_held = signing.refused || signing.missing;
    signing.refused = false;
    signing.missing = false;
    held = signing.held();
  });
  tell_claims_resumed(was_held, held);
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
  if (auto refused = signing_refusal()) return std::unexpected(std::move(*refused));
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
  await_user_unless_cached(token);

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
    took_token(std::move(token));
    return {};
  }

  if (auto saved = store_token_file(token); !saved) return saved;
  took_token(std::move(token));
  return {};
}

std::expected<void, std::string> delete_token() {
  telemetry::info(kTarget, "[Auth] - deletando token");
  set_cached_token(std::nullopt);
  SIGNING.with([](Signing& signing) {
    signing.missing = true;
    signing.owner_db.reset();
  });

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

SigningAs::SigningAs(std::filesystem::path db_file)
    : outer_(std::exchange(SIGNING_AS, std::move(db_file))) {}

SigningAs::~SigningAs() { SIGNING_AS = std::move(outer_); }

void bind_token_to_database(const std::filesystem::path& db_file) {
  bool was_held = false;
  bool held = false;
  SIGNING.with([&](Signing& signing) {
    was_held = signing.held();
    signing.owner_db = db_key(db_file);
    signing.awaiting_user = false;
    held = signing.held();
  });
  tell_claims_resumed(was_held, held);
}

void hold_claims_for_refused_token() {
  SIGNING.with([](Signing& signing) { signing.refused = true; });
  telemetry::warn(kTarget, "[Auth] - token recusado pelo serviço: uploads aguardam novo login");
}

void hold_claims_for_missing_token() {
  SIGNING.with([](Signing& signing) { signing.missing = true; });
}

bool claims_held() { return SIGNING.get().held(); }

bool is_token_unavailable(std::string_view error) {
  return error.find(kTokenOfAnotherUser) != std::string_view::npos ||
         error.find(kTokenFileNotFound) != std::string_view::npos;
}

}  // namespace tovrel::modules::auth
