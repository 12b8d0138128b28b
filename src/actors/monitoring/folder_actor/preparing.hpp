#pragma once
// Uploads waiting for their remote folder: one run takes one target, makes sure the remote
// folder of each of its (subfolder, media kind) groups exists, parents first, and releases the
// resolved groups to the queue; a group whose folder cannot be had counts one attempt on its
// rows, the fifth failing them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actors/registry_access.hpp"
#include "database/repositories/preparing_uploads.hpp"
#include "runtime/sleep.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::folder_actor {

// Value of the `target` field every line of the folder actor carries.
inline constexpr std::string_view kFolderTargetField = "monitoring.folder";
inline constexpr std::int64_t kMaxGroupAttempts = 5;
inline constexpr std::size_t kIdsPerStatement = 100;

// One log line of the folder actor: its module's logging target and, first among the fields,
// target = "monitoring.folder".
void folder_log(telemetry::Level level, std::string_view message,
                std::vector<telemetry::Field> fields = {});

// The error says no database is open yet (before login, or between a reset and the next
// bootstrap): case-sensitive "Database não inicializado", "Faça login primeiro" or
// "not initialized".
bool reports_missing_database(std::string_view error);

struct PreparingOptions {
  runtime::SleepFn sleep = runtime::sleep_plain;  // the write retry's waits
  const RegistryCell* registry = nullptr;         // the cleanup's; null: ACTOR_REGISTRY
};

// The remote folder id of one group (none for the root), or its error text.
std::expected<std::optional<std::int64_t>, std::string> process_folder_group(
    const database::repositories::preparing_uploads::PreparingGroup& group);

// One run; a vanished target is handed to the cleanup and the run ends with success.
std::expected<void, std::string> process_preparing_uploads(const PreparingOptions& options = {});

}  // namespace tovrel::actors::monitoring::folder_actor
