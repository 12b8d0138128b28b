/*
 * Decides whether an error report goes out or is held back as a repeat. report_identity replaces
 * the variable parts of the message by placeholders and hashes the result with type and source
 * into a signature, then hashes that with user and source into the key. claim takes the key to the
 * user's database through claim_sqlite and claim_on, and falls back to a set in memory when that
 * returns an error. The compiled rules and the in-memory set are created on first use and kept
 * until the process ends.
 */
#include "observability/dedupe.hpp"

// Must precede pcre2.h, which uses it to map the generic function names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <openssl/evp.h>
#include <pcre2.h>

#include <array>
#include <chrono>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::observability {

namespace {

constexpr std::string_view kTarget = "app::observability::dedupe";
// Bounds the backtracking of a match, so an awkward text cannot stall the thread; past the limit
// the rule fails and its input stays unchanged.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::chrono::milliseconds kClaimBusyTimeout{250};
constexpr std::chrono::milliseconds kClaimCheckoutTimeout{1000};

// Order matters between rules: if the query-string rule ran before the XML declaration rule, <?xml
// would already be <?Q and the declaration would no longer match. In a replacement, ${1} puts back
// a captured group; the file_name rule uses it to restore the field or separator that ended the
// name, since names may contain spaces.
struct Rule {
  const char* pattern;
  const char* replacement;
};

// Applied in this order, each to the result of the one before.
constexpr std::array<Rule, 23> kRules{{
    {R"((?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", "UUID"},
    {R"(\btarget_id=\S+)", "target_id=<id>"},
    {R"(file_name=.+?(\s+(?:folder_id|request_id|url|target_type|media_type|file_size|file_path|upload_id|retries|duration_ms|error_type|worker_id|target_id|status_code|retry_after|key|parts|elapsed_secs)=|\s+\|\s|$))",
     "file_name=<file>${1}"},
    {R"(folder_id=Some\(\d+\))", "folder_id=Some(<id>)"},
    {R"(request_id=Some\(([^)]+)\))", "request_id=Some(<id>)"},
    {R"(upload_id=[\w-]+)", "upload_id=<id>"},
    {R"(url=https?://\S+)", "url=<url>"},
    {R"(\bkey=\S+)", "key=<key>"},
    {R"(\bparts=\d+)", "parts=<n>"},
    {R"(\bupload_part_\d+)", "upload_part_<n>"},
    {R"(\bparte \d+)", "parte <n>"},
    {R"(<\?xml[^>]*\?>)", "<xml-decl>"},
    {R"(<RequestId>[^<]*</RequestId>)", "<RequestId><id></RequestId>"},
    {R"(<HostId>[^<]*</HostId>)", "<HostId><id></HostId>"},
    {R"(\b\d+(?:[.,]\d+)?\s*(?:B|KB|MB|GB|TB)\b)", "<size>"},
    {R"(\b\d+(?:[.,]\d+)? segundos?\b)", "<n> segundos"},
    {R"(\bapós \d+s\b)", "após <n>s"},
    {R"(\belapsed_secs=\d+(?:\.\d+)?)", "elapsed_secs=<n>"},
    {R"(\b\d{10,}\b)", "NUM"},
    {R"(\?[A-Za-z0-9_=&%.-]+)", "?Q"},
    {R"(Pasta '[^']*')", "Pasta '<folder>'"},
    {R"(grupo de pasta '[^']*')", "grupo de pasta '<folder>'"},
    {R"(\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\})", "<json>"},
}};

struct Compiled {
  pcre2_code* code;
  std::string replacement;
};

struct Replacements {
  std::vector<Compiled> rules;
  pcre2_match_context* match_context = nullptr;
};

// Built once; never freed (process lifetime), read without locking afterwards.
const Replacements& replacements() {
  // Initialisation of a static local runs once even when threads race here, and later calls just
  // read the pointer.
  static const Replacements* r = [] {
    auto* out = new Replacements();
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    // Fixes the newline to LF whatever default the library was built with, so the dot in a pattern
    // stops at LF alone.
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    for (const auto& rule : kRules) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      // UTF and UCP make \w, \d, \s and \b follow Unicode, so accented letters count as word
      // characters. DOLLAR_ENDONLY makes $ match at the very end, not before a final newline.
      pcre2_code* code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, cc);
      // The patterns are fixed; one that fails to compile is skipped rather than taking the
      // process down.
      if (code == nullptr) continue;
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter runs
      out->rules.push_back({code, rule.replacement});
    }
    pcre2_compile_context_free(cc);
    out->match_context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(out->match_context, kMatchLimit);
    return out;
  }();
  return *r;
}

