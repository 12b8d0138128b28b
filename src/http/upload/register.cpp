/*
 * Tells the web service about an uploaded file, a photo as a form and a video as JSON. Each public
 * function wraps one attempt in a lambda and hands it to the retry helper. An attempt first asks
 * whether an earlier unanswered POST was applied, then takes a token, sends through the common
 * send_registration and parses the 2xx body. Attempts share in.recheck: a send with an unclear
 * outcome sets its flags, and the next attempt reads them before it sends. That check has to come
 * first, since a second POST could repeat a registration already applied.
 */
#include "http/upload/register.hpp"

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/retry.hpp"
#include "http/upload/collection.hpp"
#include "http/upload/dto_helpers.hpp"
#include "modules/auth/token.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"
#include "telemetry/log_redact.hpp"

namespace tovrel::http::upload {

namespace {

constexpr std::string_view kLogTarget = "app::http::upload::register";
constexpr std::string_view kPhotoPath = "up/salvar-foto";
constexpr std::string_view kVideoPath = "uploads/salvar-video";
// Matched against the start of the client's error text. If that text changed its prefix, a
// time-out would no longer set timed_out and would be retried like other failures.
constexpr std::string_view kTimedOutCategory = "timed out: ";

// What differs between photo and video inside send_registration: log field names, log texts and
// the wording of the error. The request itself is built by the caller.
struct Kind {
  bool video;
  std::string_view name_field;  // what the logs call storage_name
  std::string_view send_prefix;
  std::string_view not_found_log;
  std::string_view failed_log;
};

constexpr Kind kPhoto{false, "storage_name", "POST salvar-foto",
                      "[HTTP] Target não encontrado (404 validado) ao registrar foto - retornando "
                      "TargetNotFound",
                      "[HTTP] - falha ao registrar foto (vai avaliar retry)"};
constexpr Kind kVideo{true, "hashed_name", "POST salvar-video",
                      "[HTTP] Target não encontrado (404 validado) ao registrar vídeo - retornando "
                      "TargetNotFound",
                      "[HTTP] - falha ao registrar vídeo (vai avaliar retry)"};

std::optional<std::string> folder_text(const std::optional<std::int64_t>& id) {
  if (!id) return std::nullopt;
  return std::to_string(*id);
}

// Folder 12 gives "Some(12)" and an absent folder "None", so that logs and error texts tell the
// root from a folder whose id is 0.
std::string folder_option(const std::optional<std::int64_t>& id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

// Nothing here sets the flag back to false: after one unclear send, every later attempt with the
// same recheck looks before it sends. A null recheck means the caller does not track this.
void mark_unanswered(const RegistrationInput& in) {
  if (in.recheck != nullptr) in.recheck->unanswered = true;
}

// The stop condition of both retry loops. Without a recheck it is false, so a time-out is then
// retried like another failure.
bool timed_out(const RegistrationInput& in) {
  return in.recheck != nullptr && in.recheck->timed_out;
}

// After a POST that may have been applied unanswered: the remote id when it was (nothing is
// sent again), none to send.
std::expected<std::optional<std::int64_t>, std::string> applied_before(
    const RegistrationInput& in) {
  // The lookup is skipped until some POST went unanswered, so a normal first attempt pays nothing
  // for it.
  if (in.recheck == nullptr || !in.recheck->unanswered || !in.recheck->applied) {
    return std::optional<std::int64_t>{};
  }
  // An error here fails the attempt before anything is sent. The unanswered flag stays set, so the
  // next attempt asks again.
  return in.recheck->applied();
}

// Sends one attempt and turns every failure but a readable 2xx into its error text; a 2xx
// answers its body as text.
std::expected<std::string, std::string> send_registration(const Kind& kind,
                                                          const RegistrationInput& in,
                                                          const Request& request) {
  auto sent = get_api_client().send(request);
  if (!sent) {
    // No reply does not prove that the request never arrived, so the outcome counts as unknown.
    mark_unanswered(in);
    const std::string& cause = sent.error().text;
    // The bare cause is tested, because the text returned below has send_prefix in front: "timed
    // out: x" goes out as "POST salvar-foto: timed out: x".
    if (in.recheck != nullptr && cause.starts_with(kTimedOutCategory)) in.recheck->timed_out = true;
    telemetry::warn(kLogTarget,
                    kind.video ? "[HTTP] - erro ao enviar requisição de registro de vídeo (vai "
                                 "retentar)"
                               : "[HTTP] - erro ao enviar requisição de registro de foto (vai "
                                 "retentar)",
                    {{"target_id", in.target_id},
                     {"target_type", in.target_type},
                     {std::string(kind.name_field), in.storage_name},
                     {"original_name", in.original_name},
                     {"url", request.url},
                     telemetry::error_field("error", cause)});
    return std::unexpected(fmt::format("{}: {}", kind.send_prefix, cause));
  }
  const Response& reply = *sent;
  const ReplyHeaders kept = ReplyHeaders::of(reply);
  // Looked at before the status: a reply cut midway may carry a 2xx, but its body cannot confirm
  // the registration.
  if (auto broken = body_read_error(reply)) {
    mark_unanswered(in);
    return std::unexpected(std::move(*broken));
  }
  std::string text = shared::lossy_utf8(reply.body);
  // Only the status is judged here. The caller decides whether the body is readable and reports
  // success.
  if (is_success(reply.status)) return text;
  // A 5xx may come after the service applied the POST. A 4xx is taken as an answer and leaves the
  // flag as it was.
  if (reply.status >= 500) mark_unanswered(in);
  if (reply.status == 404) {
    // A 404 means a missing target only when its body says so, and then the fixed text is returned
    // without details. Any other 404 goes on to the general failure below.
    if (shared::is_target_not_found_response(text)) {
      telemetry::info(kLogTarget, kind.not_found_log,
                      {{"target_id", in.target_id},
                       {"target_type", in.target_type},
                       {"url", request.url},
                       {"response", text}});
      return std::unexpected(std::string(kTargetNotFound));
    }
    telemetry::info(kLogTarget, "[HTTP] 404 sem confirmação de 'não encontrado': " + text);
  }
  telemetry::warn(kLogTarget, kind.failed_log,
                  {{"target_id", in.target_id},
                   {"target_type", in.target_type},
                   {std::string(kind.name_field), in.storage_name},
                   {"original_name", in.original_name},
                   {"folder_id", folder_option(in.folder_id)},
                   {"status", status_line(reply.status)},
                   {"status_code", static_cast<std::int64_t>(reply.status)},
                   {"error_body", text},
                   {"url", request.url},
                   {"retry_after", shared::debug_option(kept.retry_after)},
                   {"request_id", shared::debug_option(kept.request_id)}});
  // The photo line names the storage name at position 4, the video line the target kind.
  return std::unexpected(telemetry::redact_secrets(fmt::format(
      "HTTP {} | target_id={} {}={} {}={} folder_id={} request_id={} url={} | {}",
      status_line(reply.status), in.target_id, kind.video ? "target_type" : "storage_name",
      kind.video ? in.target_type : in.storage_name, kind.video ? "file_name" : "original_name",
      in.original_name, folder_option(in.folder_id), optional_form(kept.request_id), request.url,
      text)));
}

}  // namespace

// Success is an empty optional, so a caller must test the expected and not the optional.
// register_direct runs this inside a retry loop of its own with the same recheck, so an unclear
// send in one call is still known in the next.
std::expected<std::optional<std::int64_t>, std::string> register_photo(
    const RegistrationInput& in) {
  const std::string url = api_address(kPhotoPath);
  telemetry::debug(kLogTarget, "[HTTP] - iniciando registro de foto",
                   {{"target_id", in.target_id},
                    {"target_type", in.target_type},
                    {"storage_name", in.storage_name},
                    {"original_name", in.original_name},
                    {"folder_id", folder_option(in.folder_id)},
                    {"substituir", in.substituir},
                    {"url", url}});
  auto attempt = [&]() -> std::expected<std::optional<std::int64_t>, std::string> {
    auto earlier = applied_before(in);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    // Tests presence, not value: find_registered answers 0 for a listed photo, and that counts as
    // registered. The id is dropped, as for a fresh success.
    if (*earlier) return std::optional<std::int64_t>{};
    auto token = modules::auth::get_token();
    if (!token) return std::unexpected(std::move(token.error()));
    // Built anew in each attempt because it is moved into the request.
    FormBody form;
    form.fields = {{"arquivo", in.storage_name},
                   {"originalName", in.original_name},
                   {"substituir", in.substituir ? "1" : "0"}};
    append_target_to_form(form, in.target_id, in.target_type);
    // "sub" is sent even without a folder, as an empty text, while collection_id is left out when
    // absent.
    form.fields.emplace_back("sub", folder_text(in.folder_id).value_or(""));
    if (in.collection_id) form.fields.emplace_back("collection_id", *in.collection_id);
    Request request{Method::Post,
                    url,
                    {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}},
                    std::move(form),
                    std::nullopt,
                    true};
    auto body = send_registration(kPhoto, in, request);
    if (!body) return std::unexpected(std::move(body.error()));
    auto parsed = shared::parse_record<RegisterPhotoResponse>(*body);
    if (!parsed) {
      // An unreadable 2xx probably followed an applied POST, so the next attempt checks before
      // sending.
      mark_unanswered(in);
      telemetry::warn(kLogTarget,
                      "[HTTP] - erro ao parsear resposta de register_photo (vai avaliar retry)",
                      {{"target_id", in.target_id},
                       {"target_type", in.target_type},
                       {"storage_name", in.storage_name},
                       {"original_name", in.original_name},
                       {"response_body", *body},
                       {"parse_error", parsed.error()}});
      return std::unexpected(json_parse_error_text(parsed.error(), *body));
    }
    // A readable refusal is a clear answer: the recheck is not marked, and a retry may send again
    // without a lookup.
    if (parsed->status != "success") {
      return std::unexpected("API retornou status=" + parsed->status);
    }
    telemetry::info(kLogTarget, "[HTTP] - foto registrada com sucesso",
                    {{"target_id", in.target_id},
                     {"target_type", in.target_type},
                     {"storage_name", in.storage_name},
                     {"original_name", in.original_name},
                     {"message", parsed->message}});
    return std::optional<std::int64_t>{};
  };
  // The condition reads the flag through in.recheck, so it sees a time-out set during the attempt
  // that just failed.
  return retry_with_backoff_unless(
      attempt, [&] { return timed_out(in); }, 3, "register_photo");
}

// Returns the id from the service's answer or, when an earlier POST proves applied, the one the
// lookup found.
std::expected<std::int64_t, std::string> register_video(const RegistrationInput& in) {
  const std::string url = api_address(kVideoPath);
  // Built once, outside the attempt, since nothing in it changes between tries; only the token is
  // taken again.
  nlohmann::json body = nlohmann::json::object();
  body[std::string(target_key(in.target_type))] = in.target_id;
  body["arquivo"] = in.storage_name;
  if (in.collection_id) body["collection_id"] = *in.collection_id;
  body["originalName"] = in.original_name;
  // Without a folder the member is left out, unlike the photo form, which sends it empty.
  if (in.folder_id) body["sub"] = *in.folder_id;
  body["substituir"] = in.substituir;
  telemetry::debug(kLogTarget, "[HTTP] - iniciando registro de vídeo",
                   {{"target_id", in.target_id},
                    {"target_type", in.target_type},
                    {"hashed_name", in.storage_name},
                    {"original_name", in.original_name},
                    {"folder_id", folder_option(in.folder_id)},
                    {"substituir", in.substituir},
                    {"url", url}});
  auto attempt = [&]() -> std::expected<std::int64_t, std::string> {
    auto earlier = applied_before(in);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    // The first star opens the expected, the second the optional: the id found becomes the result
    // and no POST follows.
    if (*earlier) return **earlier;
    auto token = modules::auth::get_token();
    if (!token) return std::unexpected(std::move(token.error()));
    Request request = upload_json_request(kVideoPath, *token, body);
    request.single_send = true;
    auto text = send_registration(kVideo, in, request);
    if (!text) return std::unexpected(std::move(text.error()));
    auto doc = shared::parse_strict(*text);
    // A JSON syntax error is carried into the same type as a wrong shape, so one branch below
    // handles both.
    auto parsed = doc ? ApiResponse<RegisterVideoData>::read(*doc, &RegisterVideoData::from_json)
                      : std::unexpected(doc.error());
    if (!parsed) {
      mark_unanswered(in);
      return std::unexpected(json_parse_error_text(parsed.error(), *text));
    }
    // Readable, so it is a refusal and not an unknown outcome; the recheck stays unmarked.
    if (!parsed->success) return std::unexpected("API retornou success=false ao salvar vídeo");
    telemetry::debug(kLogTarget, "Vídeo registrado com sucesso",
                     {{"target_id", in.target_id},
                      {"target_type", in.target_type},
                      {"hashed_name", in.storage_name},
                      {"original_name", in.original_name},
                      {"video_id", parsed->data.id}});
    return parsed->data.id;
  };
  return retry_with_backoff_unless(
      attempt, [&] { return timed_out(in); }, 3, "register_video");
}

}  // namespace tovrel::http::upload
