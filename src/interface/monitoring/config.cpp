/*
 * Stands between the interface and the `monitorings` table. Lookups, status changes and removals
 * are handed to the repository functions, while saving, partial updates and clearing run their own
 * SQL on a connection checked out for that call. A root folder passes `monitoring_root_refusal`
 * before it is written, and the SQL compares it with the stored `root_path`, so an access bookmark
 * does not outlive the folder it belongs to. Failures come back as `AppError` values whose kind
 * tells bad input from a database or permission failure. Nothing is kept here between calls: the
 * lasting state is in the database.
 */
#include "interface/monitoring/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "database/repositories/common.hpp"
#include "database/repositories/targets.hpp"
#include "platform/bookmark.hpp"
#include "platform/fs.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::monitoring {
namespace {

namespace repo = database::repositories;
using Json = nlohmann::ordered_json;
using shared::AppError;

constexpr std::string_view kTarget = "app::interface::monitoring::config";

// Lifts the repositories' plain-text errors into database errors, so a caller can return a
// repository answer in one expression.
template <class T>
std::expected<T, AppError> as_database(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(AppError::database(std::move(result.error())));
  // An `expected<void>` has no value to move out, so dereferencing it into a return value would
  // not compile for that case.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The target id of "<kind>:<id>": exactly one ":" (any kind); none otherwise.
std::optional<std::string> target_of_key(const std::string& id) {
  // "album:42" yields "42"; "42" has no colon and "album:4:2" has two, so both give none.
  if (std::count(id.begin(), id.end(), ':') != 1) return std::nullopt;
  return id.substr(id.find(':') + 1);
}

// The caller owns the connection and must keep it in a named local while it uses a reference taken
// from it, as `save_monitoring` does with `db`.
std::expected<database::PooledConnection, AppError> connection() {
  auto conn = repo::checkout_or_text();
  if (!conn) return std::unexpected(AppError::database(std::move(conn.error())));
  return std::move(*conn);
}

}  // namespace

// The keys come out in the order they are set, because `ordered_json` keeps insertion order.
Json AutoFolderValidation::to_json() const {
  Json flags_json = Json::object();
  flags_json["exists"] = flags.exists;
  flags_json["is_directory"] = flags.is_directory;
  flags_json["readable"] = flags.readable;
  flags_json["writable"] = flags.writable;
  Json j = Json::object();
  j["valid"] = valid;
  j["error"] = shared::nullable(error);
  j["flags"] = std::move(flags_json);
  return j;
}

Json SelectedMonitoringFolder::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["requires_reauthorization"] = requires_reauthorization;
  return j;
}

std::optional<std::string> monitoring_root_refusal(std::string_view path) {
  // Tested first, so the echo in the refusal below is not given a path with a NUL byte.
  if (platform::holds_nul(path))
    return std::string("Caminho de pasta inválido: contém um caractere nulo");
  // The empty test must come before `front()`, which is undefined on an empty view.
  if (path.empty() || path.front() != '/') {
    return "Caminho da pasta deve ser absoluto: " + shared::cut_echo(path);
  }
  return std::nullopt;
}

// Each flag is set only once its own check has passed, so a refusal also shows how far the checks
// came. A regular file ends with `exists` true, the other flags false and `error` set.
AutoFolderValidation validate_auto_folder(const std::string& folder_path,
                                          const platform::FileSystem& fs) {
  AutoFolderValidation out;
  // A name with a NUL byte names no file: its stat fails.
  const auto info = fs.stat(folder_path);
  if (!info) {
    out.error = "Pasta não encontrada: " + folder_path;
    return out;
  }
  out.flags.exists = true;
  if (!S_ISDIR(info->st_mode)) {
    out.error = "Caminho não é um diretório";
    return out;
  }
  out.flags.is_directory = true;
  // Reading is tried by really listing the folder instead of being worked out from its mode bits.
  if (auto listing = fs.list(folder_path); !listing) {
    out.error = "Sem permissão de leitura: " + shared::os_error_text(listing.error());
    return out;
  }
  out.flags.readable = true;
  const auto again = fs.stat(folder_path);
  // True when any of the owner, group or other write bits is set: 0755 & 0222 leaves 0200, 0555 &
  // 0222 leaves 0. A folder without them, or whose second stat fails, is still valid and only has
  // `writable` false.
  out.flags.writable = again && (again->st_mode & 0222) != 0;
  out.valid = true;
  telemetry::info(kTarget, "Pasta automática validada",
                  {{"folder_path", folder_path},
                   {"readable", out.flags.readable},
                   {"writable", out.flags.writable}});
  return out;
}

