/*
 * Reads a target's folder trees and looks up a folder's id by name in them. A root lookup fetches
 * one tree with retries and scans its flat list. A subfolder lookup takes the parent's id from the
 * caller's cache and fetches the photo and video trees side by side, once each. Results keep three
 * cases apart: an id, an empty optional for absent, and an error for unknown.
 * check_folder_exists_in_api folds the last two together, while lookup_folder_in_api keeps them
 * for callers that must not mistake a failure for absence.
 */
#include "http/folders/read.hpp"

#include <array>
#include <memory>
#include <utility>

#include "http/client.hpp"
#include "http/folders/helpers.hpp"
#include "http/retry.hpp"
#include "modules/auth/token.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::http::folders {
namespace {

constexpr std::string_view kTarget = "app::http::folders::read";

using Lookup = std::expected<std::optional<std::int64_t>, std::string>;

Lookup lookup_failed(std::string_view error) { return std::unexpected(std::string(error)); }

Lookup find_folder_by_name_at_root(std::string_view target_id, std::string_view target_type,
                                   std::string_view folder_name, std::string_view media_type) {
  auto endpoint = build_endpoint(target_id, target_type, media_type);
  if (!endpoint) return lookup_failed(endpoint.error());
  auto folders = get_folders_recursive(*endpoint, "find_folder_by_name");
  if (!folders) return lookup_failed(folders.error());
  for (const auto& folder : *folders) {
    // Both an absent parent and parent 0 count as the root, so a folder of the same name deeper in
    // the tree is passed over.
    const bool at_root = !folder.parent_id || *folder.parent_id == 0;
    // The first match ends the search; if it carries no id, the result reads as absent.
    if (at_root && same_folder_name(folder.name, folder_name)) return folder.id;
  }
  return std::optional<std::int64_t>{};
}

std::optional<std::int64_t> match_under(const std::vector<FolderPath>& folders,
                                        std::string_view folder_name,
                                        std::optional<std::int64_t> parent_id) {
  // Needed because two empty optionals compare equal: without it, an unknown parent would match
  // folders that have no parent id.
  if (!parent_id) return std::nullopt;
  for (const auto& folder : folders) {
    if (folder.parent_id == parent_id && same_folder_name(folder.name, folder_name)) {
      return folder.id;
    }
  }
  return std::nullopt;
}

// Absence found here is only as good as the cache, since the parent is known by its cached id and
// not searched for in the tree.
Lookup find_folders_at_level(std::string_view target_id, std::string_view target_type,
                             std::string_view folder_name, const std::string& parent_path,
                             std::string_view media_type, const CachedFolderId& cached) {
  const std::optional<std::int64_t> photo_parent = cached(parent_path, "photo");
  const std::optional<std::int64_t> video_parent = cached(parent_path, "video");
  // Without a parent id in either tree nothing could match, so the answer is absent and no request
  // is sent.
  if (!photo_parent && !video_parent) {
    telemetry::debug(kTarget,
                     "[FoldersAPI] Nenhum parent_id encontrado no cache para verificar subpasta",
                     {{"folder_name", folder_name}, {"parent_path", parent_path}});
    return std::optional<std::int64_t>{};
  }

  auto photo_endpoint = build_endpoint(target_id, target_type, "fotos");
  if (!photo_endpoint) return lookup_failed(photo_endpoint.error());
  auto video_endpoint = build_endpoint(target_id, target_type, "videos");
  if (!video_endpoint) return lookup_failed(video_endpoint.error());
  auto token = modules::auth::get_token();
  if (!token) return lookup_failed(token.error());

  // Both trees at once: the video GET on a thread of its own, the photo GET here.
  const Request video_request = api_request(Method::Get, *video_endpoint, *token);
  auto [video_tx, video_rx] = runtime::oneshot<std::expected<Response, std::string>>();
  // The shared pointer keeps the lambda copyable while it owns the sender. The request is captured
  // by value, so the thread does not depend on this function's locals.
  auto video_sender = std::make_shared<decltype(video_tx)>(std::move(video_tx));
  runtime::spawn("folder-lookup",
                 [video_sender, video_request] { video_sender->send(send_api(video_request)); });
  // The photo GET runs inside this initialiser, after the video thread was started. The second
  // entry is a placeholder error that stands if the channel closes without a reply.
  std::array<std::expected<Response, std::string>, 2> replies = {
      send_api(api_request(Method::Get, *photo_endpoint, *token)),
      std::unexpected(std::string("GET ") + video_request.url + ": no reply")};
  if (auto video = video_rx.recv()) replies[1] = std::move(*video);

  // Each step looks at the photo reply before the video reply.
  constexpr std::array<std::string_view, 2> kWord = {"foto", "video"};
  // Both trees must answer, even though only one is searched in the end. Checks go stage by stage:
  // if the photo reply has status 500 and the video GET was never answered, the video's send error
  // is the one returned.
  for (const auto& reply : replies) {
    if (!reply) return lookup_failed(reply.error());
  }
  for (const auto& reply : replies) {
    if (!is_success(reply->status)) {
      return lookup_failed(status_error_text(reply->status, body_text(*reply)));
    }
  }
  // Body errors come after the status, so a refused request is reported by its status even when
  // its body was cut.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (replies[i]->body_error) {
      return lookup_failed("Erro ao ler resposta " + std::string(kWord[i]) + ": " +
                           *replies[i]->body_error);
    }
  }
  std::array<std::vector<FolderPath>, 2> lists;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto parsed = parse_folder_list_response(replies[i]->body);
    if (!parsed) {
      return lookup_failed("JSON parse error (" + std::string(kWord[i]) + "): " + parsed.error());
    }
    lists[i] = std::move(*parsed);
  }

  // Index 0 is the photo tree, and each list goes with the parent id cached for its own kind. An
  // unknown media word searches the photo tree.
  if (normalize_media_type(media_type) == "photo") {
    return match_under(lists[0], folder_name, photo_parent);
  }
  return match_under(lists[1], folder_name, video_parent);
}

}  // namespace

