#pragma once
// What the discovery actor calls out to: the recursive scanner, the start of a watcher and the
// cleanup after a vanished folder. The actor takes them at construction, so tests use fakes.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "actors/channels.hpp"
#include "actors/monitoring/checksum_message.hpp"
#include "actors/monitoring/discovery/scanner.hpp"
#include "actors/monitoring/discovery/settings.hpp"
#include "platform/app_handle.hpp"
#include "platform/fs_watcher.hpp"
#include "platform/local_filesystem.hpp"

namespace tovrel::actors::monitoring::discovery {

class DiscoveryActor;

// The actor (its checksum sender, its own sender, the keys of the readiness waits), target id,
// directory to scan, monitoring root, recursive.
using ScanFn = std::function<std::expected<ScanStats, std::string>(
    DiscoveryActor& actor, const std::string& target_id, const std::string& directory,
    const std::string& root, bool recursive)>;

// Runs to its end: stores the target's watcher in the actor, or fails with
// "Erro ao iniciar watching: ...".
using StartWatchingFn = std::function<std::expected<void, std::string>(
    DiscoveryActor& actor, const std::string& target_id, const std::string& root_path,
    bool recursive)>;

// Runs to its end inside the actor; reports its own failures in the log.
using PathNotFoundFn = std::function<void(const std::shared_ptr<platform::AppHandle>& app,
                                          const std::string& target_id, const std::string& path)>;

// Starts a readiness wait for a file of the target's tree (target id, file, monitoring root),
// unless one runs already for it; the wait hands a ready file to the intake.
using AwaitReadyFn = std::function<void(DiscoveryActor& actor, const std::string& target_id,
                                        const std::string& path, const std::string& root)>;

// Ends the readiness waits of the target (of every target when absent) and frees their paths.
using DropWaitsFn = std::function<void(const std::optional<std::string>& target_id)>;

struct DiscoveryServices {
  ScanFn scan;
  StartWatchingFn start_watching;
  PathNotFoundFn handle_path_not_found;
  // The watched root went away while watched; empty: only the log says so.
  PathNotFoundFn handle_root_lost{};
  AwaitReadyFn await_ready{};
  DropWaitsFn drop_waits{};
  // Returns once the user database is ready; empty: database::wait_for_database_initialized.
  std::function<void()> wait_for_database;
  // Runs once a start's walk and intake have answered; empty: database::give_memory_back.
  std::function<void()> give_memory_back{};
};

// The services the running system binds: the real scanner and watcher, sharing one timer and
// executor built from settings. The path cleanup only logs until its module binds it here.
// make_watcher: empty, inotify as the system sets it up. Files are read through `fs`.
DiscoveryServices bound_discovery_services(
    DiscoverySettings settings = {}, platform::FsWatcherFactory make_watcher = {},
    const platform::FileSystem& fs = platform::real_filesystem());

}  // namespace tovrel::actors::monitoring::discovery
