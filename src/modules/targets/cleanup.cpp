/*
 * Carries out the reactions to a target that vanished, a monitored folder that vanished and a
 * refused access. They share one backbone: get the pool, cancel unfinished uploads where that
 * applies, stop the watcher through the function handed in, update the monitoring row, then notify
 * the user. A failed step is logged and passed over, except that a missing pool ends the reaction
 * at that point. The steps done before the pool is requested therefore take effect even when the
 * database pool is unavailable.
 */
#include "modules/targets/cleanup.hpp"

#include <fmt/format.h>

#include <utility>

#include "database/connection.hpp"
#include "database/repositories/monitor.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/target_midias_cache.hpp"
#include "database/repositories/targets.hpp"
#include "modules/notifications/notify.hpp"
#include "runtime/spawn.hpp"
#include "shared/error_helpers.hpp"
#include "shared/time.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::targets::cleanup {
namespace {

namespace repo = database::repositories;
using notifications::FileInfo;

constexpr std::string_view kTarget = "app::modules::targets::cleanup";

std::vector<FileInfo> files_of(const std::vector<repo::queue::CancelledUpload>& cancelled) {
  std::vector<FileInfo> files;
  files.reserve(cancelled.size());
  for (const auto& c : cancelled) {
    // The size is signed in the queue and unsigned in the notification: without the clamp, -1
    // would turn into 18446744073709551615 bytes.
    files.push_back(FileInfo{c.file_name,
                             static_cast<std::uint64_t>(std::max<std::int64_t>(c.file_size, 0)),
                             c.file_path});
  }
  return files;
}

// Cancels the target's unfinished uploads; the files they were, none when the cancel failed.
std::vector<FileInfo> cancel_uploads(const database::PoolHandle& pool, const std::string& target_id,
                                     const std::string& reason) {
  auto cancelled = repo::queue::cancel_pending_uploads_for_target(pool, target_id, reason);
  if (!cancelled) {
    log_cleanup_failure("cancel_pending_uploads", target_id, cancelled.error());
    // An empty list lets the caller carry on with the watcher and the monitoring; the failure
    // itself is already logged.
    return {};
  }
  return files_of(*cancelled);
}

// Pauses the live monitoring with `last_error`; false when the target has none (or the lookup
// failed), so the caller can say so.
bool pause_monitoring(const std::string& target_id, const std::string& last_error,
                      bool log_success) {
  auto id = repo::get_monitoring_id_only(target_id);
  // Two tests because the result is nested: the first catches a failed lookup, the second a lookup
  // that worked but found no monitoring.
  if (!id || !*id) return false;
  if (auto paused = repo::update_monitor_status(target_id, "paused", last_error); !paused) {
    log_cleanup_failure("pause_monitoring", target_id, paused.error());
  } else if (log_success) {
    telemetry::info(kTarget, "[PathCleanup] Monitoring pausado com sucesso",
                    {{"target_id", target_id}});
  }
  // True means that a monitoring exists, not that it was paused: a failed update is logged above
  // and still ends here.
  return true;
}

// The second pool access of a reaction; its failure ends the reaction.
std::optional<database::PoolHandle> pool_or_log(const std::string& target_id) {
  auto pool = database::get_pool();
  if (!pool) {
    log_cleanup_failure("get_pool", target_id, pool.error());
    return std::nullopt;
  }
  return std::move(*pool);
}

}  // namespace

void log_cleanup_failure(std::string_view operation, std::string_view target_id,
                         std::string_view error) {
  // The error's kind changes the level and the message only; the fields stay the same.
  const bool passing = shared::is_transient_db_error(error);
  telemetry::log(passing ? telemetry::Level::Warn : telemetry::Level::Error, kTarget,
                 passing ? "[TargetCleanup] falha transitória na limpeza (será retentada)"
                         : "[TargetCleanup] falha na limpeza",
                 {{"target_id", target_id}, {"operation", operation}, {"error", error}});
}

notifications::FileInfo folder_entry(const std::string& path) {
  // Trailing slashes are trimmed for the name alone, and the entry keeps the path as received. For
  // "/fotos/evento//" the view shrinks to "/fotos/evento", the last slash is at 6, and the name is
  // "evento".
  std::string_view rest = path;
  while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  const auto name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  return notifications::FileInfo{.name = std::string(name), .size = 0, .path = path};
}

