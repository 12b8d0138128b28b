/*
 * Supplies what surrounds a storage upload: file names and JSON bodies going out, typed records
 * coming back, the presigned URL request, the retry verdict on a failed PUT and throttled progress
 * writes. get_presigned_url builds its body once, then in each attempt takes a token, sends, and
 * parses the reply or turns it into an error text. QueueProgressReporter holds the shared state:
 * reporting threads and one background drain meet in a State guarded by a mutex. Its owner calls
 * keep_last, if wanted, ahead of the final stretch, and finish before writing the row itself.
 */
#include "http/upload/dto_helpers.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "http/retry.hpp"
#include "modules/auth/token.hpp"
#include "runtime/spawn.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "shared/uuid.hpp"
#include "telemetry/log.hpp"
#include "telemetry/log_redact.hpp"

namespace tovrel::http::upload {

namespace {

constexpr std::string_view kLogTarget = "app::http::upload::dto_helpers";
constexpr std::string_view kPresignPath = "uploads/url-pre-assinada";

// UTF-8 continuation bytes have the form 10xxxxxx. Counting the other bytes counts characters, so
// "ação" is 6 bytes but 4 scalars.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// The first `n` scalars of the text.
std::string_view first_scalars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      // Cuts where the next scalar begins, so a multi-byte character is not split: the first 2
      // scalars of "ação" are the 3 bytes of "aç".
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

using shared::contains;

}  // namespace

std::expected<std::string, std::string> source_name(std::string_view file_path) {
  std::string_view rest = file_path;
  // Trailing separators and "." components name no file of their own.
  while (true) {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    // Removing "/." can expose another slash, hence the repeat: "a/b/./" becomes "a/b/.", then
    // "a/b", and the name is "b". A lone "/" is kept by the size test above and fails below with
    // an empty component.
    if (rest.size() >= 2 && rest.ends_with("/.")) {
      rest.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !shared::is_valid_utf8(last)) {
    return std::unexpected("Nome de arquivo inválido");
  }
  return std::string(last);
}

std::string original_name(std::string_view name) {
  const std::size_t chars = scalar_count(name);
  if (chars <= kMaxOriginalNameChars) return std::string(name);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::size_t dot_chars = scalar_count(name.substr(0, dot));
    const std::size_t ext_chars = chars - dot_chars;
    // The extension count includes its dot. A name of 300 scalars ending in ".jpg" keeps 246 of
    // its stem plus those 4, exactly 250. When nothing precedes the dot, or the extension alone
    // would fill the limit, the name is simply cut at 250.
    if (dot_chars > 0 && ext_chars < kMaxOriginalNameChars) {
      return std::string(first_scalars(name.substr(0, dot), kMaxOriginalNameChars - ext_chars)) +
             std::string(name.substr(dot));
    }
  }
  return std::string(first_scalars(name, kMaxOriginalNameChars));
}

std::string storage_name_from(std::span<const std::uint8_t, 16> bytes, std::string_view original) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32 + original.size());
  for (const auto b : bytes) {
    // High half first, so the byte 0x0A becomes "0a" and 16 bytes give 32 digits.
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  // The last dot decides: "a.tar.gz" contributes ".gz", and a name without a dot leaves the digits
  // alone.
  if (const auto dot = original.rfind('.'); dot != std::string_view::npos) {
    out += original.substr(dot);  // from the first character: the whole name
  }
  return out;
}

std::string storage_name(std::string_view original) {
  // Nothing checks whether a name is taken; uniqueness rests on these 128 random bits.
  std::array<std::uint8_t, 16> bytes{};
  shared::fill_random(bytes);
  return storage_name_from(bytes, original);
}

std::string_view target_key(std::string_view target_type) {
  // The comparison is exact, so "Evento" falls to "album". The view points to a literal and stays
  // valid after the argument is gone.
  return target_type == "evento" ? "evento" : "album";
}

nlohmann::json build_target_file_json(std::string_view target_id, std::string_view target_type,
                                      std::string_view file_name, std::string_view tipo) {
  // This JSON object type sorts its keys, so the order of the assignments does not matter: "album"
  // comes before "arquivo", but "evento" after it.
  nlohmann::json body = nlohmann::json::object();
  body[std::string(target_key(target_type))] = std::string(target_id);
  body["arquivo"] = std::string(file_name);
  body["tipo"] = std::string(tipo);
  return body;
}

