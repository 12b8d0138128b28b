#pragma once
// Pure classifiers of error texts: they decide retry, log level, target loss and the user
// message of a failure from fixed substrings and OS error numbers in its text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::shared {

enum class UploadErrorKind {
  MacosPermission,
  PermissionDenied,
  LocalFileMissing,
  TargetNotFound,
  AccessDenied,
  S3Upload,
  Network,
  Unknown,
};

// "macos_permission", "permission_denied", ... as the uploads page reports them.
std::string_view upload_error_kind_text(UploadErrorKind kind);

// Low-level tests: the text is expected to be lower-cased by the caller already.
bool has_os_error_code(std::string_view text, std::uint16_t code);
bool has_http_status(std::string_view text, std::uint16_t status);

bool is_disk_full_db_error(std::string_view error);
// Includes disk-full; the write retry excludes it on its own.
bool is_transient_db_error(std::string_view error);
// SQLite could not write its files: an I/O error, or a database it may only read.
bool is_db_io_error(std::string_view error);
// SQLite could not open a file of the database; an outage only while the database file exists.
bool is_db_cantopen_error(std::string_view error);
// A write failure that passes with the disk of the database: busy, full, an I/O error, read-only,
// or a file that could not be opened while the database file is there (asked only then).
bool is_db_write_outage(std::string_view error, const std::function<bool()>& database_file_exists);
bool is_local_file_missing_error(std::string_view error);

// A transfer that found its file no longer as the intake measured it: nothing was completed or
// registered, and the file is to be measured again before it is sent.
inline constexpr std::string_view kFileChangedSinceIntake =
    "Arquivo alterado desde a entrada na fila: ";
inline constexpr std::string_view kFileChangedDuringSend = "Arquivo alterado durante o envio: ";
bool is_file_changed_error(std::string_view error);
// Body of a 404 reply: true only when it is a JSON object whose "message" says not found.
bool is_target_not_found_response(std::string_view body);
bool is_target_not_found_error(std::string_view error);
// A registration refused because the storage holds no object under its name.
bool is_object_not_stored_error(std::string_view error);
// The category of a transport error that the same request would meet again (a malformed
// address, an argument curl refuses): never retried.
inline constexpr std::string_view kInvalidRequestCategory = "invalid request: ";
bool is_non_retryable_error(std::string_view error);
bool is_warning_error(std::string_view error);
UploadErrorKind classify_upload_error(std::string_view error);
// Portuguese text for an OS refusal to read a local file, none for other errors.
std::optional<std::string> format_local_file_permission_error_for_user(std::string_view error);
// The web service's own sentence in a reply's status line ("HTTP ... | <request> | <body>"): the
// body's top-level "message" when it is a non-empty text, cut at 500 characters.
std::optional<std::string> service_message_of(std::string_view error);
// What a user is told of a failed upload whose kind carries no fixed text: the service's own
// sentence when the error carries one, else the stored error; the rest stays in the details.
std::string upload_failure_text(std::string_view error);

}  // namespace tovrel::shared