// One rule over the whole text; the text stays as it is when matching fails (limit, bad input).
bool substitute(const Compiled& rule, pcre2_match_context* mc, std::string& text) {
  std::string out;
  // A first guess with room for growth: 100 bytes of text get a buffer of 214. If that is too
  // small, OVERFLOW_LENGTH makes the call report the size it needs, and the second attempt uses
  // it.
  PCRE2_SIZE out_len = text.size() + text.size() / 2 + 64;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(out_len);
    // Goes in as the buffer's capacity and comes back as the result's length, so it is set again
    // for each attempt.
    PCRE2_SIZE len = out.size();
    const int rc = pcre2_substitute(
        rule.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
        nullptr, mc, reinterpret_cast<PCRE2_SPTR>(rule.replacement.data()), rule.replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out_len = len + 1;
      continue;
    }
    if (rc < 0) return false;
    // The return code is the number of replacements; at 0 the text already is the result and no
    // copy is taken.
    if (rc > 0) {
      out.resize(len);
      text = std::move(out);
    }
    return true;
  }
  return false;
}

struct Fallback {
  std::mutex mutex;
  std::unordered_set<std::string> keys;
};

Fallback& fallback_dedupe() {
  static auto* f = new Fallback();
  return *f;
}

}  // namespace

std::string event_source(const ReportEvent& event) {
  if (event.logger) return *event.logger;
  if (event.transaction) return *event.transaction;
  if (event.culprit) return *event.culprit;
  return "unknown";
}

std::optional<std::string> event_full_message(const ReportEvent& event) {
  if (!event.exceptions.empty() && event.exceptions.front().value) {
    return event.exceptions.front().value;
  }
  if (const auto it = event.extra.find("message_full");
      it != event.extra.end() && it->second.is_string()) {
    return it->second.get<std::string>();
  }
  return event.message;
}

// Invalid bytes are repaired first because patterns compiled for UTF reject malformed input. A
// rule that fails is passed over and the next ones still run. For example, "Upload 12.5 MB após
// 30s" becomes "Upload <size> após <n>s", so other sizes and waits give the same text.
std::string normalize_dynamic(std::string_view input) {
  std::string text = shared::is_valid_utf8(input) ? std::string(input) : shared::lossy_utf8(input);
  const auto& r = replacements();
  for (const auto& rule : r.rules) substitute(rule, r.match_context, text);
  return text;
}

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty string instead of an error.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return shared::hex_lower(digest, len);
}

ReportIdentity report_identity(const ReportEvent& event) {
  ReportIdentity id;
  // A missing user, a missing id and an empty id all count as the same anonymous user.
  id.user =
      event.user && event.user->id && !event.user->id->empty() ? *event.user->id : "anonymous";
  id.source = event_source(event);
  id.type = !event.exceptions.empty() && !event.exceptions.front().type.empty()
                ? event.exceptions.front().type
                : "LogEvent";
  // Kept as written, for storage beside the key; only the copy hashed below is normalised.
  id.first_message = event_full_message(event);
  const std::string full = id.first_message.value_or("unknown");
  // The user is left out here and enters with the key, so two users hitting the same error share a
  // signature but are claimed separately.
  id.signature = sha256(id.type + "|" + id.source + "|" + normalize_dynamic(full));
  id.key = sha256(id.user + "|" + id.source + "|" + id.signature);
  return id;
}

