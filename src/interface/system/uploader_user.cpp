/*
 * Posts one start-up report to the API and returns the version information from the reply.
 * report_info_to_api runs the steps in order: token, system information, metrics, request, reading
 * of the reply. A failure to prepare, send or parse comes back as an error text, whereas a reply
 * with an error status yields a neutral record built from the running version. A parsed reply
 * passes through normalize_version_info, which can overrule the backend's update_required flag but
 * no other field.
 */
#include "interface/system/uploader_user.hpp"

#include <functional>
#include <utility>

#include "database/bootstrap.hpp"
#include "database/metrics.hpp"
#include "http/client.hpp"
#include "interface/system/app.hpp"
#include "modules/auth/token.hpp"
#include "modules/maintenance/maintenance.hpp"
#include "shared/json.hpp"
#include "shared/version.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::system {
namespace {

constexpr std::string_view kTarget = "app::interface::system::uploader_user";

using nlohmann::json;
using nlohmann::ordered_json;

struct StartupResponse {
  bool success = false;
  std::string message;
  VersionInfo version_info;

  static std::expected<StartupResponse, std::string> from_json(const json& value) {
    auto fields = shared::RecordFields::from(value, "struct StartupResponse");
    if (!fields) return std::unexpected(std::move(fields.error()));
    StartupResponse out;
    // The chained calls give no result that is checked here, so a missing or ill-typed field can
    // surface only through finish. The nested record is read by VersionInfo's own from_json.
    fields->required("success", out.success)
        .required("message", out.message)
        .required("version_info", out.version_info,
                  [](const json& v) { return VersionInfo::from_json(v); });
    return fields->finish(std::move(out));
  }
};

// A collector's record as JSON, its error behind the group's prefix.
template <class Collect>
std::function<std::expected<ordered_json, std::string>()> group(std::string_view name,
                                                                Collect collect) {
  // Wraps collectors with different record types in one function type, so that they fit in a
  // single array; a collector's record needs only a to_json member. The name is captured as a
  // view, so its text must outlive the function, which string literals do.
  return [name, collect]() -> std::expected<ordered_json, std::string> {
    auto figures = collect();
    if (!figures) {
      return std::unexpected("Erro ao coletar métricas de " + std::string(name) + ": " +
                             figures.error());
    }
    return figures->to_json();
  };
}

// Gives DatabaseMetrics the to_json member that group calls; the other four collectors are passed
// to it directly.
struct DatabaseFigures {
  modules::maintenance::DatabaseMetrics m;
  ordered_json to_json() const { return {{"size_bytes", m.size_bytes}, {"size_mb", m.size_mb}}; }
};

// The five groups in the report's order; the first failure ends the collection.
std::expected<ordered_json, std::string> collect_metrics() {
  const auto database = []() -> std::expected<DatabaseFigures, std::string> {
    auto m = modules::maintenance::collect_database_metrics();
    if (!m) return std::unexpected(std::move(m.error()));
    return DatabaseFigures{*m};
  };
  // The first string is the key in the report, the one given to group appears only in error texts.
  // They may differ, as "uploads" and "upload" do, so a change to one does not carry over to the
  // other.
  const std::pair<const char*, std::function<std::expected<ordered_json, std::string>()>> groups[] =
      {{"database", group("database", database)},
       {"queue", group("queue", database::collect_queue_metrics)},
       {"uploads", group("upload", database::collect_upload_stats)},
       {"monitors", group("monitor", database::collect_monitor_metrics)},
       {"logs", group("logs", database::collect_log_metrics)}};
  ordered_json metrics = ordered_json::object();
  for (const auto& [key, collect] : groups) {
    auto figures = collect();
    // What was gathered so far is dropped with the local object, so the report carries all five
    // groups or is not sent.
    if (!figures) return std::unexpected(std::move(figures.error()));
    metrics[key] = std::move(*figures);
  }
  return metrics;
}

}  // namespace

ordered_json VersionInfo::to_json() const {
  ordered_json out = ordered_json::object();
  out["min_version"] = min_version;
  out["recommended_version"] = recommended_version;
  out["latest_version"] = latest_version;
  out["update_required"] = update_required;
  out["update_available"] = update_available;
  out["force_update"] = force_update;
  out["store_url"] = shared::nullable(store_url);
  out["release_notes"] = shared::nullable(release_notes);
  out["feature_flags"] = ordered_json(feature_flags);
  return out;
}

// Reads the names that to_json writes, so a field added or renamed in one belongs in the other as
// well. Only store_url and release_notes are read as optional.
std::expected<VersionInfo, std::string> VersionInfo::from_json(const json& value) {
  auto fields = shared::RecordFields::from(value, "struct VersionInfo");
  if (!fields) return std::unexpected(std::move(fields.error()));
  VersionInfo out;
  fields->required("min_version", out.min_version)
      .required("recommended_version", out.recommended_version)
      .required("latest_version", out.latest_version)
      .required("update_required", out.update_required)
      .required("update_available", out.update_available)
      .required("force_update", out.force_update)
      .optional("store_url", out.store_url)
      .optional("release_notes", out.release_notes)
      .required("feature_flags", out.feature_flags);
  return fields->finish(std::move(out));
}

