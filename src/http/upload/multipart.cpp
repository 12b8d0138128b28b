/*
 * Sends a file to object storage as a multipart upload: an API creates the upload, signs a URL for
 * each part, and completes or aborts it, while the bytes go straight to storage by PUT.
 * execute_multipart_upload fixes the size and part plan, then runs send_parts once, or a second
 * time with a new upload when the first one is lost or its parts are refused. send_parts goes
 * create or resume, read, send, record, complete, in that order, and hands back a Pass that tells
 * its caller what to do next. Errors travel as plain text, and later decisions search that text
 * for markers, so the wording of a message is part of the control flow. Stored parts can be turned
 * into row text and back, which lets a later attempt continue from the first part that is not
 * usable.
 */
#include "http/upload/multipart.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/retry.hpp"
#include "modules/auth/token.hpp"
#include "runtime/thread.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"
#include "telemetry/log_redact.hpp"

namespace tovrel::http::upload {

namespace {

constexpr std::string_view kLogTarget = "app::http::upload::multipart";
constexpr std::string_view kCreatePath = "uploads/create-multipart";
constexpr std::string_view kSignPath = "uploads/sign-part";
constexpr std::string_view kCompletePath = "uploads/complete-multipart";
constexpr std::string_view kAbortPath = "uploads/multipart/abort";

using shared::contains;

// Gives the per-part telemetry fields a fixed two-decimal text, so 1.5 becomes "1.50".
std::string two(double v) { return fmt::format("{:.2f}", v); }

// One POST of a JSON body with a fresh token; a transfer failure is logged by `on_send_failure`
// and answers `send_prefix` + ": " + the client's error.
std::expected<Response, std::string> post_json(
    std::string_view path, const nlohmann::json& body, std::string_view send_prefix,
    const std::function<void(const std::string&)>& on_send_failure, bool once = false) {
  // A token failure returns here with its own text: it gets no send_prefix and on_send_failure is
  // not called, since nothing was sent.
  auto token = modules::auth::get_token();
  if (!token) return std::unexpected(std::move(token.error()));
  Request request = upload_json_request(path, *token, body);
  // Create and complete pass true for this flag; sign and abort leave it false.
  request.single_send = once;
  auto sent = get_api_client().send(request);
  if (!sent) {
    // The callback may be empty, as it is for complete, which passes nullptr and so logs nothing
    // here.
    if (on_send_failure) on_send_failure(sent.error().text);
    return std::unexpected(fmt::format("{}: {}", send_prefix, sent.error().text));
  }
  return std::move(*sent);
}

// The fields every status-failure line carries after the call's own.
std::vector<telemetry::Field> status_fields(std::vector<telemetry::Field> fields,
                                            const Response& reply, const std::string& body,
                                            const std::string& url) {
  // The caller's fields come first and these are appended, so create, sign, complete and abort
  // failures all log the same tail.
  const ReplyHeaders kept = ReplyHeaders::of(reply);
  fields.emplace_back("status", status_line(reply.status));
  fields.emplace_back("status_code", static_cast<std::int64_t>(reply.status));
  fields.emplace_back("error_body", body);
  fields.emplace_back("url", url);
  fields.emplace_back("retry_after", shared::debug_option(kept.retry_after));
  fields.emplace_back("request_id", shared::debug_option(kept.request_id));
  return fields;
}

// A 2xx of create or sign: the envelope first, then the bare record, whose error is reported.
template <class T>
std::expected<T, std::string> read_envelope_or_bare(const Response& reply) {
  // A body that could not be read fully is reported as such, before the parser can turn it into a
  // misleading JSON error.
  if (auto broken = body_read_error(reply)) return std::unexpected(std::move(*broken));
  const std::string text = shared::lossy_utf8(reply.body);
  auto doc = shared::parse_strict(text);
  if (!doc) return std::unexpected(json_parse_error_text(doc.error(), text));
  // An envelope that does not fit is not an error in itself: the same document is then tried as a
  // bare T. An envelope that does fit is final, so success=false ends the call here without a
  // second reading.
  if (auto envelope = ApiResponse<T>::read(*doc, &T::from_json)) {
    if (!envelope->success) return std::unexpected("API retornou success=false");
    return std::move(envelope->data);
  }
  auto bare = T::from_json(*doc);
  if (!bare) return std::unexpected(json_parse_error_text(bare.error(), text));
  return bare;
}

// Builds the "parts" array for complete in the order given, so the caller must have sorted and
// deduplicated it first; send_parts does that through invalid_part_list. The tag goes out twice,
// as "ETag" from e_tag and as "etag" from etag.
nlohmann::json parts_json(const std::vector<CompletedPart>& parts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : parts) {
    list.push_back({{"ETag", p.e_tag},
                    {"PartNumber", p.part_number},
                    {"content-length", p.content_length},
                    {"etag", p.etag}});
  }
  return list;
}

// A storage error document (<Error><Code>...</Code>...</Error>) rather than a JSON reply.
bool is_error_document(const Response& reply) {
  // Without a readable body there is nothing to classify, so the reply is judged by its status
  // alone.
  if (reply.body_error) return false;
  const std::string text = shared::lossy_utf8(reply.body);
  if (!contains(text, "<Error>")) return false;
  // Finding the marker is not enough: a valid JSON reply may quote "<Error>" inside a string. Only
  // text that also fails to parse as JSON counts as a storage error.
  auto doc = shared::parse_strict(text);
  return !doc;
}

}  // namespace

