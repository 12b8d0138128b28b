/*
 * Sends one file to storage in a single streamed PUT and turns a failure into a Portuguese text or
 * a marker. The upload function fixes the size, picks the time-out from it, opens the file under a
 * handle permit and lets the HTTP client pull bytes through the progress reader. Failures are then
 * sorted in a set order: disk read, time-out, other transport error, refusing status. The returned
 * text is also a signal, since should_retry_direct_s3_error judges by its words, so rewording a
 * message can change that verdict.
 */
#include "http/upload/direct_s3.hpp"

#include <curl/curl.h>
#include <limits>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/upload/dto_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::http::upload {

namespace {

constexpr std::string_view kLogTarget = "app::http::upload::direct_s3";
constexpr std::uint64_t kLargeUpload = 5'000'000;

// Keeps just the last component, so "/a/b.jpg" is logged as "b.jpg" without its folders. A
// trailing slash gives "unknown" instead of an error, because a name used for messages must not
// stop the upload.
std::string log_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !shared::is_valid_utf8(last)) {
    return "unknown";
  }
  return std::string(last);
}

std::string transport_failure_text(std::string_view error, std::string_view mb) {
  // The search is case-sensitive and the first matching group wins, so "SSL connection timeout" is
  // told as a time-out. Each text, the fallback included, contains "conexão", one of the words
  // should_retry_direct_s3_error looks for.
  const auto has = [&](std::string_view w) { return error.find(w) != std::string_view::npos; };
  if (has("timeout") || has("timed out")) {
    return fmt::format(
        "Tempo de conexão esgotado ao enviar arquivo ({} MB). Tentando novamente automaticamente.",
        mb);
  }
  if (has("connection") || has("Connection") || has("connection refused")) {
    return fmt::format(
        "Erro de conexão ao enviar arquivo ({} MB). Verifique sua internet e tente novamente.", mb);
  }
  if (has("dns") || has("DNS") || has("name resolution")) {
    return fmt::format(
        "Erro de conexão com o servidor ({} MB). Verifique sua internet e tente novamente.", mb);
  }
  if (has("certificate") || has("SSL") || has("TLS")) {
    return fmt::format("Erro de segurança na conexão ({} MB). Tentando novamente automaticamente.",
                       mb);
  }
  return fmt::format(
      "Erro de conexão ao enviar arquivo ({} MB). Tentando novamente automaticamente.", mb);
}

std::string status_failure_text(long status) {
  switch (status) {
    case 403: return "Erro de permissão no servidor. Tentando novamente automaticamente.";
    case 500: return "Erro temporário no servidor. Tentando novamente automaticamente.";
    case 503: return "Servidor temporariamente indisponível. Tentando novamente automaticamente.";
    case 504: return "Tempo de resposta do servidor esgotado. Tentando novamente automaticamente.";
    default:
      return fmt::format("Erro no servidor (HTTP {}). Tentando novamente automaticamente.", status);
  }
}

}  // namespace

