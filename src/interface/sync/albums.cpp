/*
 * Creates or clones an album or event through the web API, then saves the result as a local
 * target. The public functions only choose a Member row of texts and pass it to run_member, which
 * lets Call do the exchange and then calls ensure_target_exists. Whether original_id is set
 * decides the path throughout: without it an album is created, with it that item is cloned. Call
 * reports plain texts, which run_member prefixes and wraps as Network errors. Nothing is rolled
 * back, so a failed save leaves the remote album in place.
 */
#include "interface/sync/albums.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "database/repositories/targets.hpp"
#include "http/albums.hpp"
#include "http/client.hpp"
#include "modules/auth/token.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::sync {
namespace {

constexpr std::string_view kLog = "app::interface::sync::albums";
// Stands in for a missing title in the log and in the local target; the returned AlbumInfo keeps
// the title empty.
constexpr std::string_view kUntitled = "Sem título";

using shared::AppError;
using telemetry::Field;

// What tells the three commands apart: their texts and how the reply names the album.
struct Member {
  // Saved as the target's type, and also compared in Call::request to choose the endpoint, so
  // changing the text changes the URL.
  std::string_view kind;      // of the local target
  std::string_view id_field;  // log field of the album's id
  std::string_view start_log;
  std::string_view api_log;
  std::string_view network;  // prefix of a failed exchange
  std::string_view status_log;
  std::string_view forbidden;  // text of a 403; empty: the generic status text
  std::string_view no_data;    // clone reply without an album
  std::string_view done_log;
  std::string_view save_error;
  std::string_view saved_log;
  // Goes in front of every message from Call, including those of a missing token or a rejected id.
  std::string_view outer;
};

// The rows are filled by position and the fields are all string views, so a text in the wrong
// place still compiles. The two empty texts are forbidden and no_data: a 403 on creation gets the
// generic status text, and the creation path does not read no_data.
constexpr Member kCreate{"album",
                         "album_id",
                         "[sync::albums] Criando álbum",
                         "Criando álbum via API",
                         "Erro de rede ao criar álbum: ",
                         "Erro ao criar álbum",
                         "",
                         "",
                         "Álbum criado com sucesso",
                         "Erro ao salvar álbum localmente: ",
                         "[sync::albums] Álbum criado e salvo localmente",
                         "Erro ao criar álbum: "};

constexpr Member kCloneAlbum{"album",
                             "album_id",
                             "[sync::albums] Clonando álbum",
                             "Clonando álbum via API",
                             "Erro de rede ao clonar álbum: ",
                             "Erro ao clonar álbum",
                             "Apenas o dono pode clonar este álbum",
                             "Resposta sem dados do álbum",
                             "Álbum clonado com sucesso",
                             "Erro ao salvar álbum clonado: ",
                             "[sync::albums] Álbum clonado e salvo localmente",
                             "Erro ao clonar álbum: "};

// The kind "evento" sends the clone to the "events" endpoint; the other clone row uses "albuns".
constexpr Member kCloneEvento{"evento",
                              "evento_id",
                              "[sync::albums] Clonando evento",
                              "Clonando evento via API",
                              "Erro de rede ao clonar evento: ",
                              "Erro ao clonar evento",
                              "Apenas o dono pode clonar este evento",
                              "Resposta sem dados do evento",
                              "Evento clonado com sucesso",
                              "Erro ao salvar evento clonado: ",
                              "[sync::albums] Evento clonado e salvo localmente",
                              "Erro ao clonar evento: "};

// The call itself: the album of a 2xx reply, or the message that follows the outer prefix.
struct Call {
  // A reference, and original_id is a view, so a Call must not outlive what it was built from.
  // run_member uses it only within its own scope.
  const Member& member;
  std::optional<std::string_view> original_id;  // clones
  std::optional<std::int32_t> tipo;             // create

  std::expected<http::Request, std::string> request(std::string_view token) const {
    if (!original_id) {
      // A tipo of 3 sends {"tipo":3}; without one the body is an empty object, not an empty
      // string.
      const nlohmann::json body = tipo ? nlohmann::json{{"tipo", *tipo}} : nlohmann::json::object();
      return http::api_request(http::Method::Post, "albuns", token, body.dump());
    }
    // The id becomes part of the URL path, so it goes through path_segment first, and an id
    // refused there ends the call before anything is sent.
    auto segment = http::path_segment(*original_id);
    if (!segment) return std::unexpected(std::move(segment.error()));
    const std::string_view base = member.kind == "evento" ? "events" : "albuns";
    return http::api_request(http::Method::Post, fmt::format("{}/{}/clone", base, *segment), token);
  }

  std::vector<Field> id_fields() const {
    if (original_id) return {{std::string(member.id_field), *original_id}};
    // The tipo is logged as "Some(3)" or "None", so an omitted value stays visible in the log.
    return {{"tipo", tipo ? telemetry::DebugValue{fmt::format("Some({})", *tipo)}
                          : telemetry::DebugValue{"None"}}};
  }