// Aims at about fifteen parts, then holds the part size between min_part and max_part. With limits
// 1 and 1000, a size of 100 gives 100 / 15 = 6 bytes per part and (100 + 5) / 6 = 17 parts, the
// last one of 4 bytes. The result must be the same across attempts, because usable_prefix compares
// stored lengths with it.
PartPlan plan_parts(std::uint64_t file_size, const PartLimits& limits) {
  const std::uint64_t part_size =
      std::min(std::max(file_size / 15, limits.min_part), limits.max_part);
  // Rounds up so that a shorter last part is counted. A size of 0 gives no parts, and limits that
  // yield a part size of 0 also give none instead of dividing by zero.
  const std::uint64_t count = part_size == 0 ? 0 : (file_size + part_size - 1) / part_size;
  return {part_size, static_cast<std::int32_t>(std::min<std::uint64_t>(count, INT32_MAX))};
}

// Allows about 1.5 seconds per MiB, held between 600 and 3600. A part of 1000 MiB gets 1000 + 500
// = 1500 seconds; up to 400 MiB the result stays at 600, and from 2400 MiB on it stays at 3600.
std::uint64_t part_timeout_secs(std::uint64_t len) {
  return std::clamp<std::uint64_t>(len / 1'048'576 + len / 2'097'152, 600, 3600);
}

// Creates the upload and returns its id and key. URL and body are built once and shared by the
// attempts, while post_json fetches the token again for each. On failure the caller has no upload
// to abort or resume.
std::expected<MultipartInitData, std::string> multipart_init(std::string_view target_id,
                                                             std::string_view target_type,
                                                             std::string_view file_name,
                                                             std::string_view content_type) {
  const std::string url = api_address(kCreatePath);
  const nlohmann::json body =
      build_target_file_json(target_id, target_type, file_name, content_type);
  telemetry::debug(kLogTarget, "[HTTP] - iniciando multipart init",
                   {{"target_id", target_id},
                    {"target_type", target_type},
                    {"file_name", file_name},
                    {"content_type", content_type},
                    {"url", url}});
  auto attempt = [&]() -> std::expected<MultipartInitData, std::string> {
    auto reply = post_json(
        kCreatePath, body, "POST create-multipart",
        [&](const std::string& e) {
          telemetry::warn(kLogTarget,
                          "[HTTP] - erro ao enviar requisição de multipart init (vai retentar)",
                          {{"target_id", target_id},
                           {"target_type", target_type},
                           {"file_name", file_name},
                           {"url", url},
                           telemetry::error_field("error", e)});
        },
        true);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!is_success(reply->status)) {
      const std::string text = body_text(*reply);
      telemetry::log(
          telemetry::Level::Warn, kLogTarget,
          "[HTTP] - falha ao iniciar multipart upload (vai avaliar retry)",
          status_fields(
              {{"target_id", target_id}, {"target_type", target_type}, {"file_name", file_name}},
              *reply, text, url));
      // The target, request id, URL and reply body are folded into one string because the caller
      // receives nothing else, and the whole string is redacted since it can carry server text.
      return std::unexpected(telemetry::redact_secrets(fmt::format(
          "HTTP {} | target_id={} target_type={} file_name={} request_id={} url={} | {}",
          status_line(reply->status), target_id, target_type, file_name,
          optional_form(printable_header(*reply, "X-Request-ID")), url, text)));
    }
    auto data = read_envelope_or_bare<MultipartInitData>(*reply);
    if (data) {
      telemetry::info(kLogTarget, "[HTTP] - multipart init concluído com sucesso",
                      {{"target_id", target_id},
                       {"target_type", target_type},
                       {"file_name", file_name},
                       {"upload_id", data->upload_id}});
    }
    return data;
  };
  return retry_with_backoff(attempt, 3, "multipart_init");
}

