/*
 * Opens an upload collection for a target and returns the id the service gives it. init_collection
 * runs init_attempt through the retry loop; an attempt gets a token, posts a one-field form and
 * sorts the reply into an id or an error text. An HTTP success is not enough, as the reply's own
 * status field must also report one. A single stop token covers both the request and the waits
 * between attempts.
 */
#include "http/upload/collection.hpp"

#include "http/retry.hpp"
#include "modules/auth/token.hpp"
#include "shared/error_helpers.hpp"
#include "shared/json.hpp"
#include "telemetry/log.hpp"

namespace tovrel::http::upload {
namespace {

constexpr std::string_view kTarget = "app::http::upload::collection";
constexpr std::string_view kPath = "up/init";

// Makes one attempt. Every outcome other than an id is returned as text, which after_failure tests
// to choose between another attempt and giving up.
std::expected<std::string, std::string> init_attempt(std::string_view target_id,
                                                     std::string_view target_type,
                                                     const std::stop_token& stop) {
  // Read anew in each attempt, so a retry uses whatever get_token answers by then.
  auto token = modules::auth::get_token();
  if (!token) return std::unexpected(token.error());

  Request request = api_request(Method::Post, kPath, *token);
  FormBody form;
  append_target_to_form(form, target_id, target_type);
  request.body = std::move(form);

  auto sent = get_api_client().send(request, stop);
  if (!sent) {
    telemetry::warn(kTarget, "[HTTP] - erro ao enviar requisição de init collection (vai retentar)",
                    {{"target_id", target_id},
                     {"target_type", target_type},
                     {"url", request.url},
                     telemetry::error_field("error", sent.error().text)});
    return std::unexpected("POST /up/init: " + sent.error().text);
  }
  const Response& response = *sent;

  if (is_success(response.status)) {
    if (response.body_error) {
      return std::unexpected("Erro ao ler resposta: " + *response.body_error);
    }
    auto reply = InitResponse::parse(response.body);
    if (!reply) return std::unexpected(json_parse_error_text(reply.error(), body_text(response)));
    // The match is exact: "OK" in capitals falls to the error branch below.
    if (reply->status == "success" || reply->status == "ok") {
      telemetry::info(kTarget, "[HTTP] - collection iniciada com sucesso",
                      {{"target_id", target_id},
                       {"target_type", target_type},
                       {"collection_id", reply->collection_id}});
      return std::move(reply->collection_id);
    }
    telemetry::warn(kTarget, "[HTTP] - init collection retornou erro (vai avaliar retry)",
                    {{"target_id", target_id},
                     {"target_type", target_type},
                     {"status", reply->status},
                     {"message", reply->message.value_or("")}});
    // A message that was sent becomes the error even when it is empty; the fixed text stands in
    // only when there is none.
    return std::unexpected(reply->message.value_or("Erro ao iniciar upload"));
  }

  const std::string body = body_text(response);
  if (response.status == 404) {
    // A 404 alone does not prove that the target is gone, so the body must confirm it. Then the
    // bare kTargetNotFound is returned, without status or body; any other 404 falls through to the
    // general status error.
    if (shared::is_target_not_found_response(body)) {
      telemetry::info(kTarget, "[HTTP] Target não encontrado (404 validado) ao iniciar collection",
                      {{"target_id", target_id}, {"url", request.url}, {"response", body}});
      return std::unexpected(std::string(kTargetNotFound));
    }
    telemetry::info(kTarget, "[HTTP] 404 sem confirmação de 'não encontrado': " + body);
  }
  telemetry::warn(kTarget,
                  "[HTTP] - falha ao iniciar collection (vai avaliar retry): HTTP " +
                      std::to_string(response.status) + " | " + body,
                  {{"target_id", target_id},
                   {"target_type", target_type},
                   {"status", status_line(response.status)},
                   {"status_code", static_cast<std::int64_t>(response.status)},
                   {"error_body", body},
                   {"url", request.url},
                   {"retry_after", printable_header(response, "Retry-After").value_or("")},
                   {"request_id", printable_header(response, "X-Request-ID").value_or("")}});
  return std::unexpected(status_error_text(response.status, body));
}

}  // namespace

// Reads the fields in turn, and the first failure ends the parse with its own message. status and
// collection_id are required while message may be missing, so the record is built only once all
// three reads have succeeded.
std::expected<InitResponse, std::string> InitResponse::parse(std::string_view body) {
  auto json = shared::parse_strict(body);
  if (!json) return std::unexpected(json.error());
  auto object = shared::ObjectReader::from(*json, "struct InitResponse");
  if (!object) return std::unexpected(object.error());
  auto status = object->required<std::string>("status");
  if (!status) return std::unexpected(status.error());
  auto collection_id = object->required<std::string>("collection_id");
  if (!collection_id) return std::unexpected(collection_id.error());
  auto message = object->optional<std::string>("message");
  if (!message) return std::unexpected(message.error());
  return InitResponse{std::move(*status), std::move(*collection_id), std::move(*message)};
}

void append_target_to_form(FormBody& form, std::string_view target_id,
                           std::string_view target_type) {
  // Only the exact text "evento" picks that field name: target "42" is sent as evento=42 for it
  // and as album=42 for any other type, an empty one included.
  form.fields.emplace_back(target_type == "evento" ? "evento" : "album", std::string(target_id));
}

std::expected<std::string, std::string> init_collection(std::string_view target_id,
                                                        std::string_view target_type,
                                                        std::stop_token stop) {
  telemetry::info(kTarget, "[HTTP] - iniciando collection para reconhecimento facial",
                  {{"target_id", target_id}, {"target_type", target_type}});
  // Allows up to four attempts. The loop looks at stop only after a failure, so a stop requested
  // beforehand still lets the first attempt begin, and it is then up to send, which gets the same
  // token. A stop during a wait returns the last error without the "Failed after" wrapping.
  return retry_with_backoff([&] { return init_attempt(target_id, target_type, stop); }, 3,
                            "init_collection", stop);
}

}  // namespace tovrel::http::upload