  // Takes the token, builds the request, sends it once and reads the reply, stopping at the first
  // failure. The status is judged before the body is parsed, so an error reply is never read as an
  // album.
  std::expected<http::albums::AlbumApiResponse, std::string> run() const {
    auto token = modules::auth::get_token();
    if (!token) return std::unexpected(std::move(token.error()));
    auto request = this->request(*token);
    if (!request) return std::unexpected(std::move(request.error()));
    auto fields = id_fields();
    if (!original_id) fields.emplace_back("url", request->url);
    telemetry::log(telemetry::Level::Info, kLog, member.api_log, fields);

    auto sent = http::get_api_client().send(*request);
    if (!sent) return std::unexpected(std::string(member.network) + sent.error().text);
    const http::Response& response = *sent;

    if (!http::is_success(response.status)) {
      // An error reply whose body could not be read still yields a status error, with a fixed text
      // in place of the body.
      const std::string body =
          response.body_error ? "Erro desconhecido" : shared::lossy_utf8(response.body);
      auto logged = fields;
      // A failed creation logs only status and error, dropping tipo and url; a failed clone keeps
      // the original's id between them.
      if (!original_id) logged.clear();
      logged.insert(logged.begin(), Field("status", static_cast<std::int64_t>(response.status)));
      logged.push_back(telemetry::error_field("error", body));
      telemetry::log(telemetry::Level::Error, kLog, member.status_log, logged);
      if (response.status == 403 && !member.forbidden.empty()) {
        return std::unexpected(std::string(member.forbidden));
      }
      return std::unexpected(http::status_error_text(response.status, body));
    }

    const auto parse_error = [](std::string_view cause) {
      return std::unexpected(fmt::format("Erro ao parsear resposta JSON: {}", cause));
    };
    // With a success status, an unreadable body counts as a parse failure, and it must be caught
    // before the parsers see the body.
    if (response.body_error) return parse_error(*response.body_error);
    if (!original_id) {
      auto created = http::albums::parse_create_album_response(response.body);
      if (!created) return parse_error(created.error());
      return std::move(created->data);
    }
    auto cloned = http::albums::parse_clone_response(response.body);
    if (!cloned) return parse_error(cloned.error());
    // A clone reply can parse correctly and still carry no album, so this is checked apart from
    // the parse error.
    if (!cloned->album) return std::unexpected(std::string(member.no_data));
    return std::move(*cloned->album);
  }
};

std::expected<AlbumInfo, AppError> run_member(const Member& member,
                                              std::optional<std::string_view> original_id,
                                              std::optional<std::int32_t> tipo) {
  const Call call{member, original_id, tipo};
  telemetry::log(telemetry::Level::Info, kLog, member.start_log, call.id_fields());
  auto album = call.run();
  if (!album) {
    // The prefixes add up: a failed send while creating reads "Erro ao criar álbum: Erro de rede
    // ao criar álbum: " and then the cause.
    return std::unexpected(AppError::network(std::string(member.outer) + album.error()));
  }
  // This is a view into album->title when there is one, so the title must not be moved until the
  // last use of name and fields.
  const std::string_view name = album->title ? std::string_view(*album->title) : kUntitled;
  std::vector<Field> fields{{std::string(member.id_field), album->id}, {"title", name}};
  if (original_id) fields.emplace_back("original_id", *original_id);
  telemetry::log(telemetry::Level::Info, kLog, member.done_log, fields);

  if (auto saved =
          database::repositories::ensure_target_exists(album->id, member.kind, name, album->slug);
      !saved) {
    // The remote album already exists at this point, so running the command again would ask the
    // service for another one.
    return std::unexpected(AppError::database(std::string(member.save_error) + saved.error()));
  }
  telemetry::log(telemetry::Level::Info, kLog, member.saved_log, fields);
  // The moves come last because the save and both log lines above still read from album.
  return AlbumInfo{std::move(album->id), std::move(album->title), std::move(album->slug),
                   std::move(album->categoria)};
}

}  // namespace

nlohmann::ordered_json AlbumInfo::to_json() const {
  // An ordered object keeps insertion order, so the keys come out as id, title, slug, categoria.
  nlohmann::ordered_json j;
  j["id"] = id;
  j["title"] = shared::nullable(title);
  j["slug"] = slug;
  j["categoria"] = shared::nullable(categoria);
  return j;
}

std::expected<AlbumInfo, AppError> create_album(std::optional<std::int32_t> tipo) {
  return run_member(kCreate, std::nullopt, tipo);
}

std::expected<AlbumInfo, AppError> clone_album(std::string_view album_id) {
  return run_member(kCloneAlbum, album_id, std::nullopt);
}

std::expected<AlbumInfo, AppError> clone_evento(std::string_view evento_id) {
  return run_member(kCloneEvento, evento_id, std::nullopt);
}

}  // namespace tovrel::interface::sync