VersionInfo neutral_version_info(std::string_view app_version) {
  const std::string version(app_version);
  VersionInfo out;
  // With all three versions equal to the running one, a comparison finds nothing older or newer;
  // the remaining fields keep their defaults.
  out.min_version = out.recommended_version = out.latest_version = version;
  return out;
}

VersionInfo normalize_version_info(VersionInfo info, std::string_view current_version) {
  // A forced update is returned as the backend sent it, before any version is parsed, so the
  // comparison below cannot weaken it.
  if (info.force_update) return info;
  const auto current = database::parse_semver_core(current_version);
  // When either version cannot be parsed there is nothing to compare, and the backend's flag
  // stands.
  if (!current) {
    telemetry::warn(kTarget, "[UploaderUser] Não foi possível interpretar versão atual",
                    {{"current_version", current_version}});
    return info;
  }
  const auto minimum = database::parse_semver_core(info.min_version);
  if (!minimum) {
    telemetry::warn(kTarget, "[UploaderUser] Não foi possível interpretar versão mínima",
                    {{"min_version", info.min_version}});
    return info;
  }
  // 1.4.9 against a minimum of 1.5.0 gives true: the majors are equal and 4 is below 5. A version
  // equal to the minimum gives false.
  const bool computed = *current < *minimum;  // major, then minor, then patch
  if (computed != info.update_required) {
    telemetry::warn(kTarget,
                    "[UploaderUser] Corrigindo flag update_required inconsistente com min_version",
                    {{"current_version", current_version},
                     {"min_version", info.min_version},
                     {"backend_update_required", info.update_required},
                     {"computed_update_required", computed}});
  }
  // Set in both directions: a flag the backend left out of step is raised when the version is too
  // old and cleared when it is not.
  info.update_required = computed;
  return info;
}

std::expected<VersionInfo, std::string> read_startup_response(std::string_view body) {
  auto reply = shared::parse_record<StartupResponse>(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->version_info);
}

std::expected<VersionInfo, std::string> report_info_to_api(const ReportOptions& options) {
  telemetry::info(kTarget, "[UploaderUser] Iniciando coleta de métricas");
  // Asked for first, so without a token no metrics are collected and no request is made.
  auto token = modules::auth::get_token();
  if (!token) return std::unexpected("Erro ao obter token: " + token.error());
  const std::string app_version = shared::kAppVersion;
  // Needs no error check, since get_system_info puts "unknown" where a source fails; the metrics
  // below can end the report.
  const SystemInfo info = get_system_info();
  auto metrics = collect_metrics();
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  telemetry::info(kTarget, "[UploaderUser] Métricas coletadas, enviando para API",
                  {{"app_version", app_version}});

  ordered_json payload = ordered_json::object();
  payload["app_version"] = app_version;
  payload["system_info"] = info.to_json();
  payload["metrics"] = std::move(*metrics);

  const std::string url = http::api_address("uploader/startup");
  // Started before the client is created, so elapsed_ms covers that set-up as well as the exchange
  // itself.
  const auto started = std::chrono::steady_clock::now();
  http::ClientSettings settings;
  settings.connect_timeout = options.timeout;  // no limit of its own for the connection
  settings.total_timeout = options.timeout;
  auto client = http::Client::create(settings);
  if (!client) return std::unexpected("Erro ao criar HTTP client: " + client.error());

  http::Request request;
  request.method = http::Method::Post;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + *token},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  request.body = shared::dump_json(payload);
  auto response = (*client)->send(request);
  // This branch means that no HTTP response came back at all; a response with an error status is
  // handled further down.
  if (!response) {
    telemetry::error(kTarget, "[UploaderUser] Falha ao conectar com API",
                     {telemetry::error_field("error", response.error().text), {"url", url}});
    return std::unexpected("Erro ao enviar request: " + response.error().text);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // The count is held at zero or above before it becomes unsigned, where a negative value would
  // wrap round to a huge one.
  telemetry::info(
      kTarget, "[UploaderUser] Resposta HTTP recebida",
      {{"status", static_cast<std::int64_t>(response->status)},
       {"elapsed_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0))}});

  const std::string body = http::body_text(*response);
  // An error status does not fail the command: its body is logged and the caller gets a record
  // naming the running version as minimum, recommended and latest.
  if (!http::is_success(response->status)) {
    telemetry::error(kTarget, "[UploaderUser] API retornou erro",
                     {{"status", static_cast<std::int64_t>(response->status)}, {"error", body}});
    return neutral_version_info(app_version);
  }
  auto version = read_startup_response(body);
  if (!version) return std::unexpected("Erro ao parsear response: " + version.error());
  // The comparison uses the same app_version that was sent in the payload, so the flag matches the
  // version the API was told about.
  auto settled = normalize_version_info(std::move(*version), app_version);
  telemetry::info(kTarget, "[UploaderUser] Response recebida com sucesso",
                  {{"update_required", settled.update_required},
                   {"update_available", settled.update_available}});
  return settled;
}

}  // namespace tovrel::interface::system
