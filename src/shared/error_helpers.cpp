/*
 * Sorts failure texts by searching them for fixed words, operating system codes and HTTP statuses.
 * The helpers in the unnamed namespace expect text that is already lower-cased; the public
 * functions that ignore case lower the raw error once and then combine those helpers. Several
 * functions return at the first match, so the order of their tests decides the answer for a text
 * that fits more than one. Where an error carries a JSON reply, the body is parsed and its message
 * judged apart from the text around it.
 */
#include "shared/error_helpers.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <system_error>

#include "shared/text.hpp"
#include "shared/utils.hpp"

namespace tovrel::shared {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (contains(text, word)) return true;
  }
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the form 10xxxxxx continue a character: é is C3 A9, and A9 masked with C0 gives 80.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Codes are compared as whole numbers, so code 1 here does not catch "os error 13", which belongs
// to permission_denied().
bool not_permitted(std::string_view lower) {
  return contains(lower, "operation not permitted") || has_os_error_code(lower, 1);
}
bool permission_denied(std::string_view lower) {
  return contains(lower, "permission denied") || has_os_error_code(lower, 13);
}
// OS error 5 is EIO on Linux, an I/O failure that may pass: only the words count here.
bool access_denied(std::string_view lower) { return contains(lower, "access is denied"); }

bool any_refusal(std::string_view lower) {
  return not_permitted(lower) || permission_denied(lower) || access_denied(lower);
}

bool disk_full_lower(std::string_view lower) {
  return contains_any(lower, {"disk full", "disk is full"});
}

// The codes catch a system message whose words are in a language not listed here, as long as its
// number is in the text.
bool local_file_missing_lower(std::string_view lower) {
  return contains_any(lower, {"arquivo não encontrado", "arquivo nao encontrado",
                              "no such file or directory", "system cannot find the file",
                              "system cannot find the path"}) ||
         has_os_error_code(lower, 2) || has_os_error_code(lower, 3);
}

// A JSON object with a string "message" that begins by saying the album, event or target is
// gone. Anything else, a file of the album not found among them, is another resource's answer.
std::optional<bool> message_says_not_found(std::string_view body) {
  // With exceptions off, a syntax error comes back as a discarded value. No value means the text
  // held no message to judge, while false means a message was read and says something else;
  // is_target_not_found_error() depends on that difference.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("message");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  const auto message = to_lower_unicode(trim_whitespace(it->get_ref<const std::string&>()));
  // Only the start of the trimmed message is compared, so "Album not found." matches and "Cover of
  // album not found" does not.
  for (std::string_view gone : {"álbum não encontrado", "album not found", "evento não encontrado",
                                "event not found", "target não encontrado", "target not found"}) {
    if (std::string_view(message).starts_with(gone)) return true;
  }
  return false;
}

}  // namespace

