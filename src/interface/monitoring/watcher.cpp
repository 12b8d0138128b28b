/*
 * Starts and stops the monitoring of a folder. A start is a fixed chain of steps: the folder is
 * validated, checked for overlap, looked up among the running monitors, given a target row and a
 * collection, recorded in monitorings and handed to the coordinator. A step answers either an
 * ending, which the command returns at once, or nothing, which lets the next one run. The overlap
 * check and the row write share one process-wide mutex. The chain is bound to one database pool,
 * which the subfolder scan takes along when it runs on its own. Stopping goes through the actors
 * and then leaves a log entry.
 */
#include "interface/monitoring/watcher.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "actors/registry.hpp"
#include "actors/upload/collection.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/repositories/monitor.hpp"
#include "database/repositories/security_scope.hpp"
#include "database/repositories/targets.hpp"
#include "interface/monitoring/config.hpp"
#include "interface/sync/folders.hpp"
#include "modules/logging/service.hpp"
#include "modules/monitor/watcher_helpers.hpp"
#include "modules/targets/cleanup.hpp"
#include "platform/fs.hpp"
#include "runtime/clock.hpp"
#include "runtime/spawn.hpp"
#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::monitoring {

namespace {

constexpr std::string_view kTarget = "app::interface::monitoring::watcher";
constexpr std::string_view kStepDone = "[Interface] Fase de start_monitor concluída";
constexpr std::string_view kStepFailed = "[Interface] Fase de start_monitor falhou";

using Fields = std::vector<telemetry::Field>;
using modules::monitor::monitoring_paths_equal;
using modules::monitor::normalize_monitoring_path;

// Serialises the overlap check with the row write, so two starts on one folder cannot both
// pass the check. Never held across the actors or the web service.
std::mutex& overlap_write_mutex() {
  // Allocated once and never deleted, so a thread still inside a start at program exit cannot find
  // the mutex destroyed.
  static auto* mutex = new std::mutex();
  return *mutex;
}

// A null app sends nothing and a failed emit is dropped, so a start can run without an interface
// and no event can end it.
void emit_ignoring_failure(const std::shared_ptr<platform::AppHandle>& app,
                           const std::string& event, const nlohmann::ordered_json& payload) {
  if (app) (void)app->emit(event, payload);
}

// Builds the log lines of one start so that each carries the same target and folder fields. It
// holds a reference to the arguments, which must outlive it.
struct StepLog {
  const StartMonitorArgs& args;