// Obtains the signed URL for one part. put_part calls it for each of its own attempts, so this
// retry loop runs inside the part's retry loop and a signing failure can pass through both.
std::expected<std::string, std::string> multipart_sign_part(std::string_view upload_id,
                                                            std::string_view key,
                                                            std::int32_t part_number) {
  const std::string url = api_address(kSignPath);
  nlohmann::json body = nlohmann::json::object();
  body["key"] = std::string(key);
  body["partNumber"] = part_number;
  body["uploadId"] = std::string(upload_id);
  auto attempt = [&]() -> std::expected<std::string, std::string> {
    auto reply = post_json(kSignPath, body, "POST multipart/sign-part", [&](const std::string& e) {
      telemetry::warn(kLogTarget,
                      "[HTTP] - erro ao solicitar presigned URL para parte (vai retentar)",
                      {{"upload_id", upload_id},
                       {"key", key},
                       {"part_number", part_number},
                       {"url", url},
                       telemetry::error_field("error", e)});
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!is_success(reply->status)) {
      const std::string text = body_text(*reply);
      telemetry::log(
          telemetry::Level::Warn, kLogTarget,
          "[HTTP] - falha ao obter presigned URL para parte (vai avaliar retry)",
          status_fields({{"upload_id", upload_id}, {"key", key}, {"part_number", part_number}},
                        *reply, text, url));
      return std::unexpected(status_error_text(reply->status, text));
    }
    auto data = read_envelope_or_bare<SignPartData>(*reply);
    if (!data) return std::unexpected(std::move(data.error()));
    return std::move(data->url);
  };
  return retry_with_backoff(attempt, 3, "multipart_sign_part");
}

// Asks for the stored parts to be assembled. True means a reply confirmed it; false means the
// upload is gone after an attempt with an unknown outcome, so the object may or may not exist; an
// error means this call did not get it completed. Callers must keep false apart from an error,
// because aborting or resending on false could work against a finished object.
std::expected<bool, std::string> multipart_complete(const std::vector<CompletedPart>& parts,
                                                    std::string_view upload_id,
                                                    std::string_view key) {
  const std::string url = api_address(kCompletePath);
  nlohmann::json body = nlohmann::json::object();
  body["key"] = std::string(key);
  body["parts"] = parts_json(parts);
  body["uploadId"] = std::string(upload_id);
  const std::size_t count = parts.size();
  telemetry::info(kLogTarget, "[HTTP] - iniciando multipart complete",
                  {{"upload_id", upload_id}, {"key", key}, {"parts_count", count}, {"url", url}});
  // Both flags live outside the attempt so that a retry can see what earlier ones met: unanswered
  // records that some attempt may have taken effect without our knowing, and gone stops the
  // retries.
  bool unanswered = false;
  bool gone = false;
  auto attempt = [&]() -> std::expected<bool, std::string> {
    auto reply = post_json(kCompletePath, body, "POST multipart/complete", nullptr, true);
    if (!reply) {
      // The request may have reached the service even though no reply came back, so from here on a
      // missing upload is no longer proof of failure.
      unanswered = true;
      return std::unexpected(std::move(reply.error()));
    }
    // The storage may answer 200 and then fail the assembly: its error document is no success.
    const bool answered_ok = is_success(reply->status);
    const bool failed = !answered_ok || is_error_document(*reply);
    if (failed) {
      const std::string text = body_text(*reply);
      // The marker counts only under a 404 or inside a 2xx error document. A 500 that mentions
      // NoSuchUpload leaves gone false and is treated as an unclear outcome.
      gone = contains(text, "NoSuchUpload") && (answered_ok || reply->status == 404);
      // If the first attempt times out and the second gets 404 NoSuchUpload, the answer is false.
      // The same 404 on a first attempt falls through to an error, and gone then ends the retries.
      if (unanswered && gone) {
        // The unanswered attempt may have completed it: an abort now could lose the object.
        telemetry::warn(kLogTarget,
                        "[HTTP] - multipart complete sem resposta anterior e upload não existe "
                        "mais: tratado como concluído ou descartado",
                        {{"upload_id", upload_id}, {"key", key}, {"parts_count", count}});
        return false;
      }
      // A server error may follow an assembly that did take place, so it counts like a lost reply.
      // This comes after the check above, so the flag reflects earlier attempts only when that
      // check runs.
      if (reply->status >= 500) unanswered = true;
      telemetry::log(telemetry::Level::Warn, kLogTarget,
                     "[HTTP] - falha ao completar multipart upload (vai avaliar retry)",
                     status_fields({{"upload_id", upload_id}, {"key", key}, {"parts_count", count}},
                                   *reply, text, url));
      // The reply body must stay in this text: upload_gone and parts_refused look in it for
      // storage error codes, and gives_up looks for the HTTP status.
      return std::unexpected(telemetry::redact_secrets(
          fmt::format("HTTP {} | upload_id={} key={} parts={} request_id={} url={} | {}",
                      status_line(reply->status), upload_id, key, count,
                      optional_form(printable_header(*reply, "X-Request-ID")), url, text)));
    }
    // A 2xx completes only with "success" absent (an empty, non-JSON or non-object body counts
    // as absent) or the boolean true: false, "false", null or a number is a refusal.
    if (!reply->body_error) {
      auto doc = shared::parse_strict(reply->body);
      if (doc && doc->is_object()) {
        const auto it = doc->find("success");
        if (it != doc->end() && !(it->is_boolean() && it->get<bool>())) {
          // parts_refused matches this exact wording, which makes send_parts start over instead of
          // completing the same parts again. Change both together.
          return std::unexpected("API retornou success=false");
        }
      }
    }
    telemetry::info(kLogTarget, "[HTTP] - multipart complete concluído com sucesso",
                    {{"upload_id", upload_id}, {"key", key}, {"parts_count", count}});
    return true;
  };
  // An upload the service no longer knows is not worth another complete.
  return retry_with_backoff_unless(
      attempt, [&] { return gone; }, 3, "multipart_complete");
}

// Makes a single request with no retry loop. An error means no reply was obtained, and false means
// the upload was already unknown. Any other refusal is logged and still gives true, so true does
// not prove that the parts were removed.
std::expected<bool, std::string> multipart_abort(std::string_view upload_id, std::string_view key) {
  const std::string url = api_address(kAbortPath);
  nlohmann::json body = nlohmann::json::object();
  body["key"] = std::string(key);
  // The field is spelled upload_id here, unlike the uploadId in the sign and complete bodies.
  body["upload_id"] = std::string(upload_id);
  auto reply = post_json(kAbortPath, body, "POST multipart/abort", [&](const std::string& e) {
    telemetry::warn(
        kLogTarget, "[HTTP] - erro ao enviar requisição de abort multipart (best-effort)",
        {{"upload_id", upload_id}, {"key", key}, {"url", url}, telemetry::error_field("error", e)});
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) {
    const std::string text = body_text(*reply);
    telemetry::log(telemetry::Level::Warn, kLogTarget,
                   "[HTTP] - falha ao abortar multipart (best-effort)",
                   status_fields({{"upload_id", upload_id}, {"key", key}}, *reply, text, url));
    if (reply->status == 404 && contains(text, "NoSuchUpload")) return false;
  }
  return true;
}

// Keeps just the tag, number and length of each part, which is all parts_from_row_text needs to
// rebuild it. The key names are a stored format: renaming one makes rows already written read back
// as empty.
std::string parts_row_text(const std::vector<CompletedPart>& parts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : parts) {
    list.push_back({{"etag", p.e_tag}, {"number", p.part_number}, {"size", p.size}});
  }
  return list.dump();
}

// The inverse of parts_row_text, and all or nothing: one malformed entry discards the whole list.
// An empty result is a valid answer that makes the upload send every part again, so damaged text
// costs time but does not yield a wrong part.
std::vector<CompletedPart> parts_from_row_text(std::string_view text) {
  auto doc = shared::parse_strict(text);
  if (!doc || !doc->is_array()) return {};
  std::vector<CompletedPart> parts;
  for (const auto& item : *doc) {
    if (!item.is_object()) return {};
    const auto number = item.find("number");
    const auto etag = item.find("etag");
    const auto size = item.find("size");
    if (number == item.end() || !number->is_number_integer() || etag == item.end() ||
        !etag->is_string() || size == item.end() || !size->is_number_unsigned()) {
      return {};
    }
    // An unsigned value too large for int64 turns negative here and is caught by the lower bound,
    // so the narrowing to int32 below stays in range.
    const auto n = number->get<std::int64_t>();
    if (n < 1 || n > INT32_MAX) return {};
    const auto tag = etag->get<std::string>();
    // Rebuilds the same shape send_parts creates for a new part: the content length text "0" and
    // one tag in both tag fields.
    parts.push_back({static_cast<std::int32_t>(n), "0", tag, tag, size->get<std::uint64_t>()});
  }
  return parts;
}

namespace {

// One attempt of one part: a fresh signed URL, then the PUT of the buffer in place.
std::expected<std::string, std::string> put_part(std::string_view upload_id, std::string_view key,
                                                 std::int32_t number, std::string_view bytes,
                                                 const MultipartSettings& settings) {
  auto url = multipart_sign_part(upload_id, key, number);
  if (!url) return std::unexpected(std::move(url.error()));
  // The timeout depends on the length of this part, so a short last part may get a different one
  // from the rest.
  const auto timeout = settings.part_timeout(bytes.size());
  const auto timeout_secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  telemetry::debug(
      kLogTarget,
      fmt::format("[HTTP] - timeout dinâmico calculado para parte {}: {}s", number, timeout_secs),
      {{"part", number},
       {"part_size_mb", size_mb(bytes.size())},
       {"timeout_secs", static_cast<std::int64_t>(timeout_secs)}});
  // The body borrows the caller's buffer without copying it, so the buffer must stay alive and
  // unchanged until send returns.
  Request put{Method::Put,
              std::move(*url),
              {{"Content-Type", "application/octet-stream"}},
              BorrowedBody{bytes},
              timeout};
  auto sent = get_upload_client().send(put);
  if (!sent) {
    const std::string& e = sent.error().text;
    // Timeouts are recognised by their text alone. The original message is kept inside the new one
    // so that later text checks still see it.
    if (contains(e, "timeout") || contains(e, "timed out")) {
      return std::unexpected(fmt::format(
          "PUT S3 part error (timeout após {}s): {}. A parte pode ser muito grande ou a conexão "
          "está lenta. Tentando novamente com nova URL.",
          timeout_secs, e));
    }
    return std::unexpected("PUT S3 part error: " + e);
  }
  if (!is_success(sent->status)) {
    // An unreadable body is treated as empty, so the failure is then reported by its status.
    const std::string body = sent->body_error ? std::string() : shared::lossy_utf8(sent->body);
    if (contains(body, "RequestTimeout") || contains(body, "timeout")) {
      return std::unexpected(telemetry::redact_secrets(fmt::format(
          "HTTP {} - S3 RequestTimeout: O servidor S3 fechou a conexão por inatividade. A parte "
          "pode ser muito grande ou a conexão está lenta. Tentando novamente com nova URL. "
          "Detalhes: {}",
          status_line(sent->status), body)));
    }
    return std::unexpected(status_error_text(sent->status, body));
  }
  // The tag is needed to complete the upload, so a successful PUT without a readable ETag counts
  // as a failed attempt of this part.
  auto etag = printable_header(*sent, "ETag");
  if (!etag) return std::unexpected("ETag missing");
  return std::move(*etag);
}

// Reads until the buffer is full or the file ends; the bytes read.
std::expected<std::size_t, std::string> fill(const platform::FileSystem& fs, int fd, char* out,
                                             std::size_t want) {
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated from where it stopped. Zero
  // bytes means end of file and leaves got below want, which the caller must check.
  while (got < want) {
    const auto n = fs.read(fd, out + got, want - got);
    if (!n) return std::unexpected(shared::os_error_text(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace

namespace {

// The stored parts an attempt can go on from: 1, 2, ... in order, each of its planned length
// with an ETag (of a number kept twice, the later one). From the first that is not, the parts are
// sent again.
std::vector<CompletedPart> usable_prefix(const std::vector<CompletedPart>& stored,
                                         const PartPlan& plan, std::uint64_t size) {
  // Holds pointers into stored, which must outlive the map. Later entries overwrite earlier ones
  // with the same number.
  std::map<std::int32_t, const CompletedPart*> latest;
  for (const auto& p : stored) latest[p.part_number] = &p;
  std::vector<CompletedPart> kept;
  for (std::int32_t n = 1; n <= plan.part_count; ++n) {
    const auto it = latest.find(n);
    if (it == latest.end() || it->second->e_tag.empty()) break;
    // With size 25 and parts of 10 the expected lengths are 10, 10 and 5. If parts 1 and 3 are
    // stored, only part 1 is kept, since the gap at 2 ends the prefix. A length from a different
    // plan ends it too.
    const std::uint64_t offset = plan.part_size * static_cast<std::uint64_t>(n - 1);
    if (it->second->size != std::min(size - offset, plan.part_size)) break;
    kept.push_back(*it->second);
  }
  return kept;
}

// Tells from the error text that storage no longer knows the upload. What follows depends on the
// caller: a new upload, or an unseen completion if every part was stored beforehand.
bool upload_gone(std::string_view error) { return contains(error, "NoSuchUpload"); }
// A complete refused for its parts (or with "success" false): completing them again cannot help.
bool parts_refused(std::string_view error) {
  return contains(error, "InvalidPart") || contains(error, "EntityTooSmall") ||
         contains(error, "API retornou success=false");
}
// Failures after which the upload's parts are of no use to a later attempt: final ones (a
// refused token only waits for the next sign-in), and a file that changed under the transfer.
bool gives_up(std::string_view error) {
  // This test comes first so that a 401 keeps the upload even if one of the tests below would also
  // match.
  if (shared::has_http_status(shared::to_lower_unicode(error), 401)) return false;
  return shared::is_non_retryable_error(error) || contains(error, shared::kFileChangedDuringSend) ||
         contains(error, shared::kFileChangedSinceIntake);
}

// What execute_multipart_upload does after a pass: return the result, return the error, or abort
// and send everything in a new upload.
enum class Next { done, fail, start_over };

// The outcome of one send_parts call. next starts as fail, so an early return only has to set the
// error. The id and key are filled in as soon as they are known, because the caller needs them to
// abort when next is start_over.
struct Pass {
  Next next = Next::fail;
  std::string error{};
  MultipartDone done{};
  std::string upload_id{};
  std::string key{};
};

// Chooses the log level from the error text, so failures classed as warnings do not appear as
// errors. It only logs; send_parts decides what happens to the upload.
void log_part_failure(std::int32_t number, const std::string& error, const std::string& name) {
  if (shared::is_warning_error(error)) {
    telemetry::warn(kLogTarget, fmt::format("[HTTP] - Falha definitiva na parte {} "
                                            "(transitória): {}",
                                            number, error));
  } else {
    telemetry::error(kLogTarget,
                     fmt::format("[HTTP] - Falha definitiva na parte {}: {}", number, error));
  }
  telemetry::trace(kLogTarget,
                   "[HTTP] - file descriptor será fechado (erro ao fazer upload da parte)",
                   {{"file_name", name}});
}

// Sorted by number, one entry per number, exactly 1..count with an ETag each; else the error.
std::optional<std::string> invalid_part_list(std::vector<CompletedPart>& completed,
                                             std::int32_t part_count) {
  // The sort is stable, so entries with equal numbers keep their order and the earlier one
  // survives the removal below. The caller's vector itself is changed, and that cleaned list is
  // what goes to complete.
  std::stable_sort(
      completed.begin(), completed.end(),
      [](const CompletedPart& a, const CompletedPart& b) { return a.part_number < b.part_number; });
  std::set<std::int32_t> seen;
  std::erase_if(completed,
                [&](const CompletedPart& p) { return !seen.insert(p.part_number).second; });
  const auto entries = static_cast<std::int64_t>(completed.size());
  if (entries != part_count) {
    telemetry::warn(kLogTarget,
                    fmt::format("[HTTP] - número de partes após remoção de duplicatas: {} "
                                "(esperado {})",
                                entries, part_count));
    if (!completed.empty()) {
      telemetry::warn(kLogTarget,
                      fmt::format("[HTTP] - PartNumbers encontrados: {} até {}",
                                  completed.front().part_number, completed.back().part_number));
    }
    return fmt::format(
        "Número incorreto de partes: esperado {}, encontrado {} após remoção de duplicatas",
        part_count, entries);
  }
  // The count alone is not enough: parts 1, 2 and 4 are three entries for a plan of three, and
  // fail here at index 2, where 3 is expected.
  for (std::size_t i = 0; i < completed.size(); ++i) {
    if (completed[i].part_number != static_cast<std::int32_t>(i + 1)) {
      return fmt::format("Parte incorreta na posição {}: esperado PartNumber {}, encontrado {}", i,
                         i + 1, completed[i].part_number);
    }
    if (completed[i].e_tag.empty()) {
      return fmt::format("ETag vazio para parte {}", completed[i].part_number);
    }
  }
  return std::nullopt;
}

// One upload: the one given, from its first part not stored, or a new one; then its complete.
Pass send_parts(QueueProgressReporter& reporter, const MultipartFile& f,
                const MultipartSettings& settings, std::uint64_t size, const PartPlan& plan,
                const StoredMultipart* resume) {
  Pass pass;
  std::vector<CompletedPart> completed;
  if (resume != nullptr) {
    pass.upload_id = resume->upload_id;
    pass.key = resume->key;
    // Only the usable prefix is carried over; stored parts after a gap are uploaded again under
    // the same upload id.
    completed = usable_prefix(resume->parts, plan, size);
    telemetry::info(kLogTarget, "[HTTP] - retomando multipart upload de tentativa anterior",
                    {{"upload_id", pass.upload_id},
                     {"key", pass.key},
                     {"parts_stored", static_cast<std::int64_t>(completed.size())},
                     {"num_parts", plan.part_count}});
  } else {
    auto created = multipart_init(f.target_id, f.target_type, f.original_name, f.content_type);
    if (!created) {
      pass.error = std::move(created.error());
      return pass;
    }
    pass.upload_id = created->upload_id;
    pass.key = created->key;
  }
  // These refer to fields of pass, so pass must not be moved from or replaced while they are in
  // use.
  const std::string& upload_id = pass.upload_id;
  const std::string& key = pass.key;
  const auto fail = [&](std::string error, bool give_up) {
    // The abort result is dropped so that the caller still gets the error that caused the failure.
    if (give_up) (void)multipart_abort(upload_id, key);
    pass.next = Next::fail;
    pass.error = std::move(error);
    return pass;
  };
  // Unless it gives the upload up, a failure keeps it and its parts for the next attempt.
  const auto fail_kept = [&](std::string error) {
    const bool give_up = gives_up(error);
    return fail(std::move(error), give_up);
  };
  // Does not abort by itself: execute_multipart_upload does so with the id and key left in pass.
  const auto start_over = [&](std::string error) {
    pass.next = Next::start_over;
    pass.error = std::move(error);
    return pass;
  };
  // Runs before any part is sent, so the new id can be kept for a later resume. If keeping it
  // fails, the upload is aborted at once. A resumed upload skips this.
  if (resume == nullptr && settings.on_created) {
    if (auto kept = settings.on_created(key, upload_id); !kept) {
      return fail(std::move(kept.error()), true);
    }
  }

  telemetry::trace(kLogTarget, "[HTTP] - abrindo file descriptor para multipart upload",
                   {{"file_name", f.storage_name}});
  const platform::FileSystem& fs = *settings.open.fs;
  // Declared before the file, so it is destroyed after it: the permit is released only once the
  // file object is gone. Both last until this function returns, through the complete call as well.
  auto permit = platform::acquire_file_handle_permit();
  auto file = platform::open_file_with_lock_retry(f.file_path, "multipart upload", settings.open);
  if (!file) return fail_kept(std::move(file.error()));
  telemetry::info(
      kLogTarget,
      fmt::format("[HTTP] - multipart: {} partes de {:.2f} MB cada (arquivo: {:.2f} MB)",
                  plan.part_count, size_mb(plan.part_size), size_mb(size)),
      {{"file_size_mb", size_mb(size)},
       {"chunk_size_mb", size_mb(plan.part_size)},
       {"num_parts", plan.part_count}});

  std::uint64_t sent = 0;
  // The kept parts are contiguous from part 1 and of planned length, so their sum is also the file
  // offset of the next part. With size 25 and parts of 10, two kept parts give offset 20, and part
  // 3 reads the last 5 bytes.
  for (const auto& p : completed) sent += p.size;
  pass.done.resumed_bytes = sent;
  if (sent > 0) {
    if (auto moved = fs.seek(file->fd(), sent); !moved) {
      return fail_kept("Erro ao ler arquivo durante multipart upload: " +
                       shared::os_error_text(moved.error()));
    }
  }
  // Taken before the loop changes sent. It separates an upload that an earlier attempt may already
  // have completed from one that was still missing parts when this attempt began.
  const bool all_stored_before = sent >= size;
  // One buffer serves every part and every attempt of it.
  std::string buffer(static_cast<std::size_t>(std::min(size, plan.part_size)), '\0');
  auto number = static_cast<std::int32_t>(completed.size()) + 1;
  while (sent < size) {
    const auto want = static_cast<std::size_t>(std::min(size - sent, plan.part_size));
    auto got = fill(fs, file->fd(), buffer.data(), want);
    if (!got) return fail_kept("Erro ao ler arquivo durante multipart upload: " + got.error());
    // fill stops short only at end of file, so the file is smaller than the size the plan was
    // built on. The message prefix makes gives_up true, and the upload is aborted instead of kept.
    if (*got < want) {
      // A part shorter than planned would complete an object the intake never measured.
      return fail_kept(fmt::format("{}terminou em {} bytes, {} registrados",
                                   shared::kFileChangedDuringSend, sent + *got, size));
    }
    const std::string_view part(buffer.data(), *got);
    const auto start = std::chrono::steady_clock::now();
    // Retries resend the same buffer without reading the file again, while put_part asks for a new
    // signed URL each time.
    auto etag = retry_with_backoff([&] { return put_part(upload_id, key, number, part, settings); },
                                   3, fmt::format("upload_part_{}", number));
    if (!etag) {
      log_part_failure(number, etag.error(), f.storage_name);
      // A part was still missing: no complete can have assembled it.
      if (upload_gone(etag.error())) return start_over(std::move(etag.error()));
      return fail_kept(std::move(etag.error()));
    }
    // The time covers every attempt of this part and the waits between them, so the logged speed
    // can be well below that of the transfer itself.
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mb = size_mb(part.size());
    const double speed = secs > 0 ? mb / secs : 0.0;
    telemetry::info(kLogTarget,
                    fmt::format("[HTTP] - parte {} enviada ({:.2f} MB em {:.2f}s - {:.2f} MB/s)",
                                number, mb, secs, speed),
                    {{"part", number},
                     {"size_mb", two(mb)},
                     {"duration_s", two(secs)},
                     {"speed_mbps", two(speed)}});
    const CompletedPart stored{number, "0", *etag, *etag, part.size()};
    completed.push_back(stored);
    sent += part.size();
    // Capped at 99 because the object does not exist until complete succeeds: with all 25 of 25
    // bytes sent this gives 99, and 100 is reported at the end.
    const auto percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(sent * 100 / size, 99));
    ++number;
    // A part read while the file changed is never kept.
    if (settings.after_part) {
      if (auto checked = settings.after_part(sent); !checked) {
        return fail_kept(std::move(checked.error()));
      }
    }
    // The callback gets the percent along with the part, so the reporter is used only when there
    // is no callback. An error keeps the upload for a later attempt; a false answer means it was
    // abandoned, and it is aborted.
    if (settings.record_part) {
      auto kept = settings.record_part(upload_id, stored, percent);
      if (!kept) return fail_kept(std::move(kept.error()));
      if (!*kept) return fail(std::string(kAbandonedText), true);
    } else {
      reporter.report(percent);
    }
  }
  if (sent >= size) {
    telemetry::debug(kLogTarget,
                     fmt::format("[HTTP] - todos os bytes foram lidos ({} >= {})", sent, size));
  } else {
    telemetry::warn(kLogTarget,
                    fmt::format("[HTTP] - AVISO: arquivo não foi lido completamente! {} bytes "
                                "lidos de {} bytes totais (faltam {} bytes)",
                                sent, size, size - sent));
  }
  telemetry::trace(kLogTarget, "[HTTP] - file descriptor será fechado (todas as partes lidas)",
                   {{"file_name", f.storage_name}});
  // A list that does not match the plan cannot be completed, so the upload is aborted rather than
  // kept for a resume.
  if (auto invalid = invalid_part_list(completed, plan.part_count)) {
    return fail(std::move(*invalid), true);
  }

  auto done = multipart_complete(completed, upload_id, key);
  pass.done.key = key;
  // False is an unknown outcome, not a failure: the pass ends as done with unseen set, and without
  // on_completed or the 100 percent report.
  if (done && !*done) {
    pass.done.unseen = true;
    pass.next = Next::done;
    return pass;
  }
  if (!done) {
    const std::string& e = done.error();
    // Must be tested before the general upload_gone case below. Starting over here could send a
    // second copy of an object that an earlier attempt had already completed.
    if (upload_gone(e) && all_stored_before) {
      // Every part was stored before this attempt: an earlier complete may have assembled it.
      telemetry::warn(kLogTarget,
                      "[HTTP] - multipart retomado não existe mais: concluído ou descartado, o "
                      "registro decide",
                      {{"upload_id", upload_id}, {"key", key}});
      pass.done.unseen = true;
      pass.next = Next::done;
      return pass;
    }
    if (upload_gone(e) || parts_refused(e)) {
      telemetry::error(kLogTarget,
                       fmt::format("[HTTP] - erro ao finalizar multipart: {}. Abortando.", e));
      return start_over(e);
    }
    // An error that is not final leaves the parts in storage, so the next attempt can resume and
    // go straight to complete.
    const bool final = gives_up(e);
    if (final) {
      telemetry::error(kLogTarget,
                       fmt::format("[HTTP] - erro ao finalizar multipart: {}. Abortando.", e));
    } else {
      telemetry::warn(kLogTarget,
                      fmt::format("[HTTP] - erro ao finalizar multipart: {}. Partes mantidas "
                                  "para a próxima tentativa.",
                                  e));
    }
    return fail(e, final);
  }
  // The object is already assembled at this point, so a failure to record that is logged and the
  // upload still counts as done.
  if (settings.on_completed) {
    if (auto kept = settings.on_completed(); !kept) {
      telemetry::warn(kLogTarget, "[HTTP] - erro ao guardar multipart concluído",
                      {{"upload_id", upload_id}, {"key", key}, {"error", kept.error()}});
    }
  }
  reporter.report(100);
  telemetry::info(kLogTarget, "[HTTP] - multipart upload concluído: " + f.storage_name);
  pass.next = Next::done;
  return pass;
}

}  // namespace

// Runs the whole upload and returns its key, or the text of the error that ended it. At most one
// restart is made, and a restart ignores the stored parts.
std::expected<MultipartDone, std::string> execute_multipart_upload(
    QueueProgressReporter reporter, const MultipartFile& f, const MultipartSettings& settings) {
  // Held in a local until return, so whatever file_access hands out covers the checks below and
  // both passes.
  const auto access = settings.file_access ? settings.file_access(f.file_path) : nullptr;
  const platform::FileSystem& fs = *settings.open.fs;
  if (!platform::exists(fs, f.file_path)) {
    return std::unexpected("Arquivo não encontrado: " + f.file_path);
  }
  const auto st = fs.stat(f.file_path);
  if (!st) return std::unexpected("Erro ao ler metadados: " + shared::os_error_text(st.error()));
  // A size supplied by the caller wins over the current one on disk. The plan, the resume offsets
  // and the short-read check all rest on this one value, so it must be the size the stored parts
  // were made with.
  const auto size = f.size.value_or(static_cast<std::uint64_t>(st->st_size));
  telemetry::info(kLogTarget, fmt::format("[HTTP] - iniciando multipart upload: {} (original: {}) "
                                          "({} bytes)",
                                          f.storage_name, f.original_name, size));
  const PartPlan plan = plan_parts(size, settings.limits);
  const StoredMultipart* resume = f.resume ? &*f.resume : nullptr;
  Pass pass = send_parts(reporter, f, settings, size, plan, resume);
  if (pass.next == Next::start_over) {
    // Its parts are of no use now: the file goes again, whole, in a new upload.
    telemetry::warn(kLogTarget,
                    "[HTTP] - multipart upload perdido ou partes recusadas: enviando de novo "
                    "desde a primeira parte",
                    {{"upload_id", pass.upload_id},
                     {"key", pass.key},
                     telemetry::error_field("error", pass.error)});
    (void)multipart_abort(pass.upload_id, pass.key);
    // Passing no resume makes send_parts create a new upload, so on_created runs again and the
    // caller must replace the id and key it kept.
    pass = send_parts(reporter, f, settings, size, plan, nullptr);
    if (pass.next == Next::start_over) {
      (void)multipart_abort(pass.upload_id, pass.key);
      // A second start_over becomes a plain failure, which rules out an endless cycle of new
      // uploads.
      pass.next = Next::fail;
    }
  }
  if (pass.next != Next::done) return std::unexpected(std::move(pass.error));
  return std::move(pass.done);
}

}  // namespace tovrel::http::upload