std::string_view upload_error_kind_text(UploadErrorKind kind) {
  switch (kind) {
    case UploadErrorKind::MacosPermission: return "macos_permission";
    case UploadErrorKind::PermissionDenied: return "permission_denied";
    case UploadErrorKind::LocalFileMissing: return "local_file_missing";
    case UploadErrorKind::TargetNotFound: return "target_not_found";
    case UploadErrorKind::AccessDenied: return "access_denied";
    case UploadErrorKind::S3Upload: return "s3_upload";
    case UploadErrorKind::Network: return "network";
    case UploadErrorKind::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

// Looks at every occurrence, because an early one may be part of a longer number: for code 1, "os
// error 13" is passed over since a digit follows, and a later "os error 1)" still matches.
bool has_os_error_code(std::string_view text, std::uint16_t code) {
  const std::string pattern = "os error " + std::to_string(code);
  for (auto pos = text.find(pattern); pos != std::string_view::npos;
       pos = text.find(pattern, pos + 1)) {
    const auto end = pos + pattern.size();
    if (end == text.size() || !is_ascii_digit(text[end])) return true;
  }
  return false;
}

// A bare number proves little, so the digits must stand alone and have either a marker word
// shortly before them or a known phrase right after them. Occurrences that fail are skipped and
// the search goes on.
bool has_http_status(std::string_view text, std::uint16_t status) {
  std::string digits = std::to_string(status);
  // A status below 100 is padded to three digits, so 42 is searched for as "042".
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  for (auto pos = text.find(digits); pos != std::string_view::npos;
       pos = text.find(digits, pos + 1)) {
    const auto end = pos + digits.size();
    if (pos > 0 && is_ascii_digit(text[pos - 1])) continue;
    if (end < text.size() && is_ascii_digit(text[end])) continue;
    // Up to 16 bytes back, starting on a character boundary.
    auto start = pos >= 16 ? pos - 16 : 0;
    while (start < pos && is_utf8_continuation(text[start])) ++start;
    // In "http status: 404" the window is "http status: " and the number counts; in "photo
    // 404.jpg" it holds no marker.
    const auto before = text.substr(start, pos - start);
    if (contains_any(before, {"http", "status", "code"})) return true;
    // Without a marker in front, "404 not found" still counts, while "404 files" does not.
    const auto after = trim_leading_whitespace(text.substr(end));
    for (auto phrase : {"not found", "bad request", "unauthorized", "forbidden"}) {
      if (after.starts_with(phrase)) return true;
    }
  }
  return false;
}

bool is_disk_full_db_error(std::string_view error) {
  return disk_full_lower(to_lower_unicode(error));
}

// The disk-full words are shared with is_disk_full_db_error() and is_warning_error() through
// disk_full_lower(), so a new wording added there reaches all three.
bool is_transient_db_error(std::string_view error) {
  const auto lower = to_lower_unicode(error);
  return contains_any(lower, {"timed out waiting for connection", "timeout waiting for connection",
                              "connection pool exhausted", "pool timed out", "database is locked",
                              "database locked"}) ||
         disk_full_lower(lower);
}

bool is_db_io_error(std::string_view error) {
  return contains_any(to_lower_unicode(error), {"disk i/o error", "readonly database"});
}

bool is_db_cantopen_error(std::string_view error) {
  return contains(to_lower_unicode(error), "unable to open database file");
}

// The callback runs only for a text that is neither transient nor an I/O error but does say the
// file could not be opened. An empty callback counts as a missing database file and gives false.
bool is_db_write_outage(std::string_view error, const std::function<bool()>& database_file_exists) {
  if (is_transient_db_error(error) || is_db_io_error(error)) return true;
  return is_db_cantopen_error(error) && database_file_exists && database_file_exists();
}

bool is_local_file_missing_error(std::string_view error) {
  return local_file_missing_lower(to_lower_unicode(error));
}

// Compares the raw text, case included, with the start of the error: code that builds these errors
// must put the constant first, and wrapping one in another prefix hides it from this test.
bool is_file_changed_error(std::string_view error) {
  return error.starts_with(kFileChangedSinceIntake) || error.starts_with(kFileChangedDuringSend);
}

bool is_target_not_found_response(std::string_view body) {
  return message_says_not_found(body).value_or(false);
}

// The listed words settle the matter alone. Otherwise a 404 is required as well as a message that
// names the lost target, since a 404 may concern another resource.
bool is_target_not_found_error(std::string_view error) {
  const auto lower = to_lower_unicode(error);
  if (contains_any(lower, {"targetnotfound", "página não existe", "pagina não existe",
                           "pagina nao existe"})) {
    return true;
  }
  if (!has_http_status(lower, 404)) return false;
  // The raw error is passed, not the lowered copy, because the helper folds case itself after JSON
  // escapes are decoded. A text that is wholly a JSON object with a message is final here, even
  // when the answer is false.
  if (auto answer = message_says_not_found(error)) return *answer;
  // Error texts carry the reply body after their status prefix.
  const auto brace = error.find('{');
  // For HTTP 404 | GET x | {"message":"Album not found"} the whole text is not JSON, so the part
  // from the first brace is parsed and gives true.
  if (brace == std::string_view::npos) return false;
  return message_says_not_found(error.substr(brace)).value_or(false);
}

// Only the first two separators split the text, so a " | " inside the body stays part of it. HTTP
// 500 | PUT x | {"message":"Falha"} gives "Falha"; a text with fewer than two separators gives
// none.
std::optional<std::string> service_message_of(std::string_view error) {
  constexpr std::string_view kSeparator = " | ";
  constexpr std::size_t kMaxCharacters = 500;
  const auto first = error.find(kSeparator);
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = error.find(kSeparator, first + kSeparator.size());
  if (second == std::string_view::npos) return std::nullopt;
  const auto parsed =
      nlohmann::json::parse(error.substr(second + kSeparator.size()), nullptr, false);
  // This also turns away a body that failed to parse, since a discarded value is not an object.
  if (!parsed.is_object()) return std::nullopt;
  const auto message = parsed.find("message");
  if (message == parsed.end() || !message->is_string()) return std::nullopt;
  const auto& text = message->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  // Cut on a character boundary: continuation bytes never start a character.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of character 501, so exactly 500 whole characters are kept,
    // whatever their length in bytes.
    if (characters == kMaxCharacters) return text.substr(0, i);
    ++characters;
  }
  return text;
}

std::string upload_failure_text(std::string_view error) {
  return service_message_of(error).value_or(std::string(error));
}

// Such a text also satisfies is_local_file_missing_error(), whose words are part of these phrases,
// so a caller that treats the two cases differently must ask this one first.
bool is_object_not_stored_error(std::string_view error) {
  const auto lower = to_lower_unicode(error);
  return has_http_status(lower, 422) &&
         contains_any(lower, {"arquivo não encontrado no armazenamento",
                              "arquivo nao encontrado no armazenamento"});
}

// The tests run from specific to general and the first match decides. A text that matches nothing
// may be retried.
bool is_non_retryable_error(std::string_view error) {
  const auto lower = to_lower_unicode(error);
  // Must come before the plain "accessdenied" test below, which would otherwise make an expired
  // request final.
  if (contains(lower, "accessdenied") && contains(lower, "request has expired")) return false;
  if (contains(lower, "targetnotfound")) return true;
  if (contains(lower, "accessdenied")) return true;
  if (contains(lower, kInvalidRequestCategory)) return true;
  if (any_refusal(lower)) return true;
  if (local_file_missing_lower(lower)) return true;
  // Must come before the statuses: "HTTP 400 RequestTimeout" is retried, although 400 alone is
  // final.
  if (contains_any(lower, {"requesttimeout", "request timeout", "error uploading image"})) {
    return false;
  }
  for (std::uint16_t status : {400, 401, 403, 404, 422}) {
    if (has_http_status(lower, status)) return true;
  }
  return false;
}

// One match is enough, so the order here has no effect on the result. The answer is independent of
// retrying: a 404 is a warning and is not retried, while "network" is a warning that may be.
bool is_warning_error(std::string_view error) {
  const auto lower = to_lower_unicode(error);
  return has_http_status(lower, 404) || any_refusal(lower) ||
         contains(lower, "tentando novamente automaticamente") || disk_full_lower(lower) ||
         contains_any(lower,
                      {"targetnotfound", "accessdenied", "arquivo não encontrado", "foi deletado",
                       "path não existe", "not found", "no such file or directory",
                       "database is locked", "timeout", "timed out", "error sending request",
                       "error decoding response body", "conexão", "network", "connection", "dns"});
}

// The first matching kind wins, so a new test has to be placed with the later, broader ones in
// mind.
UploadErrorKind classify_upload_error(std::string_view error) {
  const auto lower = to_lower_unicode(error);
  if (not_permitted(lower)) return UploadErrorKind::MacosPermission;
  if (permission_denied(lower) || access_denied(lower)) return UploadErrorKind::PermissionDenied;
  if (local_file_missing_lower(lower)) return UploadErrorKind::LocalFileMissing;
  if (contains(lower, "targetnotfound")) return UploadErrorKind::TargetNotFound;
  if (contains(lower, "accessdenied")) return UploadErrorKind::AccessDenied;
  // Has to precede the network words, because "requesttimeout" contains "timeout" and would be
  // reported as Network.
  if (contains(lower, "s3 requesttimeout")) return UploadErrorKind::S3Upload;
  if (contains_any(lower, {"network", "connection", "conexão", "timeout", "timed out",
                           "error sending request", "dns"})) {
    return UploadErrorKind::Network;
  }
  // Tested after the network words, so "s3 connection reset" is Network and only a storage failure
  // without them is S3Upload.
  if (contains_any(lower, {"s3", "presigned", "upload direto", "upload failed after"})) {
    return UploadErrorKind::S3Upload;
  }
  return UploadErrorKind::Unknown;
}

// Uses the same tests in the same order as classify_upload_error(), so the first sentence goes
// with MacosPermission and the second with PermissionDenied.
std::optional<std::string> format_local_file_permission_error_for_user(std::string_view error) {
  const auto lower = to_lower_unicode(error);
  if (not_permitted(lower)) {
    return "O macOS bloqueou o acesso do Tovrel a este arquivo. Reautorize a pasta monitorada e "
           "tente novamente.";
  }
  if (permission_denied(lower) || access_denied(lower)) {
    return "Permissão de leitura negada para este arquivo. Revise as permissões do arquivo ou "
           "selecione a pasta novamente.";
  }
  return std::nullopt;
}

}  // namespace tovrel::shared