// Divides by 1024 squared although the messages say MB, so 5,000,000 bytes print as "4.77". The
// time-out bands count plain bytes instead.
double size_mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::string size_mb_text(std::uint64_t bytes) { return fmt::format("{:.2f}", size_mb(bytes)); }

std::expected<PresignedUrlResponse, std::string> PresignedUrlResponse::from_json(
    const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct PresignedUrlResponse");
  if (!fields) return std::unexpected(std::move(fields.error()));
  PresignedUrlResponse reply;
  // The field calls are not checked one by one; `finish` hands back either the record or the
  // error. As `url` is required too, a refusal without it fails as unreadable before `success` can
  // be looked at. The other records below are read the same way.
  fields->required("success", reply.success).required("url", reply.url);
  return fields->finish(std::move(reply));
}

std::expected<MultipartInitData, std::string> MultipartInitData::from_json(
    const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct MultipartInitData");
  if (!fields) return std::unexpected(std::move(fields.error()));
  MultipartInitData data;
  fields->required("uploadId", data.upload_id).required("key", data.key);
  return fields->finish(std::move(data));
}

std::expected<SignPartData, std::string> SignPartData::from_json(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct SignPartData");
  if (!fields) return std::unexpected(std::move(fields.error()));
  SignPartData data;
  fields->required("url", data.url);
  return fields->finish(std::move(data));
}

std::expected<RegisterVideoData, std::string> RegisterVideoData::from_json(
    const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct RegisterVideoData");
  if (!fields) return std::unexpected(std::move(fields.error()));
  RegisterVideoData data;
  fields->required("id", data.id);
  return fields->finish(data);
}

std::expected<RegisterPhotoResponse, std::string> RegisterPhotoResponse::from_json(
    const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct RegisterPhotoResponse");
  if (!fields) return std::unexpected(std::move(fields.error()));
  RegisterPhotoResponse reply;
  fields->required("status", reply.status)
      .required("message", reply.message)
      .optional("benchmark", reply.benchmark);
  return fields->finish(std::move(reply));
}

ReplyHeaders ReplyHeaders::of(const Response& response) {
  return {printable_header(response, "Retry-After"), printable_header(response, "X-Request-ID")};
}

std::optional<std::string> body_read_error(const Response& response) {
  if (!response.body_error) return std::nullopt;
  return "Erro ao ler resposta: " + *response.body_error;
}

Request upload_json_request(std::string_view path, std::string_view token,
                            const nlohmann::json& body) {
  Request request;
  request.method = Method::Post;
  request.url = api_address(path);
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  request.body = shared::dump_json(body);
  return request;
}