std::string target_name_or_id(const std::string& target_id) {
  auto name = repo::get_target_name(target_id);
  // The outer test covers a failed lookup and the inner one a target without a name; both fall
  // through to the id.
  if (name && *name) return std::move(**name);
  return target_id;
}

bool send_cleanup_notification(std::string_view log_prefix, const std::string& target_id,
                               std::optional<std::string> target_name, std::vector<FileInfo> files,
                               std::string detail) {
  auto manager = notifications::get_notification_manager();
  if (!manager) {
    telemetry::warn(kTarget, fmt::format("{} NotificationManager não disponível", log_prefix));
    return false;
  }
  std::string name = target_name ? std::move(*target_name) : target_name_or_id(target_id);
  // The task owns what it uses: target_id is copied and the rest moved in, so it may run after the
  // caller's arguments are gone. The lambda is mutable because it moves its captures on into
  // add_batch.
  runtime::spawn("cleanup-notify", [manager = std::move(manager), files = std::move(files),
                                    target_id, name = std::move(name),
                                    detail = std::move(detail)]() mutable {
    manager->add_batch("error", std::move(files), target_id, std::move(name), std::move(detail));
  });
  // True says that the task was spawned, not that the notification was delivered.
  return true;
}

void handle_target_not_found(const std::string& target_id, const std::string& reason,
                             const StopWatchingFn& stop_watching) {
  telemetry::info(kTarget, "[TargetCleanup] Target not found in API. Initiating cleanup.",
                  {{"target_id", target_id}, {"reason", reason}});
  // The soft delete and the cache drop come before the pool is requested, so they are tried even
  // if the reaction ends there. A failed delete does not stop the rest.
  if (auto deleted = repo::mark_target_as_deleted(target_id); !deleted) {
    log_cleanup_failure("mark_target_as_deleted", target_id, deleted.error());
  }
  repo::target_midias_cache::invalidate(target_id);
  const std::string cancel_reason = "Album/Evento não encontrado na API: " + reason;

  auto pool = pool_or_log(target_id);
  if (!pool) return;
  // The cancelled uploads become the file list of the notification at the end, so this result has
  // to be kept until then.
  auto files = cancel_uploads(*pool, target_id, cancel_reason);
  // An error here may just mean that no watcher was active, hence a warning and no early return.
  if (auto stopped = stop_watching(target_id); !stopped) {
    telemetry::warn(kTarget,
                    "[TargetCleanup] Erro ao parar watcher (pode não estar ativo), continuando com "
                    "limpeza",
                    {{"target_id", target_id}, {"error", stopped.error()}});
  }
  if (auto gone = repo::mark_monitoring_as_deleted(target_id); !gone) {
    log_cleanup_failure("mark_monitoring_deleted", target_id, gone.error());
  } else {
    telemetry::info(kTarget, "[TargetCleanup] Monitoring marcado como deletado com sucesso",
                    {{"target_id", target_id}});
  }
  // With nullopt as the name, the sender looks it up itself, and only if a manager exists.
  send_cleanup_notification("[TargetCleanup]", target_id, std::nullopt, std::move(files),
                            "Álbum/Evento não encontrado na API: " + reason);
}

