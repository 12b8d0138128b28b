/*
 * Runs one maintenance cycle on the user database: it measures the file, deletes rows past the
 * retention age, caps the row counts of a large file, drops less severe rows of a very large one
 * and finally compacts it. The size is measured once at the start and decides which later steps
 * run, whatever the deletions remove in between. One pool is also taken at the start for
 * system_logs, sentry_event_dedupe and the upload count, while the steps on logs and the VACUUM
 * look up the published pool again. Deletion results pass through report, so a failed step does
 * not stop the next.
 */
#include "modules/maintenance/maintenance.hpp"

#include <sys/stat.h>

#include <cmath>
#include <system_error>

#include "database/schema.hpp"
#include "platform/local_filesystem.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::maintenance {
namespace {

using database::PoolHandle;
using Deleted = std::expected<std::uint64_t, std::string>;

constexpr const char* kTarget = "app::modules::maintenance";

// Gives a modifier for SQLite's datetime: 30 becomes "-30 days", which makes datetime('now', '-30
// days') the cut-off.
std::string days_modifier(std::int64_t days) { return "-" + std::to_string(days) + " days"; }

// One statement on a connection of `pool`, taken for this step only.
Deleted delete_rows(const PoolHandle& pool, std::string_view sql, const database::Params& params,
                    std::string_view failure_prefix) {
  auto conn = pool->get();
  if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
  auto n = conn->get().execute(sql, params);
  if (!n) return std::unexpected(std::string(failure_prefix) + n.error().message);
  return static_cast<std::uint64_t>(*n);
}

// The same on the pool published now (the activity-log steps look it up themselves).
Deleted delete_rows_current_pool(std::string_view sql, const database::Params& params,
                                 std::string_view failure_prefix) {
  auto pool = database::get_pool();
  if (!pool) return std::unexpected(pool.error());
  return delete_rows(*pool, sql, params, failure_prefix);
}

// A deletion that removed nothing stays silent, so a cycle with no old rows adds no line for it.
void report(const Deleted& result, std::string_view done, std::string_view failed) {
  if (!result) {
    telemetry::warn(kTarget, failed, {{"error", result.error()}});
  } else if (*result > 0) {
    telemetry::info(kTarget, done, {{"deleted", *result}});
  }
}

std::expected<void, std::string> checkpoint_and_vacuum() {
  auto pool = database::get_pool();
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->get();
  if (!conn) return std::unexpected("Erro ao obter conexão para VACUUM: " + conn.error());
  // Moves the write-ahead log into the main file and cuts it to zero length before VACUUM writes
  // its own pages.
  if (auto r = conn->get().execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
    return std::unexpected("Erro no WAL checkpoint: " + r.error().message);
  }
  // SQLite refuses VACUUM inside a transaction, so none may be open on this connection here.
  if (auto r = conn->get().execute_batch("VACUUM"); !r) {
    return std::unexpected("Erro ao executar VACUUM: " + r.error().message);
  }
  // VACUUM may renumber the implicit row ids the system-log index is keyed by.
  if (auto r = database::rebuild_system_logs_fts(conn->get()); !r) {
    // The compaction itself has succeeded by now, so a failed index rebuild is only logged and the
    // function still answers success.
    telemetry::warn(kTarget, "[Maintenance] Erro ao reconstruir índice de system_logs",
                    {{"error", r.error()}});
  }
  return {};
}

std::int64_t count_active_uploads(MaintenanceMode mode, const PoolHandle& pool) {
  // A Startup cycle does not look at rows marked 'uploading', so those left by an interrupted run
  // cannot hold back the VACUUM.
  if (mode == MaintenanceMode::Startup) return 0;
  auto conn = pool->get();
  if (!conn) return 0;
  auto n = conn->get().query_scalar<std::int64_t>(
      "SELECT count(*) FROM uploads WHERE status = 'uploading'");
  return n ? *n : 0;
}

}  // namespace

std::string_view debug_text(MaintenanceMode mode) {
  return mode == MaintenanceMode::Runtime ? "Runtime" : "Startup";
}

SizeSource file_sizes_on(const platform::FileSystem& fs) {
  // The lambda keeps a reference to `fs`, which must outlive the returned SizeSource.
  return [&fs](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
    // Only a regular file has a size here.
    const auto st = fs.stat(path.string());
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st->st_size);
  };
}

Deleted cleanup_old_logs(std::int64_t days) {
  // The SQL assembles the modifier itself: with 30 bound, '-' || ? || ' days' yields '-30 days',
  // the same text days_modifier builds.
  return delete_rows_current_pool(
      "DELETE FROM logs WHERE created_at < datetime('now', '-' || ? || ' days')", {days},
      "Erro ao limpar logs: ");
}

Deleted cleanup_old_system_logs(const PoolHandle& pool, std::int64_t days) {
  return delete_rows(pool, "DELETE FROM system_logs WHERE timestamp < datetime('now', ?)",
                     {days_modifier(days)}, "Erro ao deletar logs antigos: ");
}

std::expected<DatabaseMetrics, std::string> collect_database_metrics(
    const SizeSource& size_source) {
  auto pool = database::get_pool();
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->get();
  if (!conn) return std::unexpected(conn.error());
  // SQLite has no file name for an in-memory database, so such a database ends in the error below.
  const std::string file = conn->get().file_name();
  if (file.empty() || !shared::is_valid_utf8(file))
    return std::unexpected("DB path não encontrado");
  DatabaseMetrics m;
  m.size_bytes = size_source(file).value_or(0);
  const double mb = static_cast<double>(m.size_bytes) / 1024.0 / 1024.0;
  // Rounding can lift a file onto a limit: 524,283,000 bytes are about 499.995 MB, which times 100
  // rounds to 50,000 and gives 500.0, enough for the steps that start at 500.
  m.size_mb = std::round(mb * 100.0) / 100.0;
  return m;
}