// The kind before the colon is checked for its presence only; the lookup goes by the target id
// alone.
std::expected<std::optional<repo::Monitoring>, AppError> get_monitoring(const std::string& id) {
  const auto target = target_of_key(id);
  if (!target) {
    return std::unexpected(
        AppError::database("ID de monitor inválido (esperado 'tipo:hash'): " + id));
  }
  return as_database(repo::get_monitoring_by_target(*target));
}

std::expected<std::optional<repo::Monitoring>, AppError> get_monitoring_by_target(
    const std::string& target_id) {
  return as_database(repo::get_monitoring_by_target(target_id));
}

std::expected<std::vector<repo::Monitoring>, AppError> get_all_monitorings() {
  return as_database(repo::get_all_monitorings());
}

std::expected<std::vector<repo::MonitoringStateItem>, AppError> get_monitorings_states() {
  return as_database(repo::get_monitorings_states());
}

// The folder is refused before a connection is taken, so bad input costs no database work.
std::expected<void, AppError> save_monitoring(const repo::Monitoring& config) {
  if (auto refused = monitoring_root_refusal(config.folder_path)) {
    return std::unexpected(AppError::validation(std::move(*refused)));
  }
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto& db = **conn;
  auto existing = db.query_optional<std::int64_t>(
      "SELECT id FROM monitorings WHERE target_id = ?1", {config.target_id},
      [](const database::Row& r) { return r.get<std::int64_t>(0); });
  // The outer `expected` tells a failed query and the inner optional a missing row, so the two are
  // tested apart.
  if (!existing) {
    return std::unexpected(
        AppError::database("Erro ao verificar monitoring existente: " + existing.error().text()));
  }
  // These seven values fill ?2 to ?8 in both statements below, after one leading parameter: the
  // row id for the update, the target id for the insert. A change of order here must be made in
  // both SQL texts.
  const database::Params values{config.folder_path,          config.status,
                                config.include_subdirs,      config.last_scan_at,
                                config.last_error,           config.access_bookmark_base64,
                                config.access_bookmark_stale};
  if (*existing) {
    // With /a and bookmark B stored, saving /a without a bookmark keeps B and its stale flag.
    // Saving /a with bookmark C stores C and the sent flag, and saving /b without a bookmark
    // stores NULL and the sent flag.
    database::Params params{**existing};
    params.insert(params.end(), values.begin(), values.end());
    // The CASE expressions see the row before the update: the stored folder decides.
    auto updated = db.execute(
        "UPDATE monitorings SET root_path = ?2, status = ?3, include_subdirs = ?4, "
        "last_scan_at = ?5, last_error = ?6, "
        "access_bookmark_base64 = CASE WHEN root_path = ?2 "
        "THEN COALESCE(?7, access_bookmark_base64) ELSE ?7 END, "
        "access_bookmark_stale = CASE WHEN root_path = ?2 AND ?7 IS NULL "
        "THEN access_bookmark_stale ELSE ?8 END, "
        "updated_at = datetime('now') WHERE id = ?1",
        params);
    if (!updated) {
      return std::unexpected(
          AppError::database("Erro ao atualizar monitoring: " + updated.error().text()));
    }
    return {};
  }
  database::Params params{config.target_id};
  params.insert(params.end(), values.begin(), values.end());
  auto inserted = db.execute(
      "INSERT INTO monitorings (target_id, root_path, status, include_subdirs, last_scan_at, "
      "last_error, access_bookmark_base64, access_bookmark_stale, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'), datetime('now'))",
      params);
  if (!inserted) {
    return std::unexpected(
        AppError::database("Erro ao inserir monitoring: " + inserted.error().text()));
  }
  return {};
}

std::expected<void, AppError> update_monitoring_config(const std::string& target_id,
                                                       const std::optional<std::string>& watch_path,
                                                       std::optional<bool> watch_subdirs) {
  // Without a path there is nothing to refuse, so a change of the subfolder setting alone goes
  // through.
  if (auto refused = watch_path ? monitoring_root_refusal(*watch_path) : std::nullopt) {
    return std::unexpected(AppError::validation(std::move(*refused)));
  }
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The placeholders carry no numbers, so `params` must be filled in the order of the assignments,
  // with the target id last.
  std::vector<std::string_view> assignments;
  database::Params params;
  if (watch_path) {
    // Compared with the stored root before the change: a new root drops the bookmark.
    assignments.insert(assignments.end(), {"access_bookmark_base64 = CASE WHEN root_path = ? THEN "
                                           "access_bookmark_base64 ELSE NULL END",
                                           "access_bookmark_stale = CASE WHEN root_path = ? THEN "
                                           "access_bookmark_stale ELSE 0 END",
                                           "root_path = ?"});
    // Bound three times: for the two comparisons with the stored root and for the new root itself.
    params.insert(params.end(), {*watch_path, *watch_path, *watch_path});
  }
  if (watch_subdirs) {
    assignments.push_back("include_subdirs = ?");
    params.emplace_back(*watch_subdirs);
  }
  // Without this test a call that gives neither setting would still move `updated_at`.
  if (!assignments.empty()) {
    assignments.push_back("updated_at = CURRENT_TIMESTAMP");
    params.emplace_back(target_id);
    // Only the fixed fragments above enter the SQL text, and the values are bound. With just the
    // subfolder setting it reads "SET include_subdirs = ?, updated_at = CURRENT_TIMESTAMP WHERE
    // target_id = ?".
    const std::string sql =
        fmt::format("UPDATE monitorings SET {} WHERE target_id = ?", fmt::join(assignments, ", "));
    if (auto done = (*conn)->execute(sql, params); !done) {
      return std::unexpected(
          AppError::database("Erro ao atualizar config: " + done.error().text()));
    }
  }
  telemetry::info(kTarget, "[interface] Config de monitoring atualizada",
                  {{"target_id", target_id}});
  return {};
}