// One attempt without a retry; get_folders_recursive repeats it, and each attempt then asks for
// the token again.
std::expected<std::vector<FolderPath>, std::string> fetch_folder_list(std::string_view endpoint) {
  auto token = modules::auth::get_token();
  if (!token) return std::unexpected(token.error());
  const Request request = api_request(Method::Get, endpoint, *token);
  auto sent = send_api(request);
  if (!sent) return std::unexpected(std::move(sent.error()));

  if (is_success(sent->status)) {
    // A cut body is refused before parsing, so that a partial list is not taken for the whole
    // tree.
    if (sent->body_error) return std::unexpected("Erro ao ler resposta: " + *sent->body_error);
    return parse_folder_list_response(sent->body);
  }
  const std::string body = body_text(*sent);
  // A 404 alone is not enough: its body must also say that the target is missing. Other 404s go on
  // to the general status text.
  if (sent->status == 404 && shared::is_target_not_found_response(body)) {
    telemetry::info(kTarget, "[FoldersAPI] Target não encontrado (404 validado) ao buscar pastas",
                    {{"url", request.url}});
    return std::unexpected(std::string(kTargetNotFound));
  }
  return std::unexpected(status_error_text(sent->status, body));
}

std::expected<std::vector<FolderPath>, std::string> get_folders_recursive(
    std::string_view endpoint, std::string_view operation_name) {
  // The lambda refers to the caller's endpoint text, which has to outlive all attempts; that holds
  // because the retry runs within this call.
  return retry_with_backoff([&] { return fetch_folder_list(endpoint); }, 3, operation_name);
}

std::expected<std::vector<FolderPath>, std::string> get_photo_folders_recursive(
    std::string_view target_id, std::string_view target_type) {
  auto endpoint = build_endpoint(target_id, target_type, "photo");
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return get_folders_recursive(*endpoint, "get_photo_folders");
}

std::expected<std::vector<FolderPath>, std::string> get_video_folders_recursive(
    std::string_view target_id, std::string_view target_type) {
  auto endpoint = build_endpoint(target_id, target_type, "video");
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return get_folders_recursive(*endpoint, "get_video_folders");
}

std::expected<std::optional<std::int64_t>, std::string> lookup_folder_in_api(
    std::string_view target_id, std::string_view target_type, std::string_view folder_name,
    const std::optional<std::string>& parent_path, std::string_view media_type,
    const CachedFolderId& cached) {
  // An absent path means the root. Any path given, even an empty one, goes through the cached
  // parent ids.
  if (!parent_path) {
    return find_folder_by_name_at_root(target_id, target_type, folder_name, media_type);
  }
  return find_folders_at_level(target_id, target_type, folder_name, *parent_path, media_type,
                               cached);
}

std::optional<std::int64_t> check_folder_exists_in_api(
    std::string_view target_id, std::string_view target_type, std::string_view folder_name,
    const std::optional<std::string>& parent_path, std::string_view media_type,
    const CachedFolderId& cached) {
  auto found =
      lookup_folder_in_api(target_id, target_type, folder_name, parent_path, media_type, cached);
  // A successful lookup may still hold an empty optional, so returning *found covers both present
  // and absent.
  if (found) return *found;
  telemetry::warn(kTarget, "[FoldersAPI] Erro ao verificar pasta na API, continuando com criação",
                  {{"folder_name", folder_name}, telemetry::error_field("error", found.error())});
  // The error stops here as a warning, and the caller goes on as if the folder were absent. Code
  // that has already sent a POST should use lookup_folder_in_api instead.
  return std::nullopt;
}

}  // namespace tovrel::http::folders