  Fields fields(std::string_view phase, std::uint64_t duration_ms, std::string_view result,
                Fields extra = {}) const {
    Fields out{{"target_id", args.target_id},
               {"folder_path", args.folder_path},
               {"recursive", args.include_subdirs},
               {"phase", phase},
               {"duration_ms", duration_ms}};
    // The extras go between the common fields and the result, so the result stays the last field
    // of the line.
    for (auto& f : extra) out.push_back(std::move(f));
    out.emplace_back("result", result);
    return out;
  }
  void line(telemetry::Level level, std::string_view message, std::string_view phase,
            std::uint64_t duration_ms, std::string_view result, Fields extra = {}) const {
    telemetry::log(level, kTarget, message, fields(phase, duration_ms, result, std::move(extra)));
  }
  void done(std::string_view phase, std::uint64_t duration_ms, Fields extra = {}) const {
    line(telemetry::Level::Info, kStepDone, phase, duration_ms, "success", std::move(extra));
  }
  void failed(std::string_view phase, std::uint64_t duration_ms, const std::string& error,
              std::string_view result = "error") const {
    line(telemetry::Level::Error, kStepFailed, phase, duration_ms, result,
         {telemetry::error_field("error", error)});
  }
};

// Counts from its own construction on the steady clock, so a change of the system time cannot
// distort a duration. The steps declare it before they take the overlap mutex, so the time spent
// waiting for the lock is part of what they log.
class Stopwatch {
 public:
  std::uint64_t ms() const { return runtime::whole_ms(std::chrono::steady_clock::now() - start_); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

modules::logging::MonitoringLogParams log_params(const StartMonitorArgs& args) {
  modules::logging::MonitoringLogParams p;
  p.target_id = args.target_id;
  p.target_name = args.target_name;
  p.target_type = args.target_type;
  p.path = args.folder_path;
  return p;
}

std::string overlap_text(const StartMonitorArgs& args, const OverlappingMonitoring& other) {
  return fmt::format(
      "Monitoramento bloqueado: a pasta '{}' sobrepõe o monitoramento ativo '{}' ({}) em '{}'. "
      "Pare ou ajuste o monitoramento existente antes de criar outro.",
      args.folder_path, other.target_name, other.target_id, other.root_path);
}

// The overlap check: a conflict answers the refusal, a failing check only warns.
std::optional<shared::AppError> check_overlap(const StartMonitorArgs& args, const StepLog& log,
                                              const Stopwatch& step) {
  // The caller already holds the overlap mutex. Locking it here as well would hang or worse, since
  // std::mutex is not recursive.
  auto conn = database::repositories::checkout_or_text();
  auto found = conn ? find_overlapping_active_monitoring(conn->get(), args.target_id,
                                                         args.folder_path, args.include_subdirs)
                    : std::unexpected(conn.error());
  // A failed checkout and a failed query both arrive here as an error text. Answering none lets
  // the start go on, so a check that cannot be made does not refuse a folder.
  if (!found) {
    log.line(telemetry::Level::Warn,
             "[Interface] Não foi possível verificar sobreposição de pastas, seguindo fluxo atual",
             "overlap_check", step.ms(), "error", {telemetry::error_field("error", found.error())});
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  const auto& other = **found;
  log.line(telemetry::Level::Warn,
           "[Interface] - Monitoramento bloqueado por sobreposição de pasta", "overlap_check",
           step.ms(), "blocked_overlap",
           {{"target_name", args.target_name},
            {"conflicting_target_id", other.target_id},
            {"conflicting_target_name", other.target_name},
            {"conflicting_root_path", other.root_path}});
  return shared::AppError::validation(overlap_text(args, other));
}

std::unexpected<shared::AppError> internal_error(std::string text) {
  return std::unexpected(shared::AppError::internal(std::move(text)));
}

using Answer = std::expected<std::string, shared::AppError>;
// What a step ends the command with; none lets the next step run.
using Ending = std::optional<Answer>;

// One start_monitor command, as its steps in their order.
class MonitorStart {
 public:
  MonitorStart(const std::shared_ptr<platform::AppHandle>& app, const StartMonitorArgs& args,
               const StartMonitorDeps& deps)
      : app_(app), args_(args), deps_(deps), log_{args} {}

  // Unset counts as true; only an explicit false reaches the coordinator as false.
  bool verify_in_server() const { return args_.verify_in_server.value_or(true); }
  std::uint64_t total_ms() const { return total_.ms(); }
  const StepLog& log() const { return log_; }

  // The refusal is returned to the caller and also handed to the monitoring log. The result of
  // that logging is ignored, so the caller gets the refusal text either way.
  Ending validate_path() const {
    Stopwatch step;
    if (auto error = path_refusal()) {
      auto params = log_params(args_);
      params.error = *error;
      (void)modules::logging::LoggingService::log_monitoring_error(params);
      return internal_error(*error);
    }
    log_.done("validate_path", step.ms());
    return std::nullopt;
  }

  // An early check that spares the target and collection work for a folder that is already
  // covered. The lock is released on return, so the answer may be out of date by the time the row
  // is written; record_monitoring asks again for that reason.
  Ending overlap_check() const {
    Stopwatch step;
    std::lock_guard lock(overlap_write_mutex());
    if (auto refused = check_overlap(args_, log_, step)) return std::unexpected(*refused);
    log_.done("overlap_check", step.ms());
    return std::nullopt;
  }

  // A target already watched on the same folder ends the command as a success.
  Ending active_monitor_lookup() const {
    Stopwatch step;
    auto monitors = deps_.active_monitors ? deps_.active_monitors() : actors::get_active_monitors();
    // Not knowing the running monitors is no reason to refuse: the start goes on as if this target
    // were not watched yet.
    if (!monitors) {
      log_.line(telemetry::Level::Warn,
                "[Interface] Não foi possível consultar monitores ativos, seguindo fluxo atual",
                "active_monitor_lookup", step.ms(), "error",
                {telemetry::error_field("error", monitors.error())});
      return std::nullopt;
    }
    log_.done("active_monitor_lookup", step.ms(), {{"active_monitors", monitors->size()}});
    auto found = monitors->find(args_.target_id);
    // Both the target and the folder must match. A target watched on /a and now asked for /b goes
    // on through the remaining steps, and get_or_create_monitoring then moves its row to the new
    // root.
    if (found == monitors->end() || !monitoring_paths_equal(found->second, args_.folder_path)) {
      return std::nullopt;
    }
    log_.line(telemetry::Level::Info,
              "[Interface] - Monitoramento já está ativo para este target no mesmo path, "
              "ignorando redundância",
              "start_monitor_total", total_.ms(), "already_active");
    // The success carries the same value as a full start, the target id, but up to here this start
    // has written no monitoring row, sent no event and not called the coordinator.
    return args_.target_id;
  }

  // Comes before the collection and monitoring steps, so the target's row is in place when they
  // run. Unlike a failed lookup, a failure here ends the command.
  Ending ensure_target_exists() const {
    Stopwatch step;
    auto ensured = database::repositories::ensure_target_exists(args_.target_id, args_.target_type,
                                                                args_.target_name, std::nullopt);
    if (!ensured) {
      log_.failed("ensure_target_exists", step.ms(), ensured.error());
      return internal_error(ensured.error());
    }
    log_.done("ensure_target_exists", step.ms());
    return std::nullopt;
  }

  // Only a target gone on the web service ends the command; any other failure goes on without a
  // collection.
  Ending ensure_collection_id() const {
    Stopwatch step;
    auto collection =
        deps_.ensure_collection_id
            ? deps_.ensure_collection_id(args_.target_id, args_.target_type)
            : actors::upload::ensure_collection_id(args_.target_id, args_.target_type);
    // This case must be tested before the general failure below, which would otherwise let a start
    // go on for a target that no longer exists. The cleanup runs first, and the caller gets a
    // fixed text instead of the service's error.
    if (!collection && shared::is_target_not_found_error(collection.error())) {
      remove_target();
      log_.failed("ensure_collection_id", step.ms(), collection.error(), "target_not_found");
      return internal_error("Target removido");
    }
    if (!collection) {
      log_.line(telemetry::Level::Warn, "[Interface] Erro ao garantir collection_id",
                "ensure_collection_id", step.ms(), "warning_continue",
                {telemetry::error_field("error", collection.error())});
    } else {
      log_.done("ensure_collection_id", step.ms());
    }
    return std::nullopt;
  }

  // The monitoring row's id, with the overlap checked again under the same lock.
  std::expected<std::int64_t, shared::AppError> record_monitoring() const {
    Stopwatch step;
    // One lock covers both the check and the write. Two new targets on /fotos and /fotos/2024 may
    // both pass overlap_check; here the first inserts its active row, and the second, once it gets
    // the lock, finds that row and is refused. Releasing the lock between the two calls would
    // bring the race back.
    std::lock_guard lock(overlap_write_mutex());
    if (auto refused = check_overlap(args_, log_, step)) return std::unexpected(*refused);
    auto written =
        get_or_create_monitoring(args_.target_id, args_.folder_path, args_.include_subdirs);
    if (!written) {
      log_.failed("get_or_create_monitoring", step.ms(), written.error());
      return internal_error(written.error());
    }
    log_.done("get_or_create_monitoring", step.ms(), {{"monitoring_id", *written}});
    return *written;
  }

  Ending monitoring_coordinator() const {
    Stopwatch step;
    auto coordinator = deps_.coordinator ? deps_.coordinator() : actors::coordinator();
    // A coordinator that cannot be obtained is turned into the same error type as a start that
    // failed, so the one branch below reports both.
    auto ran = coordinator
                   ? (*coordinator)
                         ->start_monitoring(args_.target_id, args_.target_type, args_.folder_path,
                                            args_.include_subdirs, verify_in_server())
                   : std::expected<void, std::string>(std::unexpected(coordinator.error()));
    if (!ran) {
      log_.line(telemetry::Level::Error, "[Interface] Erro ao iniciar monitoramento",
                "monitoring_coordinator", step.ms(), "error",
                {telemetry::error_field("error", ran.error())});
      // The failure reaches the interface in two ways: as an event that names the target, and as
      // the error of the command itself.
      emit_ignoring_failure(app_, "sync-error",
                            to_json(SyncErrorPayload{args_.target_id, "Erro: " + ran.error()}));
      return internal_error(ran.error());
    }
    log_.line(telemetry::Level::Info, "[Interface] Monitoramento v2.4 ativo com sucesso",
              "monitoring_coordinator", step.ms(), "success");
    return std::nullopt;
  }

  // The subfolders are registered off the command, on the database it began on; without them
  // the sync is complete now.
  void register_subfolders(const database::PoolHandle& pool) const {
    if (!args_.include_subdirs) {
      emit_ignoring_failure(app_, "sync-complete", args_.target_id);
      return;
    }
    // The task may run after start_monitor has returned, so it copies all it needs. Capturing
    // this, args_ or app_ by reference would leave it reading objects that are gone.
    auto task = [app = app_, target_id = args_.target_id, folder = args_.folder_path, pool] {
      // Bound again inside the task, because the binding made in start_monitor ends with that
      // call. Without it the subfolders could be written to the database of whoever has signed in
      // since.
      database::PoolBinding bound(pool);
      discover_and_register_subfolders(app, target_id, folder);
    };
    if (deps_.spawn) {
      deps_.spawn(std::move(task));
    } else {
      runtime::spawn("subfolders", std::move(task));
    }
  }

  // Called only after the coordinator has succeeded, so a failed start leaves no started entry.
  // The monitoring is already running at this point, which is why an entry that cannot be stored
  // is only a warning.
  void log_started(std::int64_t monitoring_id) const {
    auto params = log_params(args_);
    params.folder_id = monitoring_id;
    auto entry = modules::logging::LoggingService::create_monitoring_log(
        "monitoring.started", params, "Monitoramento iniciado: " + args_.folder_path);
    if (auto stored = modules::logging::LoggingService::persist_log(std::move(entry)); !stored) {
      telemetry::warn(kTarget, "Erro ao logar início de monitoramento: " + stored.error());
    }
  }

 private:
  // A relative root, a folder that does not exist or one that is no directory.
  std::optional<std::string> path_refusal() const {
    // Answers the text of the first refusal, or none for a usable folder. The relative test comes
    // before the result of stat is used, so a relative root is refused as such even when nothing
    // exists there. A path holding a NUL skips that test and depends on the stat result alone.
    const auto& path = args_.folder_path;
    const auto root = deps_.fs->stat(path);
    if (auto relative = !platform::holds_nul(path) ? monitoring_root_refusal(path) : std::nullopt) {
      return relative;
    }
    if (!root) {
      telemetry::error(kTarget, "[Interface] - Path não existe, abortando monitoramento: " + path);
      return "Pasta não existe: " + path;
    }
    // Reached only when stat gave a result, so root can be dereferenced here.
    if (!S_ISDIR(root->st_mode)) {
      telemetry::warn(kTarget,
                      "[Interface] - Path não é diretório, abortando monitoramento: " + path);
      return "Path não é um diretório: " + path;
    }
    return std::nullopt;
  }

  // Clears the target locally after the web service reported it gone. The reason text records that
  // this happened during a start, which tells it apart from other removals.
  void remove_target() const {
    const std::string reason =
        fmt::format("Target ID {} removido durante start_monitor", args_.target_id);
    if (deps_.handle_target_not_found) {
      deps_.handle_target_not_found(args_.target_id, reason);
    } else {
      modules::targets::cleanup::handle_target_not_found(args_.target_id, reason,
                                                         actors::stop_watching_through());
    }
  }

  // Members are initialised in the order they are declared, so the total starts counting before
  // the rest of the object is set up.
  const Stopwatch total_;
  // This and the next two members refer to the arguments of start_monitor. The object must
  // therefore stay within that call and not be kept or passed to a task that runs later.
  const std::shared_ptr<platform::AppHandle>& app_;
  const StartMonitorArgs& args_;
  const StartMonitorDeps& deps_;
  const StepLog log_;
};

}  // namespace

nlohmann::ordered_json to_json(const SyncErrorPayload& payload) {
  nlohmann::ordered_json j;
  j["target_id"] = payload.target_id;
  j["message"] = payload.message;
  return j;
}

// Answers the first active monitoring whose root equals, contains or lies inside the wanted
// folder, or none when the rows run out. The include_subdirs flag serves only to recognise the
// target's own row: nested folders conflict even when neither monitoring takes subfolders.
std::expected<std::optional<OverlappingMonitoring>, std::string> find_overlapping_active_monitoring(
    database::Connection& conn, const std::string& target_id, const std::string& folder_path,
    bool include_subdirs) {
  // The left join keeps monitorings that have no targets row. Where the name is missing or empty,
  // the target id takes its place, so the refusal shown to the user can still name the other
  // monitoring.
  auto stmt = conn.prepare(
      "SELECT m.target_id, COALESCE(NULLIF(t.name, ''), m.target_id), m.root_path, "
      "m.include_subdirs FROM monitorings m LEFT JOIN targets t ON t.id = m.target_id "
      "WHERE m.status = 'active' AND m.deleted_at IS NULL");
  if (!stmt)
    return std::unexpected("Erro ao preparar busca de monitoramentos ativos: " +
                           stmt.error().text());
  // Normalised once before the loop, as the wanted folder is the same for each row.
  const std::string wanted = normalize_monitoring_path(folder_path);
  while (true) {
    auto more = stmt->step();
    if (!more)
      return std::unexpected("Erro ao buscar monitoramentos ativos: " + more.error().text());
    if (!*more) return std::nullopt;
    OverlappingMonitoring row;
    std::int64_t subdirs = 0;
    database::repositories::ColumnReader read(stmt->row());
    read(0, row.target_id)(1, row.target_name)(2, row.root_path)(3, subdirs);
    // The four chained reads are checked together here, before a value of the row is used.
    if (read.error()) {
      return std::unexpected("Erro ao ler monitoramento ativo: " + read.error()->text());
    }
    // Starting the same target again with the same folder and flag is no conflict with itself. If
    // the flag differs, the row is not skipped, and its equal root makes it count as an overlap
    // below.
    if (row.target_id == target_id && (subdirs != 0) == include_subdirs &&
        monitoring_paths_equal(row.root_path, folder_path)) {
      continue;
    }
    const std::string root = normalize_monitoring_path(row.root_path);
    // Containment is asked in both directions. With /fotos active, a start on /fotos/2024 matches
    // the first call; with /fotos/2024 active, a start on /fotos matches the second.
    if (root == wanted || database::repositories::path_is_within(wanted, root) ||
        database::repositories::path_is_within(root, wanted)) {
      return row;
    }
  }
}

std::expected<std::int64_t, std::string> get_or_create_monitoring(const std::string& target_id,
                                                                  const std::string& folder_path,
                                                                  bool include_subdirs) {
  auto conn = database::repositories::checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  auto& c = conn->get();
  // Searches by target alone, whatever the status or folder of the row, so a target keeps its row
  // and id when it moves to another folder.
  auto existing =
      c.query_optional<std::int64_t>("SELECT id FROM monitorings WHERE target_id = ?1", {target_id},
                                     [](const database::Row& r) { return r.get<std::int64_t>(0); });
  if (!existing) {
    return std::unexpected("Erro ao verificar monitoring existente: " + existing.error().text());
  }
  if (*existing) {
    // SQL evaluates the right-hand sides on the old row, so both CASE tests compare the previous
    // root with the new one, although root_path is set in the same statement. Moving from /a to /b
    // clears the bookmark to NULL and its stale flag to 0, since they belong to the old folder; an
    // unchanged root keeps both.
    auto updated = c.execute(
        "UPDATE monitorings SET "
        "access_bookmark_base64 = CASE WHEN root_path = ?2 THEN access_bookmark_base64 ELSE NULL "
        "END, "
        "access_bookmark_stale = CASE WHEN root_path = ?2 THEN access_bookmark_stale ELSE 0 END, "
        "root_path = ?2, include_subdirs = ?3, updated_at = datetime('now') WHERE id = ?1",
        {**existing, folder_path, include_subdirs});
    if (!updated) return std::unexpected("Erro ao atualizar monitoring: " + updated.error().text());
    return **existing;
  }
  // A new row is active at once, which is what makes it visible to the overlap check of the next
  // start. The update above leaves the status as it was.
  auto inserted = c.execute(
      "INSERT INTO monitorings (target_id, root_path, status, include_subdirs, created_at, "
      "updated_at) VALUES (?1, ?2, 'active', ?3, datetime('now'), datetime('now'))",
      {target_id, folder_path, include_subdirs});
  if (!inserted) return std::unexpected("Erro ao inserir monitoring: " + inserted.error().text());
  // The last row id belongs to a connection, so it must be read from the one that ran the insert,
  // before that connection inserts anything else.
  return c.last_insert_rowid();
}

std::expected<std::string, shared::AppError> start_monitor(
    const std::shared_ptr<platform::AppHandle>& app, const StartMonitorArgs& args,
    const StartMonitorDeps& deps) {
  // Built before the pool checks, so the logged total covers the whole command.
  const MonitorStart run(app, args, deps);
  telemetry::info(kTarget, "[Interface] Iniciando monitoramento v2.4 (fases sequenciais)",
                  {{"target_id", args.target_id},
                   {"target_type", args.target_type},
                   {"folder_path", args.folder_path},
                   {"include_subdirs", args.include_subdirs},
                   {"verify_in_server", run.verify_in_server()}});
  // Before sign-in nothing could be written, and the actors wait for a database: refuse now.
  if (!database::published_pool()) {
    return internal_error(std::string(database::NOT_INITIALIZED_TEXT));
  }
  // What this start writes belongs to the database it began on, whoever signs in meanwhile.
  auto pool = database::get_pool();
  if (!pool) return internal_error(pool.error());
  database::PoolBinding bound(*pool);
  // Held to the end so the folder stays readable during the phases.
  auto access = database::repositories::access_for_file_path(args.folder_path);

  // The steps that may refuse without writing a monitoring row come first, and the coordinator is
  // called only once that row exists. An ending is not always an error: active_monitor_lookup ends
  // the command with the target id as a success.
  if (auto end = run.validate_path()) return std::move(*end);
  if (auto end = run.overlap_check()) return std::move(*end);
  if (auto end = run.active_monitor_lookup()) return std::move(*end);
  if (auto end = run.ensure_target_exists()) return std::move(*end);
  if (auto end = run.ensure_collection_id()) return std::move(*end);
  auto monitoring_id = run.record_monitoring();
  if (!monitoring_id) return std::unexpected(std::move(monitoring_id.error()));
  telemetry::debug(kTarget, "[Interface] Monitoring criado/atualizado no DB",
                   {{"monitoring_id", *monitoring_id}});
  emit_ignoring_failure(app, "sync-progress", "Iniciando monitoramento...");
  if (auto end = run.monitoring_coordinator()) return std::move(*end);
  // The monitoring runs from here on, and neither this call nor the log entry after it can turn
  // the command into a failure.
  run.register_subfolders(*pool);
  run.log_started(*monitoring_id);
  run.log().line(telemetry::Level::Info, "[Interface] start_monitor concluído",
                 "start_monitor_total", run.total_ms(), "success");
  return args.target_id;
}

// Reports its work by events alone, as nobody waits for a result. The order is progress, the
// discovered list, then sync-complete; a failed discovery sends sync-error in place of the list.
void discover_and_register_subfolders(const std::shared_ptr<platform::AppHandle>& app,
                                      const std::string& target_id,
                                      const std::string& folder_path) {
  // Taken for this run as well, because the access held by start_monitor ends when that call
  // returns, possibly before the scan begins.
  auto access = database::repositories::access_for_file_path(folder_path);
  emit_ignoring_failure(app, "sync-progress", "Descobrindo subpastas locais...");
  auto folders = sync::discover_subfolders(folder_path, sync::kDefaultDiscoveryDepth);
  if (!folders) {
    const std::string error = folders.error().to_string();
    telemetry::error(kTarget, "[Interface] - erro ao descobrir subpastas",
                     {telemetry::error_field("error", error)});
    emit_ignoring_failure(
        app, "sync-error",
        to_json(SyncErrorPayload{target_id, "Erro ao descobrir subpastas: " + error}));
    // Sent after an error too, so a listener waiting for the end of the sync is released on either
    // way out.
    emit_ignoring_failure(app, "sync-complete", target_id);
    return;
  }
  const std::size_t found = folders->size();
  telemetry::info(kTarget, fmt::format("[Interface] - {} subpastas locais descobertas", found),
                  {{"count", found}});
  emit_ignoring_failure(app, "sync-progress",
                        fmt::format("{} subpastas locais descobertas", found));
  // Stays 0 when there was nothing to store or the cache write failed, so the closing log line
  // then shows a found total beside no saved folders.
  std::uint64_t saved = 0;
  if (found != 0) {
    std::vector<std::string> paths;
    paths.reserve(found);
    for (const auto& f : *folders) paths.push_back(f.relative_path);
    auto cached = database::repositories::cache_missing_target_folders(target_id, paths);
    if (cached) {
      saved = *cached;
      telemetry::info(
          kTarget, "[Interface] - Subpastas registradas apenas no cache local",
          {{"target_id", target_id}, {"saved_count", saved}, {"total_discovered", found}});
    } else {
      // A failed cache write does not end the task: the folders were found, so the list and
      // sync-complete still go out.
      telemetry::error(kTarget, "[Interface] - Erro ao registrar subpastas no cache local",
                       {{"target_id", target_id}, telemetry::error_field("error", cached.error())});
    }
  }
  telemetry::info(kTarget, "[Interface] - subpastas locais registradas em target_folders",
                  {{"total", found}, {"saved", saved}});
  // The list travels as the compact JSON the subfolder commands answer with.
  emit_ignoring_failure(app, "subfolders-discovered",
                        nlohmann::ordered_json::parse(sync::discovered_folders_json(*folders)));
  emit_ignoring_failure(app, "sync-complete", target_id);
}

nlohmann::ordered_json WatcherStatus::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["target_id"] = target_id;
  j["folder_path"] = folder_path;
  j["recursive"] = recursive;
  j["active"] = active;
  j["total_events"] = total_events;
  // The key is present in both cases. A pair of 12 and 500 becomes an object with 12 seconds and
  // 500 nanoseconds; without an event the value is null.
  if (last_event_at) {
    nlohmann::ordered_json at = nlohmann::ordered_json::object();
    at["secs_since_epoch"] = last_event_at->first;
    at["nanos_since_epoch"] = last_event_at->second;
    j["last_event_at"] = std::move(at);
  } else {
    j["last_event_at"] = nullptr;
  }
  return j;
}

// Sends the stop through the given registry and then records it. The order matters: a message that
// cannot be sent returns an error before the entry is built, so the log does not claim a stop that
// was never requested.
std::expected<void, shared::AppError> stop_monitor(const std::string& target_id,
                                                   const actors::RegistryCell& registry) {
  telemetry::info(kTarget, "Parando watcher via WatcherActor", {{"target_id", target_id}});
  // Lookup failures only cost the entry its real name and type.
  auto name = database::repositories::get_target_name(target_id);
  auto info = database::repositories::get_target_info(target_id);
  modules::logging::MonitoringLogParams params;
  params.target_id = target_id;
  // Two levels are tested: whether the read succeeded and whether it found a value. If either is
  // missing, the entry uses the default name or type and the stop still goes ahead.
  params.target_name = name && *name ? **name : std::string("Álbum");
  params.target_type = info && *info ? (*info)->type : std::string("album");

  if (auto sent = actors::send_stop_watching(target_id, registry); !sent) {
    return std::unexpected(shared::AppError::internal("Erro ao parar watcher: " + sent.error()));
  }
  telemetry::info(kTarget, "WatcherActor: StopWatching enviado", {{"target_id", target_id}});
  auto entry = modules::logging::LoggingService::create_monitoring_log("monitoring.stopped", params,
                                                                       "Monitoramento parado");
  // The stop has already been sent, so an entry that cannot be stored is only a warning and the
  // command still answers success.
  if (auto stored = modules::logging::LoggingService::persist_log(std::move(entry)); !stored) {
    telemetry::warn(kTarget, "Erro ao logar parada de monitoramento: " + stored.error());
  }
  return {};
}

// Answers only the ids, dropping the folders that the actor lists beside them. An empty list can
// mean that nothing is watched, that no database is open or that the actor could not be asked;
// only the last leaves a warning.
std::vector<std::string> get_active_monitor_ids(const actors::RegistryCell& registry) {
  // The actor answers only once a database is open; before that nothing is watched.
  if (!database::published_pool()) return {};
  auto monitors = actors::get_active_monitors(registry);
  if (!monitors) {
    telemetry::warn(kTarget, "Erro ao buscar monitores do Actor Registry: " + monitors.error());
    return {};
  }
  std::vector<std::string> ids;
  ids.reserve(monitors->size());
  for (const auto& entry : *monitors) ids.push_back(entry.first);
  return ids;
}

WatcherStatus get_monitor_status(const std::string& target_id) {
  WatcherStatus status;
  status.target_id = target_id;
  return status;
}

}  // namespace tovrel::interface::monitoring
