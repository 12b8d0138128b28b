/*
 * Tables of error texts and the answers expected from helpers that judge an error by its text
 * alone. Small checks look for one cause, such as an OS code or a full disk; the combined ones
 * decide about trying again, the upload kind and the text for the user. A text can show several
 * causes, so some rows fit two steps and fix which one comes first.
 */
#include "shared/error_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrel::shared {
namespace {

struct CodeCase {
  std::string text;
  std::uint16_t code;
  bool expected;
};

// The digits after "os error " must end with the code: a search for 1 in "(os error 13)" meets a
// further digit and fails. Without that rule code 20, a path part that is no directory, would be
// read as code 2, a missing file.
TEST(ErrorHelpers, OsErrorCodeMustNotRunIntoMoreDigits) {
  const std::vector<CodeCase> cases = {
      {"permission denied (os error 13)", 13, true},
      {"permission denied (os error 13)", 1, false},
      {"operation not permitted (os error 1)", 1, true},
      {"os error 1", 1, true},                    // ends right after the code
      {"os error 10 then os error 1.", 1, true},  // first occurrence fails, second counts
      {"not a directory (os error 20)", 2, false},
      {"not a directory (os error 20)", 20, true},
      {"OS ERROR 1", 1, false},  // callers pass lower-cased text
      {"os error1", 1, false},
      {"", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_os_error_code(c.text, c.code), c.expected) << c.text << " / " << c.code;
  }
}

// The digits need a sign beside them: a word such as "http", "status" or "error code" shortly
// before, or the reason phrase after. "x 404   not found" passes through the phrase alone. A
// longer number is refused even with context, as "http 1404" shows.
TEST(ErrorHelpers, HttpStatusNeedsContextAndStandsAlone) {
  // "status" has 6 bytes, so 6 + 10 = 16 puts its first letter at the edge of the window. With
  // eleven dots it begins 17 bytes before the digits and only "tatus" is left inside.
  const std::string ten_dots(10, '.');
  const std::string eleven_dots(11, '.');
  const std::vector<CodeCase> cases = {
      {"http 404 not found: body", 404, true},
      {"request failed with status 404", 404, true},
      {"error code 401", 401, true},
      {"401", 401, false},           // bare digits, no context
      {"took 4040 ms", 404, false},  // inside a longer number
      {"http 1404", 404, false},     // digit right before
      {"photo_404.jpg", 404, false},
      {"x 404   not found", 404, true},  // reason phrase after blanks
      {"x 404\tforbidden", 404, true},
      {"x 400 bad request", 400, true},
      {"x 401 unauthorized", 401, true},
      {"x 403 forbidden", 403, true},
      {"x 404 Not Found", 404, false},           // reason phrase compared lower-cased
      {"404 status", 404, false},                // context words count only before
      {"status" + ten_dots + "404", 404, true},  // "status" within 16 bytes
      {"status" + eleven_dots + "404", 404, false},
      {"id 4040, then http 404", 404, true},  // first occurrence skipped
      {"", 404, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_http_status(c.text, c.code), c.expected) << c.text << " / " << c.code;
  }
}

TEST(ErrorHelpers, HttpLookBackStopsOnCharacterBoundary) {
  // 17 bytes before the digits: the 16-byte window would begin inside the first "ç".
  const std::string text = "\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7x404";
  // Eight two-byte letters and the x put the digits at offset 17, and 17 - 16 = 1 is the second
  // byte of the first letter. The answer is false because the text has no context word.
  EXPECT_FALSE(has_http_status(text, 404));
  // "status " takes 7 bytes, "ação" 6 and the last blank 1, so the word begins 14 bytes before the
  // digits, inside the window.
  EXPECT_TRUE(has_http_status("status ação 404", 404));
}

struct BoolCase {
  std::string text;
  bool expected;
};

// Letter case does not matter to either helper. A full disk gets a yes from both, so code that
// must tell it from a lock has to ask is_disk_full_db_error.
TEST(ErrorHelpers, DiskFullAndTransientDatabaseTexts) {
  const std::vector<BoolCase> disk_full = {
      {"database or disk is full", true},
      {"Disk Full while writing", true},
      {"database is locked", false},
      {"", false},
  };
  for (const auto& c : disk_full) EXPECT_EQ(is_disk_full_db_error(c.text), c.expected) << c.text;

  // Phrases are compared, not single words: "database is locked" and "database locked" count, but
  // "database table is locked" does not.
  const std::vector<BoolCase> transient = {
      {"timed out waiting for connection", true},
      {"Timeout waiting for connection", true},
      {"connection pool exhausted", true},
      {"pool timed out", true},
      {"Erro: Database is locked", true},
      {"database locked", true},
      {"database or disk is full", true},  // counted as transient for logging
      {"database table is locked", false},
      {"UNIQUE constraint failed: uploads.id", false},
      {"", false},
  };
  for (const auto& c : transient) EXPECT_EQ(is_transient_db_error(c.text), c.expected) << c.text;
}

// The database text is found behind a Portuguese prefix too. Each helper refuses the other's main
// text, which keeps the two failures apart.
TEST(ErrorHelpers, DatabaseFilesThatCannotBeWrittenOrOpened) {
  const std::vector<BoolCase> io = {
      {"Erro ao marcar: disk I/O error", true},
      {"attempt to write a readonly database", true},
      {"unable to open database file", false},
      {"database or disk is full", false},
      {"", false},
  };
  for (const auto& c : io) EXPECT_EQ(is_db_io_error(c.text), c.expected) << c.text;
  const std::vector<BoolCase> cantopen = {
      {"Erro ao obter conexão: unable to open database file", true},
      {"disk I/O error", false},
      {"", false},
  };
  for (const auto& c : cantopen) EXPECT_EQ(is_db_cantopen_error(c.text), c.expected) << c.text;
}

// An OS code is enough without wording, as "(os error 3)" shows. Portuguese is matched with and
// without accents; lower-casing only ASCII would turn "NÃO" into "nÃo", which equals neither
// spelling.
TEST(ErrorHelpers, LocalFileMissing) {
  const std::vector<BoolCase> cases = {
      {"ARQUIVO NÃO ENCONTRADO: /a.jpg", true},  // full Unicode lower-casing
      {"arquivo nao encontrado", true},
      {"No such file or directory (os error 2)", true},
      {"The system cannot find the file specified.", true},
      {"The system cannot find the path specified.", true},
      {"(os error 3)", true},
      {"not a directory (os error 20)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_file_missing_error(c.text), c.expected) << c.text;
  }
}

// The text must be a JSON object with a string under "message". Leading blanks and letter case are
// ignored, then the target's name must come first with the not-found phrase right behind it;
// "Event 42 NOT FOUND" fails because the id stands between. A looser match would declare an album
// gone when one photo is missing.
TEST(ErrorHelpers, NotFoundReplyBodyMustBeAServiceMessage) {
  const std::vector<BoolCase> cases = {
      {R"({"success":false,"message":"Álbum não encontrado"})", true},
      {R"({"message":"  ÁLBUM NÃO ENCONTRADO: 42"})", true},
      {R"({"message":"Evento não encontrado"})", true},
      {R"({"message":"Event not found: 42"})", true},
      {R"({"message":"Target não encontrado"})", true},
      {R"({"message":"Target not found"})", true},
      {R"({"message":"Album not found"})", true},
      // A file of the album, or a message that only mentions the album somewhere.
      {R"({"message":"File not found in album"})", false},
      {R"({"message":"Arquivo não encontrado no álbum"})", false},
      {R"({"message":"Foto não encontrada no evento"})", false},
      {R"({"message":"Vídeo não encontrado"})", false},
      {R"({"message":"Event 42 NOT FOUND"})", false},
      // Generic or another resource's: an ordinary HTTP error, never the target cleanup.
      {R"({"message":"NOT FOUND"})", false},
      {R"({"message":"Not Found"})", false},
      {R"({"message":"Endpoint not found"})", false},
      {R"({"message":"Route GET:/api/event/42 not found"})", false},
      {R"({"message":"Rota não encontrada"})", false},
      {R"({"message":"Pasta não encontrada"})", false},
      {R"({"message":"Eventual consistency: item not found"})", false},
      {R"({"message":"Erro interno"})", false},
      {R"({"message":5,"error":"not found"})", false},
      {R"(["not found"])", false},
      {"<html><body>404 Not Found</body></html>", false},  // not a service reply
      {"Album does not exist", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_target_not_found_response(c.text), c.expected) << c.text;
  }
}

// There are three ways to a yes: the TargetNotFound marker, the "página não existe" phrase with or
// without accents, or a 404 text whose body passes is_target_not_found_response. A 404 for a wrong
// endpoint is therefore not enough.
TEST(ErrorHelpers, TargetGone) {
  const std::vector<BoolCase> cases = {
      {"TargetNotFound", true},
      {"Página não existe", true},
      {"PAGINA NÃO EXISTE", true},
      {"pagina nao existe", true},
      {R"(HTTP 404 Not Found: {"message":"Álbum não encontrado"})", true},
      {R"(HTTP 404 Not Found: {"message":"Pasta inválida"})", false},
      {R"(HTTP 404 Not Found: {"message":"Not Found"})", false},
      {R"(HTTP 404 Not Found: {"message":"Endpoint not found"})", false},
      {"HTTP 404 (Unverified): <html>Not Found</html>", false},
      {R"(HTTP 500 Internal Server Error: {"message":"not found"})", false},
      {R"({"message":"não encontrado"})", false},  // no 404 in the text
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_target_not_found_error(c.text), c.expected) << c.text;
}

// The numbers beside the rows are the steps, and the first that fits decides. Steps 1 (access
// denied with an expired request) and 6 (request timeout) answer false, meaning try again; steps 2
// to 5 and the HTTP statuses of step 7 answer true. With 7 ahead of 6, "RequestTimeout: HTTP 400
// Bad Request" would be given up because of its 400. The empty text stays retryable.
TEST(ErrorHelpers, NonRetryableStepsInOrder) {
  const std::vector<BoolCase> cases = {
      {"AccessDenied: Request has expired", false},  // 1 before 3
      {"ACCESSDENIED ... REQUEST HAS EXPIRED", false},
      {"TargetNotFound after request has expired", true},  // 1 needs both words
      {"TargetNotFound; RequestTimeout", true},            // 2 before 6
      {"AccessDenied", true},
      {"AccessDenied RequestTimeout", true},  // 3 before 6
      {"Operation not permitted", true},
      {"failed (os error 1)", true},
      {"Permission denied (os error 13)", true},
      {"Access is denied.", true},
      {"Input/output error (os error 5)", false},                         // EIO passes
      {"Permission denied; request timeout", true},                       // 4 before 6
      {"No such file or directory (os error 2); request timeout", true},  // 5 before 6
      {"not a directory (os error 20)", false},
      {"RequestTimeout: HTTP 400 Bad Request", false},  // 6 before 7
      {"error uploading image: HTTP 403 Forbidden", false},
      {"HTTP 400 Bad Request", true},
      {"HTTP 401 Unauthorized", true},
      {"status 403", true},
      {"HTTP 404 (Unverified): x", true},
      {"HTTP 422 Unprocessable Entity", true},
      {"HTTP 500 Internal Server Error", false},
      {"GET albuns/7/fotos/listar?page=1&perPage=50: status 404 Not Found", true},
      {"error sending request", false},
      {"GET albuns/7: invalid request: No URL set", true},
      {"GET albuns/7: request error: Failed writing received data", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_non_retryable_error(c.text), c.expected) << c.text;
}

// A wider net than the helpers above: a bare "HTTP 404", "Timeout" or "resource not found" is
// enough. An input/output error and a broken constraint stay outside.
TEST(ErrorHelpers, WarningLevel) {
  const std::vector<BoolCase> cases = {
      {"HTTP 404", true},
      {"Operation not permitted", true},
      {"(os error 13)", true},
      {"Access is denied.", true},
      {"Input/output error (os error 5)", false},
      {"Erro no servidor. Tentando novamente automaticamente.", true},
      {"database or disk is full", true},
      {"TargetNotFound", true},
      {"AccessDenied", true},
      {"Arquivo não encontrado", true},
      {"O arquivo foi deletado", true},
      {"Path não existe", true},
      {"resource not found", true},
      {"No such file or directory", true},
      {"database is locked", true},
      {"Timeout", true},
      {"operation timed out", true},
      {"error sending request for url", true},
      {"error decoding response body", true},
      {"CONEXÃO RECUSADA", true},
      {"network unreachable", true},
      {"connection reset", true},
      {"DNS error", true},
      {"UNIQUE constraint failed: files.path", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_warning_error(c.text), c.expected) << c.text;
}

// The first step that fits names the kind, and "unknown" is left when none does. "S3
// RequestTimeout: connection reset" stops at step 6, while "S3 upload: network unreachable" gets
// past it and ends as network at step 7. The number 5 decides nothing, since it means access
// denied on Windows and input/output error on POSIX systems; the wording does.
TEST(ErrorHelpers, UploadKindStepsInOrder) {
  struct KindCase {
    std::string text;
    std::string_view expected;
  };
  const std::vector<KindCase> cases = {
      {"Operation not permitted (os error 1)", "macos_permission"},
      {"operation not permitted; permission denied", "macos_permission"},  // 1 before 2
      {"Permission denied (os error 13)", "permission_denied"},
      {"Access is denied. (os error 5)", "permission_denied"},
      {"Input/output error (os error 5)", "unknown"},
      {"permission denied: no such file or directory", "permission_denied"},  // 2 before 3
      {"No such file or directory (os error 2)", "local_file_missing"},
      {"Arquivo não encontrado; TargetNotFound", "local_file_missing"},  // 3 before 4
      {"TargetNotFound; AccessDenied", "target_not_found"},              // 4 before 5
      {"AccessDenied; network", "access_denied"},                        // 5 before 7
      {"S3 RequestTimeout: connection reset", "s3_upload"},              // 6 before 7
      {"s3 requesttimeout", "s3_upload"},
      {"operation timed out", "network"},
      {"Conexão recusada", "network"},
      {"dns failure", "network"},
      {"S3 upload: network unreachable", "network"},  // 7 before 8
      {"S3 returned 500", "s3_upload"},
      {"presigned URL rejected", "s3_upload"},
      {"Upload direto falhou", "s3_upload"},
      {"Upload failed after 3 attempts", "s3_upload"},
      {"UNIQUE constraint failed", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    // Classifying and naming are checked together, so a right kind with a changed name fails too.
    EXPECT_EQ(upload_error_kind_text(classify_upload_error(c.text)), c.expected) << c.text;
  }
}

// Only refused access gets a text of its own, with the macOS block tried before the plain
// permission error. Other errors give nullopt.
TEST(ErrorHelpers, UserTextForRefusedLocalFile) {
  const std::string macos =
      "O macOS bloqueou o acesso do Tovrel a este arquivo. Reautorize a pasta monitorada e tente "
      "novamente.";
  const std::string read =
      "Permissão de leitura negada para este arquivo. Revise as permissões do arquivo ou "
      "selecione a pasta novamente.";
  struct TextCase {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<TextCase> cases = {
      {"Operation not permitted (os error 1)", macos},
      {"operation not permitted; permission denied", macos},
      {"Permission denied (os error 13)", read},
      {"(os error 13)", read},
      {"ACCESS IS DENIED", read},
      {"Input/output error (os error 5)", std::nullopt},
      {"No such file or directory (os error 2)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_local_file_permission_error_for_user(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tovrel::shared

namespace tovrel::shared {
namespace {

// The error is laid out as status, request line and body, joined by " | ". The body runs from the
// second separator to the end, so a text with a single separator has no message. Only a non-empty
// string directly under "message" counts.
TEST(ServiceMessage, TakenFromTheReplyBodyAfterTheRequestLine) {
  const std::string cut(500, 'a');
  // 499 letters and "ç" make 500 characters but 501 bytes. A cut after 500 bytes would keep half
  // of the "ç"; counting characters keeps it whole and drops "ão".
  const std::string accented = std::string(499, 'x') + "ção";
  struct Case {
    std::string error;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {R"(HTTP 400 Bad Request | target_id=1 url=http://svc/x | {"success":false,"message":"Arquivo recusado"})",
       "Arquivo recusado"},
      // A body whose sentence mentions the separator is read as a whole.
      {R"(HTTP 422 | id=1 | {"message":"a | b"})", "a | b"},
      {R"(HTTP 400 | id=1 | {"message":""})", std::nullopt},
      {R"(HTTP 400 | id=1 | {"message":7})", std::nullopt},
      {R"(HTTP 400 | id=1 | {"error":{"message":"inner"}})", std::nullopt},
      {R"(HTTP 400 | id=1 | ["message"])", std::nullopt},
      {R"(HTTP 400 | {"message":"no request line"})", std::nullopt},
      {"HTTP 502 | id=1 | <html>bad gateway</html>", std::nullopt},
      {"HTTP 400 | id=1 | {\"message\":\"" + std::string(600, 'a') + "\"}", cut},
      // Cut by characters, never inside one.
      {"HTTP 400 | id=1 | {\"message\":\"" + accented + "\"}", std::string(499, 'x') + "ç"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_message_of(c.error), c.message) << c.error;
    // Without a usable message the whole error text comes back unchanged, request line and body
    // included.
    EXPECT_EQ(upload_failure_text(c.error), c.message.value_or(c.error)) << c.error;
  }
}

}  // namespace
}  // namespace tovrel::shared
