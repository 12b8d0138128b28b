#include "modules/upload/recovery.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/helpers.hpp"
#include "database/pending_signal.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "runtime/thread.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::upload {

namespace {
namespace held_uploads = database::repositories::queue::held_uploads;
namespace queue = database::repositories::queue;

constexpr std::string_view kTarget = "app::modules::upload::recovery";

constexpr std::string_view kRecoverSql =
    "UPDATE uploads SET status = 'pending', updated_at = datetime('now'), progress = 0, "
    "retries = retries + 1, error = 'Recuperação forçada', retryable_error = 1, "
    "upload_started_at = NULL WHERE status = 'uploading' AND remote_id IS NULL";

// Age limits are decimal megabytes; the text comparison matches the stored UTC form. A row
// with a recorded remote id is registered: it waits for its completion, never for a transfer.
constexpr std::string_view kRecoverStalledSql =
    "UPDATE uploads SET status = 'pending', updated_at = datetime('now'), progress = 0, "
    "retries = retries + 1, error = 'Upload travado - recuperando automaticamente', "
    "retryable_error = 1, upload_started_at = NULL WHERE status = 'uploading' AND "
    "remote_id IS NULL AND "
    "(upload_started_at IS NULL OR datetime('now', CASE WHEN file_size > 100000000 THEN "
    "'-120 minutes' WHEN file_size > 10000000 THEN '-12 minutes' WHEN file_size > 1000000 THEN "
    "'-7 minutes' ELSE '-4 minutes' END) > updated_at)";

// Rows whose worker gave up its outcome write: back to 'pending' as they are, their retries
// and registration record kept (a registered row waits for its completion, never a transfer).
constexpr std::string_view kReturnOrphanedSql =
    "UPDATE uploads SET status = 'pending', updated_at = datetime('now'), progress = 0, "
    "upload_started_at = NULL WHERE status = 'uploading' AND remote_id IS NULL AND id IN ";

// Runs `sql` with `params` (plus the held-row exclusion) under the write retry on the current
// pool. With `complete_recorded`, registered rows whose completion failed before are completed
// from their record in the same transaction.
std::expected<std::uint64_t, std::string> move_back(const database::WriteOp& op,
                                                    std::string_view sql,
                                                    std::string_view failure_prefix,
                                                    const runtime::SleepFn& sleep,
                                                    bool complete_recorded = false,
                                                    const database::Params& params = {}) {
  std::vector<std::string> completed_targets;
  auto moved = database::with_write_retry_config(
      op,
      [&]() -> std::expected<std::uint64_t, std::string> {
        auto pool = database::get_pool();
        if (!pool) return std::unexpected(pool.error());
        auto conn = (*pool)->get();
        if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        const auto failed = [&](const database::SqlError& e) {
          return std::unexpected(fmt::format("{}{}", failure_prefix, e.message));
        };
        // The held ids are read once the write lock is ours: a claim that committed before
        // holds its rows already, one that commits after cannot see these rows as pending.
        auto tx = (*conn)->transaction(database::TxMode::Immediate);
        if (!tx) return failed(tx.error());
        std::vector<std::string> targets;
        if (complete_recorded) targets = queue::complete_recorded_on(**conn);
        held_uploads::Exclusion held = held_uploads::exclusion("id");
        database::Params bound = params;
        bound.insert(bound.end(), held.params.begin(), held.params.end());
        auto changed = (*conn)->execute(std::string(sql) + held.sql, bound);
        if (!changed) return failed(changed.error());
        if (auto done = tx->commit(); !done) return failed(done.error());
        completed_targets = std::move(targets);
        return static_cast<std::uint64_t>(*changed);
      },
      sleep);
  queue::forget_cached_names(completed_targets);
  if (moved) database::signal_pending_rows(static_cast<std::size_t>(*moved));
  return moved;
}

}  // namespace

