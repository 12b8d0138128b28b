/*
 * Fills the bootstrap's hook slots with lambdas that call maintenance, upload recovery, the pause
 * state and the queue count, so the calls run when the bootstrap invokes them and not at
 * registration.
 */
#include "modules/maintenance/bootstrap_hooks.hpp"

#include "database/bootstrap.hpp"
#include "database/pending_signal.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "modules/maintenance/maintenance.hpp"
#include "modules/tray/state.hpp"
#include "modules/upload/recovery.hpp"

namespace tovrel::modules::maintenance {

void install_bootstrap_hooks() {
  database::set_maintenance_hook(
      [] { return run_maintenance_with_mode(MaintenanceMode::Startup); });
  database::set_recovery_hook([] { return upload::force_recover_all_uploading(); });
  database::set_load_stored_state_hook(
      [](const database::PoolHandle& pool) { tray::initialize_pause_state(pool); });
  // A back-off window the previous database opened must not hold this one's waiting rows.
  database::set_opened_hook([](const database::PoolHandle& pool) {
    // get_queue_size takes no pool, so the one just opened is bound for this scope to be the one
    // counted.
    database::PoolBinding bound(pool);
    if (auto waiting = database::repositories::queue::get_queue_size(); waiting && *waiting > 0) {
      database::signal_pending_rows(static_cast<std::size_t>(*waiting));
    }
  });
}

}  // namespace tovrel::modules::maintenance