// The id is passed on whole; unlike `delete_monitoring`, nothing is split off here.
std::expected<void, AppError> update_monitor_status(const std::string& id,
                                                    const std::string& status,
                                                    const std::optional<std::string>& last_error) {
  return as_database(repo::update_monitor_status(id, status, last_error));
}

std::expected<void, AppError> delete_monitoring(const std::string& id) {
  const auto target = target_of_key(id);
  if (!target) return std::unexpected(AppError::database("ID de monitor inválido: " + id));
  return as_database(repo::mark_monitoring_as_deleted(*target));
}

std::expected<void, AppError> delete_monitoring_by_target(const std::string& target_id,
                                                          const actors::RegistryCell& registry) {
  telemetry::info(kTarget, "Parando watcher antes de deletar monitoramento",
                  {{"target_id", target_id}});
  // Asked before the row is marked, and a failure is only logged, so the caller's result is that
  // of the database step alone.
  if (auto sent = actors::send_stop_watching(target_id, registry); !sent) {
    telemetry::warn(kTarget,
                    "Erro ao parar watcher (pode não estar ativo), continuando com deleção",
                    {{"target_id", target_id}, telemetry::error_field("error", sent.error())});
  }
  return as_database(repo::mark_monitoring_as_deleted(target_id));
}

// Sends no stop request to any watcher; a caller that needs them stopped has to do that itself.
std::expected<void, AppError> clear_all_monitorings() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (auto done = (*conn)->execute("DELETE FROM monitorings"); !done) {
    return std::unexpected(
        AppError::database("Erro ao limpar monitorings: " + done.error().text()));
  }
  return {};
}

std::expected<std::optional<SelectedMonitoringFolder>, AppError> select_monitoring_folder(
    platform::AppHandle* app, const std::string& target_id, const std::string& target_type,
    const std::string& target_name, bool include_subdirs) {
  const auto pick = app != nullptr ? app->pick_folder(std::string(kPickFolderTitle))
                                   : platform::FolderPick::lost();
  using Outcome = platform::FolderPick::Outcome;
  if (pick.outcome == Outcome::Lost) {
    return std::unexpected(AppError::internal("Erro ao aguardar seleção de pasta: channel closed"));
  }
  // A successful result holding no folder, which lets the caller tell a cancel from an error.
  if (pick.outcome == Outcome::Cancelled) return std::nullopt;

  // This UTF-8 text, not the raw picked path, is what gets checked, bookmarked and stored, so the
  // bookmark and the row speak of the same string.
  const std::string path = shared::lossy_utf8(pick.path.string());
  if (auto refused = monitoring_root_refusal(path)) {
    return std::unexpected(AppError::validation(std::move(*refused)));
  }
  // Made before any database write, so a refused bookmark leaves the tables as they were.
  auto bookmark = platform::create_bookmark(path);
  if (!bookmark) {
    return std::unexpected(
        AppError::permission("Erro ao criar security-scoped bookmark: " + bookmark.error()));
  }
  // The target comes first because the monitoring folder saved next refers to it by its id.
  if (auto ensured = repo::ensure_target_exists(target_id, target_type, target_name, std::nullopt);
      !ensured) {
    return std::unexpected(AppError::database(std::move(ensured.error())));
  }
  if (auto saved = repo::save_monitoring_folder_access(target_id, path, include_subdirs, *bookmark);
      !saved) {
    return std::unexpected(AppError::database(std::move(saved.error())));
  }
  telemetry::info(kTarget, "[interface] Pasta de monitoring selecionada com bookmark persistido",
                  {{"target_id", target_id}, {"folder_path", path}});
  // The bookmark was created a moment ago, so no new authorization is asked for.
  return SelectedMonitoringFolder{path, false};
}

}  // namespace tovrel::interface::monitoring