// Three statements tried in order, each deciding by its count of changed rows: a new key is
// inserted and sent, an expired one is reopened and sent, and what remains is counted as
// suppressed. Each test and write is a single statement, so two connections claiming the same key
// cannot both win.
std::expected<bool, std::string> claim_on(database::Connection& conn, const std::string& key,
                                          const std::string& user, const std::string& source,
                                          const std::string& signature,
                                          const std::optional<std::string>& first_message) {
  auto inserted = conn.execute(
      "INSERT OR IGNORE INTO sentry_event_dedupe (dedupe_key, user_id, source, signature, "
      "first_message) VALUES (?1, ?2, ?3, ?4, ?5)",
      {key, user, source, signature, first_message});
  if (!inserted)
    return std::unexpected("Erro ao inserir dedupe Sentry: " + inserted.error().message);
  if (*inserted == 1) return true;

  // Both sides are UTC text in the same year-to-second format, so comparing them as strings
  // follows time. A suppressed repeat does not move last_seen_at, so the window runs from the last
  // report let through: after one reopened at 10:00, repeats are held back until 10:00 the next
  // day, however many arrive.
  auto reopened = conn.execute(
      "UPDATE sentry_event_dedupe SET last_seen_at = CURRENT_TIMESTAMP WHERE dedupe_key = ?1 AND "
      "last_seen_at <= datetime('now', ?2)",
      {key, "-24 hours"});
  if (!reopened)
    return std::unexpected("Erro ao reabrir dedupe Sentry: " + reopened.error().message);
  if (*reopened == 1) return true;

  auto counted = conn.execute(
      "UPDATE sentry_event_dedupe SET suppressed_count = suppressed_count + 1 WHERE dedupe_key = "
      "?1",
      {key});
  if (!counted)
    return std::unexpected("Erro ao atualizar dedupe Sentry: " + counted.error().message);
  return false;
}

std::expected<bool, std::string> claim_sqlite(const std::string& key, const std::string& user,
                                              const std::string& source,
                                              const std::string& signature,
                                              const std::optional<std::string>& first_message) {
  auto pool = database::get_pool();
  if (!pool) return std::unexpected(pool.error());
  // Every queued report waits behind this claim on the sender thread: a busy database gets a
  // short wait, and the in-memory record decides when it runs out.
  auto conn = (*pool)->get_with_timeout(kClaimCheckoutTimeout);
  if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
  // The connection goes back to the pool afterwards, so the pool's own timeout is restored once
  // the claim is decided, also when claim_on returns an error.
  conn->get().set_busy_timeout(static_cast<int>(kClaimBusyTimeout.count()));
  auto decided = claim_on(conn->get(), key, user, source, signature, first_message);
  conn->get().set_busy_timeout(static_cast<int>((*pool)->settings().busy_timeout.count()));
  return decided;
}

// insert reports whether the key was new, so the test and the record are one step under the lock.
// Keys have no expiry here, unlike the 24 hours in the database.
bool claim_in_memory(const std::string& key) {
  auto& f = fallback_dedupe();
  std::lock_guard lock(f.mutex);
  return f.keys.insert(key).second;
}

bool claim(const std::string& key, const std::string& user, const std::string& source,
           const std::string& signature, const std::optional<std::string>& first_message) {
  auto decided = claim_sqlite(key, user, source, signature, first_message);
  // A false from the database is a decision and is returned as it is; only an error leads to the
  // fallback.
  if (decided) return *decided;
  telemetry::debug(kTarget, "[Sentry] dedupe persistente indisponível, usando fallback em memória",
                   {telemetry::error_field("error", decided.error()), {"source", source}});
  return claim_in_memory(key);
}

}  // namespace tovrel::observability
