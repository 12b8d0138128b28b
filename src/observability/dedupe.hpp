#pragma once
// De-duplication of error reports: a signature that ignores the variable parts of a text, and
// a claim that lets one report per user, source and signature through per 24 hours (in the
// user's database, else in memory for the life of the process).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.hpp"
#include "observability/event.hpp"

namespace tovrel::observability {

// logger, else transaction, else culprit (the first present, even when empty), else "unknown".
std::string event_source(const ReportEvent& event);

// First exception's value, else extra "message_full" when it is a string, else the message.
std::optional<std::string> event_full_message(const ReportEvent& event);

// Replaces identifiers, paths, sizes, durations, URLs and JSON bodies by placeholders.
std::string normalize_dynamic(std::string_view text);

// SHA-256 of the UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view text);

struct ReportIdentity {
  std::string user;
  std::string source;
  std::string type;
  std::string signature;
  std::string key;
  std::optional<std::string> first_message;
};

// The identity of a non-fatal report, from its user, source, type and normalised full message.
ReportIdentity report_identity(const ReportEvent& event);

// The claim on one connection: true when this report is to be sent.
std::expected<bool, std::string> claim_on(database::Connection& conn, const std::string& key,
                                          const std::string& user, const std::string& source,
                                          const std::string& signature,
                                          const std::optional<std::string>& first_message);

// The claim in the signed-in user's database.
std::expected<bool, std::string> claim_sqlite(const std::string& key, const std::string& user,
                                              const std::string& source,
                                              const std::string& signature,
                                              const std::optional<std::string>& first_message);

// The claim with the in-memory fallback when the database cannot be used.
bool claim(const std::string& key, const std::string& user, const std::string& source,
           const std::string& signature, const std::optional<std::string>& first_message);

// The fallback decision alone: true the first time a key is seen in this process.
bool claim_in_memory(const std::string& key);

}  // namespace tovrel::observability