// Bands are tested from the largest down with strict bounds, so a size equal to a bound stays in
// the lower band: 1,000,000 bytes gets 120 s, 1,000,001 gets 300 s. Reordering the tests would let
// a low band catch the large files.
std::uint64_t timeout_secs_for_size(std::uint64_t size) {
  if (size > 1'000'000'000) return 36000;
  if (size > 80'000'000) return 4800;  // also above 200,000,000: never less than the band below
  if (size > 40'000'000) return 2400;
  if (size > 20'000'000) return 1200;
  if (size > 10'000'000) return 600;
  if (size > 1'000'000) return 300;
  return 120;
}

// Takes over the open file but holds the file system by reference, so that must outlive the
// reader. `total_bytes` is the base of the percentage and does not limit what is read.
ProgressReader::ProgressReader(platform::ReadFile file, std::uint64_t total_bytes,
                               ProgressCallback on_progress, const platform::FileSystem& fs)
    : fs_(fs),
      file_(std::move(file)),
      total_bytes_(total_bytes),
      on_progress_(std::move(on_progress)) {}

std::expected<std::size_t, std::string> ProgressReader::read(char* buffer, std::size_t max) {
  const std::size_t want = std::min<std::size_t>(max, kMaxStreamRead);
  const auto n = fs_.read(file_.fd(), buffer, want);
  if (!n) return std::unexpected(shared::os_error_text(n.error()));
  if (*n == 0) return std::size_t{0};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto got = static_cast<std::uint64_t>(*n);
  // The sum here and the product below stop at the largest 64-bit value, since a wrapped count
  // would make the percent fall.
  bytes_read_ = bytes_read_ > kMax - got ? kMax : bytes_read_ + got;
  if (total_bytes_ > 0) {
    const std::uint64_t scaled = bytes_read_ > kMax / 100 ? kMax : bytes_read_ * 100;
    // With 10,000 bytes in total, reads of 4096, 4096 and 1808 bytes report 40, 81 and 99. The
    // last is capped from 100, because bytes read from disk are not yet accepted by the server.
    const auto percent =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled / total_bytes_, 99));
    // Drops repeats, and 0 as well, which upload_to_s3_no_retry reports itself.
    if (percent > last_percent_) {
      last_percent_ = percent;
      if (on_progress_) on_progress_(percent);
    }
  }
  return *n;
}

