#include "modules/maintenance/bootstrap_hooks.hpp"

#include "database/bootstrap.hpp"
#include "modules/maintenance/maintenance.hpp"
#include "modules/upload/recovery.hpp"

namespace tovrel::modules::maintenance {

void install_bootstrap_hooks() {
  database::set_maintenance_hook([] { return run_maintenance_with_mode(MaintenanceMode::Startup); });
  database::set_recovery_hook([] { return upload::force_recover_all_uploading(); });
}

}  // namespace tovrel::modules::maintenance