namespace {

// The folder-gone reaction; cancel: its unfinished uploads too.
void folder_gone(const std::shared_ptr<platform::AppHandle>& app, const std::string& target_id,
                 const std::string& path, const StopWatchingFn& stop_watching, bool cancel) {
  telemetry::info(kTarget, "[PathCleanup] Monitored path not found. Stopping monitoring.",
                  {{"target_id", target_id}, {"path", path}});
  // Resolved once up front because both the notification and the event payload carry it; the
  // notification gets a copy.
  std::string name = target_name_or_id(target_id);

  auto pool = pool_or_log(target_id);
  if (!pool) return;
  // The cancelled files are dropped on purpose: the notification lists the folder instead.
  if (cancel) (void)cancel_uploads(*pool, target_id, "Pasta monitorada não existe: " + path);
  if (auto stopped = stop_watching(target_id); !stopped) {
    telemetry::warn(kTarget, "[PathCleanup] Erro ao parar watcher, continuando com limpeza",
                    {{"target_id", target_id}, {"error", stopped.error()}});
  }
  // The stored error is the shared prefix plus the folder, for instance "Pasta não encontrada:
  // /fotos/evento". A false result means that no monitoring was found to pause, which is worth a
  // debug record and does not end the reaction.
  if (!pause_monitoring(target_id, std::string(kRootMissingPrefix) + path, /*log_success=*/true)) {
    telemetry::debug(kTarget,
                     "[PathCleanup] Monitoring ainda não foi criado no DB, pulando "
                     "update_monitor_status",
                     {{"target_id", target_id}});
  }
  // No manager: the reaction ends here, the event included.
  // A batch needs an entry to be delivered at all: the folder itself is that entry.
  if (!send_cleanup_notification(
          "[PathCleanup]", target_id, name, {folder_entry(path)},
          "Pasta monitorada não existe mais: " + path + ". Monitoramento foi pausado.")) {
    return;
  }
  // An ordered object keeps the keys in the order they are assigned below.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["target_id"] = target_id;
  payload["target_name"] = name;
  payload["path"] = path;
  payload["reason"] = "path_not_found";
  payload["timestamp"] = shared::now_rfc3339();
  // A null handle is turned into the same error type that emit returns, so one branch below logs
  // both cases.
  auto emitted = app ? app->emit("monitoring:path-not-found", payload)
                     : std::expected<void, std::string>(
                           std::unexpected(std::string("application handle ausente")));
  if (!emitted) {
    telemetry::error(kTarget, fmt::format("Failed to emit monitoring:path-not-found event: {}",
                                          emitted.error()));
  }
}

}  // namespace

void handle_path_not_found(const std::shared_ptr<platform::AppHandle>& app,
                           const std::string& target_id, const std::string& path,
                           const StopWatchingFn& stop_watching) {
  // True adds the cancelling of unfinished uploads; the other steps are the same as for
  // handle_root_lost.
  folder_gone(app, target_id, path, stop_watching, true);
}

void handle_root_lost(const std::shared_ptr<platform::AppHandle>& app, const std::string& target_id,
                      const std::string& path, const StopWatchingFn& stop_watching) {
  // With false the queue is left untouched, while the watcher is still stopped and the monitoring
  // paused.
  folder_gone(app, target_id, path, stop_watching, false);
}

// Unlike handle_target_not_found, this marks neither the target nor its monitoring as deleted: the
// monitoring is paused, so the records remain for when access is granted.
void handle_access_denied(const std::string& target_id, const StopWatchingFn& stop_watching) {
  telemetry::warn(kTarget,
                  "[TargetCleanup] Acesso negado pela API (inscrição não confirmada). Pausando "
                  "monitor.",
                  {{"target_id", target_id}, {"reason", kAccessDeniedReason}});
  repo::target_midias_cache::invalidate(target_id);
  // One text serves twice: as the reason on the cancelled uploads and as the last error of the
  // paused monitoring. The user gets a different, friendlier wording below.
  const std::string text = "Acesso negado pela API: " + std::string(kAccessDeniedReason);

  auto pool = pool_or_log(target_id);
  if (!pool) return;
  auto files = cancel_uploads(*pool, target_id, text);
  if (auto stopped = stop_watching(target_id); !stopped) {
    telemetry::warn(kTarget,
                    "[TargetCleanup] Erro ao parar watcher (pode não estar ativo), continuando",
                    {{"target_id", target_id}, {"error", stopped.error()}});
  }
  (void)pause_monitoring(target_id, text, /*log_success=*/false);
  // The result is ignored because nothing follows that depends on the notification, unlike in
  // folder_gone, where it decides whether the event is sent.
  send_cleanup_notification("[TargetCleanup]", target_id, std::nullopt, std::move(files),
                            "Sua inscrição neste álbum não está confirmada. O monitoramento foi "
                            "pausado até a inscrição ser liberada no painel.");
}

}  // namespace tovrel::modules::targets::cleanup