std::expected<void, std::string> upload_to_s3_no_retry(std::string_view presigned_url,
                                                       std::string_view file_path,
                                                       std::string_view content_type,
                                                       ProgressCallback on_progress,
                                                       const DirectUploadSettings& settings,
                                                       std::optional<std::uint64_t> length) {
  const std::string file_name = log_file_name(file_path);
  const std::string path(file_path);
  const auto st = settings.open.fs->stat(path);
  if (!st) {
    return std::unexpected(
        fmt::format("Erro ao ler metadata '{}': {}", file_name, shared::os_error_text(st.error())));
  }
  // This one number sets the time-out, the progress base, the Content-Length and the stream
  // length, so they agree even when `length` differs from the size on disk.
  const auto size = length.value_or(static_cast<std::uint64_t>(st->st_size));
  const std::string mb = size_mb_text(size);
  const double file_size_mb = size_mb(size);
  telemetry::info(
      kLogTarget, "[HTTP] - iniciando upload S3",
      {{"file_name", file_name}, {"file_size_mb", file_size_mb}, {"content_type", content_type}});
  // Must run before `on_progress` is moved into the reader.
  if (on_progress) on_progress(0);
  const std::chrono::milliseconds timeout = settings.timeout(size);
  const auto timeout_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  // Started before the wait for a permit and the open with its retries, so the logged seconds can
  // exceed the request's own limit.
  const auto start = std::chrono::steady_clock::now();
  if (size > kLargeUpload) {
    telemetry::info(
        kLogTarget, "[HTTP] - iniciando upload grande (pode demorar)",
        {{"file_name", file_name}, {"file_size_mb", file_size_mb}, {"timeout_secs", timeout_secs}});
  }
  telemetry::trace(kLogTarget, "[HTTP] - abrindo file descriptor para upload",
                   {{"file_name", file_name}});

  // A placeholder until the request is sent; the result must outlive the block that owns the file.
  SendResult sent = std::unexpected(TransportError{});
  // A read of the file that failed ends the PUT; it is no fault of the connection.
  std::optional<std::string> read_failed;
  {
    // Declared first and so destroyed last: the permit is held until the reader, which owns the
    // file, is gone.
    auto permit = platform::acquire_file_handle_permit();
    auto file =
        platform::open_file_with_lock_retry(file_path, "streaming direto pro S3", settings.open);
    if (!file) return std::unexpected(std::move(file.error()));
    ProgressReader reader(std::move(*file), size, std::move(on_progress), *settings.open.fs);
    Request put;
    put.method = Method::Put;
    put.url = std::string(presigned_url);
    put.headers = {{"Content-Type", std::string(content_type)},
                   {"Content-Length", std::to_string(size)}};
    // Both captures are references, valid because `send` returns its result inside this block. The
    // read error is set aside so the checks below can tell a disk fault from a network one.
    put.body = StreamBody{size, [&reader, &read_failed](char* buffer, std::size_t max) {
                            auto got = reader.read(buffer, max);
                            if (!got) read_failed = got.error();
                            return got;
                          }};
    put.timeout = timeout;
    sent = get_upload_client().send(put);
    telemetry::trace(kLogTarget, "[HTTP] - file descriptor fechado", {{"file_name", file_name}});
  }
  const auto elapsed_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count());

  // Must precede the transport cases: a failed read also ends as a failed send and would otherwise
  // be blamed on the connection.
  if (!sent && read_failed) {
    telemetry::warn(kLogTarget, "[HTTP] - leitura do arquivo falhou durante upload S3",
                    {{"file_name", file_name},
                     {"file_size_mb", file_size_mb},
                     telemetry::error_field("error", *read_failed)});
    return std::unexpected("Erro ao ler arquivo durante streaming direto pro S3: " + *read_failed);
  }
  // Decided by curl's code, so it does not depend on the wording transport_failure_text searches
  // for.
  if (!sent && sent.error().code == CURLE_OPERATION_TIMEDOUT) {
    telemetry::warn(kLogTarget,
                    fmt::format("[HTTP] - upload timeout após {} segundos (limite: {} segundos, "
                                "vai avaliar retry)",
                                elapsed_secs, timeout_secs),
                    {{"file_name", file_name},
                     {"file_size_mb", file_size_mb},
                     {"timeout_secs", timeout_secs},
                     {"elapsed_secs", elapsed_secs}});
    return std::unexpected(fmt::format(
        "Tempo de conexão esgotado ao enviar arquivo ({} MB). Tentando novamente automaticamente.",
        mb));
  }
  if (!sent) {
    const std::string& error = sent.error().text;
    telemetry::warn(kLogTarget,
                    fmt::format("[HTTP] - upload falhou após {} segundos", elapsed_secs),
                    {{"file_name", file_name},
                     {"file_size_mb", file_size_mb},
                     {"elapsed_secs", elapsed_secs},
                     telemetry::error_field("error", error)});
    return std::unexpected(transport_failure_text(error, mb));
  }
  const Response& reply = *sent;
  if (is_success(reply.status)) {
    telemetry::info(
        kLogTarget, "[HTTP] - upload S3 concluído",
        {{"file_name", file_name}, {"file_size_mb", file_size_mb}, {"elapsed_secs", elapsed_secs}});
    return {};
  }
  if (reply.status == 403) {
    // A body that broke off counts as empty, so its 403 falls through to the general permission
    // text.
    const std::string_view body = reply.body_error ? std::string_view() : reply.body;
    if (body.find("Request has expired") != std::string_view::npos ||
        body.find("AccessDenied") != std::string_view::npos) {
      telemetry::warn(kLogTarget, "[HTTP] - URL presigned expirada (403)",
                      {{"file_name", file_name},
                       {"file_size_mb", file_size_mb},
                       {"elapsed_secs", elapsed_secs}});
      // A marker, not a sentence: lower-cased, it matches "presignedurlexpired" in
      // should_retry_direct_s3_error, which allows a new attempt with a new URL.
      return std::unexpected("PresignedUrlExpired");
    }
  }
  telemetry::warn(
      kLogTarget,
      "[HTTP] - upload S3 retornou status não-OK (vai avaliar retry): " + status_line(reply.status),
      {{"file_name", file_name},
       {"file_size_mb", file_size_mb},
       {"elapsed_secs", elapsed_secs},
       {"status", static_cast<std::int64_t>(reply.status)}});
  return std::unexpected(status_failure_text(reply.status));
}

}  // namespace tovrel::http::upload
