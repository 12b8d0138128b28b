/*
 * Creates a remote folder through a POST that is repeated only after the service has been asked
 * whether an earlier attempt took effect. The caller's target, path and media kind select a
 * creation lock, held from the first lookup until the function returns. Each failed POST reports
 * through a shared doubt value whether it may still have created the folder. While doubt stands,
 * the next attempt reads the tree before posting, so one lost reply does not turn into two folders
 * of the same name.
 */
#include "http/folders/create.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "http/folders/dto.hpp"
#include "http/folders/helpers.hpp"
#include "http/folders/hierarchy.hpp"
#include "http/folders/read.hpp"
#include "http/retry.hpp"
#include "modules/auth/token.hpp"
#include "shared/error_helpers.hpp"
#include "shared/json.hpp"
#include "telemetry/log.hpp"
#include "telemetry/log_redact.hpp"

namespace tovrel::http::folders {
namespace {

constexpr std::string_view kTarget = "app::http::folders::create";

}  // namespace

std::expected<std::int64_t, std::string> create_folder_request(std::string_view endpoint,
                                                               std::string_view folder_name,
                                                               CreationDoubt& doubt) {
  // The token is asked for on each attempt, so a retry does not reuse the one from the failed
  // POST. Leaving here keeps any doubt raised by an earlier attempt.
  auto token = modules::auth::get_token();
  if (!token) return std::unexpected(token.error());
  const nlohmann::ordered_json body = {{"nome", folder_name}};
  Request request = api_request(Method::Post, endpoint, *token, shared::dump_json(body));
  // Repeats belong to the retry in create_single_folder_for_media, which can look for the folder
  // first.
  request.single_send = true;

  auto sent = get_api_client().send(request);
  if (!sent) {
    // A request that never reached the service has no creation running there.
    const int code = sent.error().code;
    // These three codes mean no connection was made, so nothing can still be running. A time-out
    // is not among them and yields no_reply.
    const bool sent_out = code != CURLE_COULDNT_CONNECT && code != CURLE_COULDNT_RESOLVE_HOST &&
                          code != CURLE_COULDNT_RESOLVE_PROXY;
    doubt = sent_out ? CreationDoubt::no_reply : CreationDoubt::settled;
    telemetry::warn(kTarget, "[FoldersAPI] Erro ao enviar requisição POST (vai retentar)",
                    {{"url", request.url}, telemetry::error_field("error", sent.error().text)});
    return std::unexpected(send_error_text(Method::Post, request.url, sent.error().text));
  }
  const std::string text = body_text(*sent);
  // Doubt is not lowered to none again: a complete 4xx leaves it as it was, and a 2xx with a cut
  // body raises it before parsing is tried.
  if (sent->body_error || sent->status >= 500) doubt = CreationDoubt::settled;
  if (is_success(sent->status)) {
    auto created = parse_created_folder_response(text);
    if (!created) {
      // A 2xx whose body cannot be read has probably created the folder, so the retry must look
      // for it rather than post again.
      doubt = CreationDoubt::settled;
      return std::unexpected(std::move(created.error()));
    }
    return created->id;
  }
  if (sent->status == 404) {
    if (shared::is_target_not_found_response(text)) {
      return std::unexpected(std::string(kTargetNotFound));
    }
    return std::unexpected(telemetry::redact_secrets("HTTP 404 (Unverified): " + text));
  }
  return std::unexpected(status_error_text(sent->status, text));
}

std::expected<std::int64_t, std::string> create_single_folder_for_media(
    std::optional<std::int64_t> parent_id, std::string_view target_id, std::string_view target_type,
    std::string_view media_type, std::string_view folder_name,
    const std::optional<std::string>& parent_path, const CachedFolderId& cached) {
  // Parent "A/B" and name "C" give "A/B/C"; without a parent it is just "C".
  const std::string full_path = parent_path && !parent_path->empty()
                                    ? *parent_path + "/" + std::string(folder_name)
                                    : std::string(folder_name);
  // The guard must stay a named local: it covers the check, all attempts and the waits between
  // reads.
  const auto guard = folder_creation_guard(target_id, full_path, media_type);

  // Another holder may have created the folder while this call waited for the lock. A failed
  // lookup counts as absent here, since nothing has been posted yet.
  if (const auto existing = check_folder_exists_in_api(target_id, target_type, folder_name,
                                                       parent_path, media_type, cached)) {
    telemetry::info(kTarget,
                    "[FoldersAPI] Pasta já existe na API (verificado após lock), retornando ID "
                    "existente",
                    {{"folder_name", folder_name},
                     {"parent_id", parent_id ? std::to_string(*parent_id) : std::string("None")},
                     {"parent_path", parent_path.value_or("None")},
                     {"media_type", media_type},
                     {"existing_id", *existing},
                     {"full_path", full_path}});
    return *existing;
  }

  auto endpoint = build_endpoint(target_id, target_type, media_type);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  if (parent_id) *endpoint += "/" + std::to_string(*parent_id);
  // Declared outside the lambda so that what one attempt learned reaches the next.
  CreationDoubt doubt = CreationDoubt::none;
  return retry_with_backoff(
      [&]() -> std::expected<std::int64_t, std::string> {
        if (doubt != CreationDoubt::none) {
          // The lost reply may have created it: read the tree again before another POST.
          auto found = lookup_folder_in_api(target_id, target_type, folder_name, parent_path,
                                            media_type, cached);
          // Without any reply the first creation may still be running: its folder is waited for.
          const RetryDeps deps = current_retry_deps();
          // With 8 reads, each after a 5000 ms sleep, the waits add up to 40 s on top of the first
          // lookup. A settled doubt skips the loop, and a found folder, a failed lookup or a
          // refused sleep ends it.
          for (int read = 0; doubt == CreationDoubt::no_reply && found && !*found &&
                             read < kHungCreationReads && deps.sleep({}, kHungCreationWait);
               ++read) {
            found = lookup_folder_in_api(target_id, target_type, folder_name, parent_path,
                                         media_type, cached);
          }
          // Unlike the check before the first POST, a failed lookup is an error here: taking it as
          // absent could create the folder twice.
          if (!found) return std::unexpected(std::move(found.error()));
          if (*found) {
            telemetry::info(
                kTarget,
                "[FoldersAPI] Pasta criada por tentativa sem resposta, usando ID "
                "existente",
                {{"folder_name", folder_name}, {"existing_id", **found}, {"full_path", full_path}});
            return **found;
          }
        }
        return create_folder_request(*endpoint, folder_name, doubt);
      },
      3, "create_folder");
}

}  // namespace tovrel::http::folders