std::expected<std::string, std::string> get_presigned_url(std::string_view target_id,
                                                          std::string_view target_type,
                                                          std::string_view file_name,
                                                          std::string_view mime_type) {
  // Built once, since the attempts differ in their token and not in their body.
  const nlohmann::json body = build_target_file_json(target_id, target_type, file_name, mime_type);
  const std::string url = api_address(kPresignPath);
  telemetry::info(kLogTarget, "[HTTP] Solicitando presigned URL",
                  {{"target", "http.upload"},
                   {"target_id", target_id},
                   {"target_type", target_type},
                   {"file_name", file_name}});
  auto attempt = [&]() -> std::expected<std::string, std::string> {
    // Fetched inside the attempt, so a token renewed between attempts is picked up. A failure to
    // get one is the attempt's error, and nothing is sent.
    auto token = modules::auth::get_token();
    if (!token) return std::unexpected(std::move(token.error()));
    const Request request = upload_json_request(kPresignPath, *token, body);
    auto sent = get_api_client().send(request);
    if (!sent) {
      const std::string& cause = sent.error().text;
      telemetry::warn(kLogTarget, "[HTTP] Erro ao solicitar presigned URL (vai retentar): " + cause,
                      {{"target", "http.upload"},
                       {"target_id", target_id},
                       {"target_type", target_type},
                       {"file_name", file_name},
                       {"url", url},
                       telemetry::error_field("error", cause)});
      return std::unexpected("POST url-pre-assinada: " + cause);
    }
    const Response& reply = *sent;
    const ReplyHeaders kept = ReplyHeaders::of(reply);
    // Comes before the status is looked at: a reply cut short is an error even with a success
    // code, because its text can't be relied on.
    if (auto broken = body_read_error(reply)) return std::unexpected(std::move(*broken));
    const std::string text = shared::lossy_utf8(reply.body);
    if (is_success(reply.status)) {
      auto parsed = shared::parse_record<PresignedUrlResponse>(text);
      if (!parsed) return std::unexpected(json_parse_error_text(parsed.error(), text));
      if (!parsed->success) return std::unexpected("API retornou success=false");
      telemetry::info(
          kLogTarget, "[HTTP] - presigned URL obtida com sucesso",
          {{"target_id", target_id}, {"target_type", target_type}, {"file_name", file_name}});
      return std::move(parsed->url);
    }
    if (reply.status == 404) {
      // A 404 means a missing target just when the body confirms it, since a wrong route or a
      // proxy can answer 404 too. Unconfirmed, it goes on to the general HTTP error below.
      if (shared::is_target_not_found_response(text)) {
        telemetry::info(kLogTarget, "[HTTP] Target não encontrado (404 validado)",
                        {{"target", "http.upload"},
                         {"target_id", target_id},
                         {"url", url},
                         {"response", text}});
        return std::unexpected(std::string(kTargetNotFound));
      }
      telemetry::info(
          kLogTarget, "[HTTP] 404 sem confirmação de 'não encontrado'",
          {{"target", "http.upload"}, {"target_id", target_id}, {"url", url}, {"response", text}});
    }
    telemetry::warn(
        kLogTarget,
        fmt::format("[HTTP] Falha ao obter presigned URL (vai avaliar retry): HTTP {} | {}",
                    reply.status, text),
        {{"target", "http.upload"},
         {"target_id", target_id},
         {"target_type", target_type},
         {"file_name", file_name},
         {"status", status_line(reply.status)},
         {"status_code", static_cast<std::int64_t>(reply.status)},
         {"error_body", text},
         {"url", url},
         {"retry_after", shared::debug_option(kept.retry_after)},
         {"request_id", shared::debug_option(kept.request_id)}});
    // This text carries the reply body and the URL out to the caller, so it passes through
    // redact_secrets first.
    return std::unexpected(telemetry::redact_secrets(
        fmt::format("HTTP {} | target_id={} target_type={} file_name={} request_id={} url={} | {}",
                    status_line(reply.status), target_id, target_type, file_name,
                    optional_form(kept.request_id), url, text)));
  };
  return retry_with_backoff(attempt, 3, "get_presigned_url");
}

bool should_retry_direct_s3_error(std::string_view error) {
  const std::string t = shared::to_lower_unicode(error);
  // The refusals must come before the word list. "connection failed: permission denied" contains a
  // retryable word, yet a new URL does not cure a local permission problem, so it is answered with
  // false here.
  if (contains(t, "operation not permitted") || shared::has_os_error_code(t, 1)) return false;
  if (contains(t, "permission denied") || shared::has_os_error_code(t, 13)) return false;
  if (contains(t, "access is denied") || shared::has_os_error_code(t, 5)) return false;
  if (shared::is_local_file_missing_error(error)) return false;
  if (contains(t, "targetnotfound")) return false;
  // Entries must be lower-case, as they are compared with the lower-cased text, and an error
  // matching none is final. Keep the array size equal to the number of entries: a spare slot would
  // be an empty view, which a substring search finds in any text, making nearly all errors
  // retryable.
  static constexpr std::array<std::string_view, 21> kRetryable = {"presignedurlexpired",
                                                                  "request has expired",
                                                                  "url de upload expirada",
                                                                  "erro de permissão no servidor",
                                                                  "http 403",
                                                                  "timeout",
                                                                  "timed out",
                                                                  "requesttimeout",
                                                                  "error sending request",
                                                                  "connection",
                                                                  "conexão",
                                                                  "network",
                                                                  "dns",
                                                                  "http 400",
                                                                  "http 408",
                                                                  "http 429",
                                                                  "http 500",
                                                                  "http 502",
                                                                  "http 503",
                                                                  "http 504",
                                                                  "erro no servidor"};
  return std::any_of(kRetryable.begin(), kRetryable.end(),
                     [&](std::string_view w) { return contains(t, w); });
}