std::expected<void, std::string> run_maintenance_with_mode(MaintenanceMode mode,
                                                           const MaintenanceOptions& options) {
  telemetry::info(kTarget, "[Maintenance] Iniciando ciclo de manutenção do banco");
  // Stays empty when no pool is published. The steps that need it are then skipped and the cycle
  // still runs to its end.
  std::optional<PoolHandle> start_pool;
  if (auto p = database::get_pool()) start_pool = std::move(*p);

  // Remains 0.0 when measuring fails, which is below each limit, so neither the row caps nor the
  // VACUUM run on an unknown size.
  double size_mb = 0.0;
  if (auto m = collect_database_metrics(options.size_source)) {
    size_mb = m->size_mb;
  } else {
    telemetry::warn(kTarget, "[Maintenance] Não foi possível medir tamanho do banco",
                    {{"error", m.error()}});
  }
  telemetry::info(kTarget, "[Maintenance] Tamanho atual do banco", {{"size_mb", size_mb}});

  report(cleanup_old_logs(RETENTION_DAYS), "[Maintenance] logs antigos removidos",
         "[Maintenance] Erro ao limpar logs antigos");
  // Working on the pool taken at the start keeps these deletions on one database even if another
  // is published during the cycle.
  if (start_pool) {
    report(cleanup_old_system_logs(*start_pool, RETENTION_DAYS),
           "[Maintenance] system_logs antigos removidos",
           "[Maintenance] Erro ao limpar system_logs antigos");
    report(delete_rows(*start_pool,
                       "DELETE FROM sentry_event_dedupe WHERE last_seen_at < datetime('now', ?)",
                       {days_modifier(RETENTION_DAYS)}, "Erro ao podar sentry_event_dedupe: "),
           "[Maintenance] dedupe Sentry antigo removido",
           "[Maintenance] Erro ao podar dedupe Sentry");
  }

  // Keeps the 10,000 newest rows by time: of 12,000 rows the 2,000 oldest go. With 10,000 or fewer
  // the inner select names each id and nothing is deleted.
  if (size_mb >= LARGE_DATABASE_MB) {
    telemetry::info(kTarget, "[Maintenance] Banco grande — limitando volume de linhas",
                    {{"size_mb", size_mb}});
    report(
        delete_rows_current_pool(
            "DELETE FROM logs WHERE id NOT IN ( SELECT id FROM logs ORDER BY created_at DESC LIMIT ? )",
            {LOG_ROW_CAP}, "Erro ao limitar logs: "),
        "[Maintenance] logs limitados por volume", "[Maintenance] Erro ao limitar logs");
    if (start_pool) {
      report(delete_rows(*start_pool,
                         "DELETE FROM system_logs WHERE id NOT IN ( SELECT id FROM system_logs "
                         "ORDER BY timestamp DESC LIMIT ? )",
                         {LOG_ROW_CAP}, "Erro ao limitar system_logs: "),
             "[Maintenance] system_logs limitados", "[Maintenance] Erro ao limitar system_logs");
    }
  }

  // Comes on top of the caps above. At 850 MB, logs is first cut to its newest 10,000 rows and
  // then loses those whose level is other than 'error'.
  if (size_mb >= VERY_LARGE_DATABASE_MB) {
    telemetry::warn(kTarget, "[Maintenance] Banco muito grande — removendo logs não-críticos",
                    {{"size_mb", size_mb}});
    report(delete_rows_current_pool("DELETE FROM logs WHERE level != 'error'", {},
                                    "Erro ao apagar logs não-críticos: "),
           "[Maintenance] logs não-críticos removidos",
           "[Maintenance] Erro ao remover logs não-críticos");
    if (start_pool) {
      // The level is a number in this table, unlike the text level in logs; rows of level 3 and
      // above stay.
      report(delete_rows(*start_pool, "DELETE FROM system_logs WHERE level < 3", {},
                         "Erro ao apagar system_logs não-críticos: "),
             "[Maintenance] system_logs não-críticos removidos",
             "[Maintenance] Erro ao remover system_logs não-críticos");
    }
  }

  if (!start_pool) {
    telemetry::debug(kTarget, "[Maintenance] Pool indisponível; VACUUM pulado");
  } else {
    const std::int64_t active_uploads = count_active_uploads(mode, *start_pool);
    // The size is the one from before the deletions, so a file of 500.0 MB is compacted even if
    // most of its rows are gone by now. VACUUM rewrites the whole database and keeps other writers
    // out meanwhile, so a single active upload is enough to skip it in this cycle.
    if (size_mb < VACUUM_THRESHOLD_MB || active_uploads > 0) {
      telemetry::debug(kTarget, "[Maintenance] VACUUM pulado",
                       {{"size_mb", size_mb},
                        {"active_uploads", active_uploads},
                        {"mode", telemetry::DebugValue{std::string(debug_text(mode))}},
                        {"threshold_mb", VACUUM_THRESHOLD_MB}});
    } else if (auto r = checkpoint_and_vacuum(); r) {
      telemetry::info(kTarget, "[Maintenance] VACUUM concluído");
    } else {
      telemetry::warn(kTarget, "[Maintenance] Erro ao executar VACUUM", {{"error", r.error()}});
    }
  }

  telemetry::info(kTarget, "[Maintenance] Ciclo concluído");
  return {};
}

}  // namespace tovrel::modules::maintenance