std::expected<std::uint64_t, std::string> return_orphaned_uploads(const runtime::SleepFn& sleep) {
  const auto ids = held_uploads::orphaned();
  if (ids.empty()) return 0;
  database::Params params(ids.begin(), ids.end());
  const std::string sql = fmt::format("{}({})", kReturnOrphanedSql,
                                      database::repositories::sql_placeholders(ids.size()));
  auto returned = move_back(database::kQueueReturnOrphanedUploads, sql,
                            "Erro ao devolver uploads órfãos: ", sleep, false, params);
  // Done with, whether moved now or no longer in flight (another user's, or finished); one held
  // again (its worker has not let go yet, or it was claimed anew) waits for the next run.
  if (returned) {
    std::vector<std::string> done;
    for (const auto& id : ids) {
      if (!held_uploads::is_held(id)) done.push_back(id);
    }
    held_uploads::forget_orphaned(done);
  }
  if (returned && *returned > 0) {
    telemetry::info(
        kTarget,
        fmt::format("[Recovery] {} uploads sem status gravado voltaram para 'pending'", *returned));
  }
  return returned;
}

std::expected<std::uint64_t, std::string> force_recover_all_uploading(
    const runtime::SleepFn& sleep) {
  auto recovered = move_back(database::kQueueForceRecoverAllUploading, kRecoverSql,
                             "Erro ao forçar recuperação: ", sleep, true);
  if (recovered && *recovered > 0) {
    telemetry::info(
        kTarget,
        fmt::format("[Recovery] 🔥 FORÇADO: {} uploads em 'uploading' voltaram para 'pending'",
                    *recovered));
  }
  return recovered;
}

std::expected<std::uint64_t, std::string> recover_stalled_uploads(const runtime::SleepFn& sleep) {
  // No pool: its text unchanged, without a retry.
  if (auto pool = database::get_pool(); !pool) return std::unexpected(pool.error());
  // First the rows known to have no one writing them, then the age bands.
  auto orphans = return_orphaned_uploads(sleep);
  auto recovered = move_back(database::kQueueRecoverStalledUploads, kRecoverStalledSql,
                             "Erro ao recuperar uploads travados: ", sleep);
  if (recovered && *recovered > 0) {
    telemetry::info(kTarget,
                    fmt::format("[Recovery] ⚠️ Recuperados {} uploads travados em 'uploading'",
                                *recovered));
  }
  if (!orphans) return orphans;
  if (recovered) *recovered += *orphans;
  return recovered;
}

void periodic_recovery(PeriodicRecoverySettings settings) {
  if (!settings.wait_for_database) {
    settings.wait_for_database = [] { database::wait_for_database_initialized(); };
  }
  if (!settings.recover) settings.recover = [] { return recover_stalled_uploads(); };
  if (!settings.sleep) {
    settings.sleep = [](std::chrono::milliseconds duration) {
      runtime::sleep_plain(duration);
      return true;
    };
  }

  telemetry::debug(kTarget, "[Main] - começando worker de recuperação periódica");
  settings.wait_for_database();

  if (auto recovered = settings.recover(); !recovered) {
    // Signed out meanwhile: nothing is wrong, the next run finds the next user's database.
    const auto level = shared::contains(recovered.error(), "não inicializado")
                           ? telemetry::Level::Info
                           : telemetry::Level::Error;
    telemetry::log(level, kTarget,
                   fmt::format("[Recovery] - erro na recuperação inicial: {}", recovered.error()));
  } else if (*recovered > 0) {
    telemetry::info(kTarget, "[Recovery] - recuperação inicial concluída",
                    {{"recovered_count", *recovered}});
  }

  while (settings.sleep(settings.period)) {
    if (auto recovered = settings.recover(); !recovered) {
      telemetry::warn(kTarget, "[Recovery] - erro na recuperação periódica",
                      {telemetry::error_field("error", recovered.error())});
    } else if (*recovered > 0) {
      telemetry::info(kTarget, fmt::format("[Recovery] ✅ Recuperação executada: {} uploads "
                                           "recuperados",
                                           *recovered));
    }
  }
}

void start_periodic_recovery(PeriodicRecoverySettings settings) {
  runtime::start_thread("stall-recovery", [settings = std::move(settings)](std::stop_token) {
    periodic_recovery(settings);
  }).detach();
}

}  // namespace tovrel::modules::upload