// Held by shared_ptr from the reporter and the running drain, so a write can finish after the
// reporter is destroyed. The id, writer and clock are set in the constructor and not changed
// later, which lets the drain use them unlocked; the mutex guards the rest.
struct QueueProgressReporter::State {
  std::string upload_id;
  ProgressWriter writer;
  SteadyNow now;
  std::mutex mutex;
  std::condition_variable idle;
  // The highest percent accepted so far, whether or not its write has run or succeeded.
  std::uint32_t last_percent = 0;
  std::optional<std::chrono::steady_clock::time_point> last_persisted_at;
  // A write in flight, and at most one waiting: a newer percent replaces the waiting one.
  bool running = false;
  std::optional<std::uint32_t> pending;
  bool keep_last = false;
  bool finished = false;
  std::optional<std::uint32_t> kept;
};

QueueProgressReporter::QueueProgressReporter(std::string upload_id, ProgressWriter writer,
                                             SteadyNow now)
    : state_(std::make_shared<State>()) {
  state_->upload_id = std::move(upload_id);
  state_->writer = std::move(writer);
  state_->now = std::move(now);
}

void QueueProgressReporter::report(std::uint32_t percent) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  const std::uint32_t p = std::min<std::uint32_t>(percent, 100);
  if (p <= s.last_percent) return;
  const auto now = s.now();
  // After 10 is accepted, 15 passes at once, while 14 passes only when 2 s have gone by. Before
  // anything is accepted there is no time to measure from, so a first report of 3 is dropped and 5
  // passes. A clock that steps back counts as too early.
  if (percent < 99 && p - s.last_percent < 5) {
    if (!s.last_persisted_at) return;
    if (now < *s.last_persisted_at || now - *s.last_persisted_at < std::chrono::seconds(2)) return;
  }
  if (s.finished) return;
  s.last_percent = p;
  s.last_persisted_at = now;
  // Held apart from `pending`, where the drain would write it.
  if (s.keep_last && p >= 99) {
    s.kept = p;
    return;
  }
  s.pending = p;
  // The running drain looks at `pending` again before it stops, so storing the value is enough. If
  // 10 is being written while 15 and 20 arrive, 20 replaces 15 and is written next.
  if (s.running) return;
  // Set before the lock is released, so a second report can't start another drain.
  s.running = true;
  lock.unlock();
  // One drain at a time per upload keeps the writes in order and leaves the transfer thread
  // free while the database retries.
  runtime::spawn("upload-progress", [state = state_] {
    std::unique_lock guard(state->mutex);
    while (state->pending) {
      const std::uint32_t value = *std::exchange(state->pending, std::nullopt);
      // The writer runs unlocked, so a slow database does not block `report`.
      guard.unlock();
      try {
        if (state->writer) state->writer(state->upload_id, value);
      } catch (...) {
        // A lost progress write leaves the row's progress as it was; the transfer goes on.
      }
      guard.lock();
    }
    // Cleared under the same lock that saw `pending` empty, leaving no gap in which a new percent
    // could be stored with no drain to write it.
    state->running = false;
    state->idle.notify_all();
  });
}

void QueueProgressReporter::keep_last() {
  std::lock_guard lock(state_->mutex);
  // Affects later reports only; a 99 already pending is still written by the drain or returned by
  // `finish`.
  state_->keep_last = true;
}

std::optional<std::uint32_t> QueueProgressReporter::finish() {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  // Makes `report` refuse whatever comes after, so the drain gets no new work.
  s.finished = true;
  // A kept percent was accepted after the pending one and is higher, so with 95 pending and 99
  // kept the answer is 99 and 95 is dropped. Clearing both makes a second call return none. The
  // wait below has no time limit, and calling this from inside the writer would wait for itself
  // forever.
  std::optional<std::uint32_t> last = s.kept ? s.kept : s.pending;
  s.pending.reset();
  s.kept.reset();
  // The caller's own write must not be overtaken by an older percent.
  s.idle.wait(lock, [&] { return !s.running; });
  return last;
}

bool QueueProgressReporter::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // A percent held by keep_last does not count as waiting, so this can return true while one is
  // still kept for `finish`.
  return state_->idle.wait_for(lock, timeout, [&] { return !state_->running && !state_->pending; });
}

}  // namespace tovrel::http::upload
