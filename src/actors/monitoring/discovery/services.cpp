/*
 * Builds the set of functions through which the discovery actor reaches the real scanner, watcher
 * and path cleanup. One WatchRuntime is created per call and captured by the scan, watch,
 * readiness and drop functions, so the waits that a scan leaves and those that watcher events
 * start run on the same timer and executor. Each call reads senders, pending paths and work ticket
 * from the actor at that moment, which ties its work to the start then current.
 */
#include "actors/monitoring/discovery/services.hpp"

#include "actors/monitoring/discovery/actor.hpp"
#include "actors/monitoring/discovery/watcher.hpp"
#include "actors/registry_access.hpp"
#include "modules/targets/cleanup.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::discovery {

namespace {
constexpr std::string_view kTarget = "monitoring.discovery";
}

DiscoveryServices bound_discovery_services(DiscoverySettings settings,
                                           platform::FsWatcherFactory make_watcher,
                                           const platform::FileSystem& fs) {
  // The empty members are the intake and the resend step; the WatchRuntime constructor fills them
  // with the defaults. `fs` is kept by address, so it must outlive each copy of the returned
  // services and the watcher threads.
  auto watch = std::make_shared<WatchRuntime>(
      WatchRuntime::Options{std::move(settings), {}, std::move(make_watcher), {}, &fs});
  DiscoveryServices services;
  services.scan = [watch](DiscoveryActor& actor, const std::string& target_id,
                          const std::string& directory, const std::string& root, bool recursive) {
    ScanOptions options;
    options.settings = watch->settings();
    options.intake = watch->intake();
    options.fs = &watch->fs();
    // The target shares the actor's pending paths, so a file that an event already put in a wait
    // is recognised by the scan and left alone.
    options.deferral = watch->deferral(WatchTarget{target_id,
                                                   root,
                                                   recursive,
                                                   actor.checksum_sender(),
                                                   actor.self_sender(),
                                                   actor.pending_paths(),
                                                   {},
                                                   actor.work_ticket()});
    // The same start as in the deferral's target: when it goes stale, the scan and the waits it
    // left behind both end.
    options.ticket = actor.work_ticket();
    return discover_recursive_impl(target_id, directory, root, actor.checksum_sender(), recursive,
                                   options);
  };
  services.start_watching = [watch](DiscoveryActor& actor, const std::string& target_id,
                                    const std::string& root_path, bool recursive) {
    return start_watching(actor, watch, target_id, root_path, recursive);
  };
  // The `true` for recursive has no effect here, as a readiness wait does not read it. A false
  // result means a wait already runs for the path, which is just as good, so it is dropped.
  services.await_ready = [watch](DiscoveryActor& actor, const std::string& target_id,
                                 const std::string& path, const std::string& root) {
    (void)watch->wait_for_ready(WatchTarget{target_id,
                                            root,
                                            true,
                                            actor.checksum_sender(),
                                            actor.self_sender(),
                                            actor.pending_paths(),
                                            {},
                                            actor.work_ticket()},
                                path);
  };
  services.drop_waits = [watch](const std::optional<std::string>& target_id) {
    watch->drop_waits(target_id);
  };
  services.handle_path_not_found = [](const std::shared_ptr<platform::AppHandle>& app,
                                      const std::string& target_id, const std::string& path) {
    modules::targets::cleanup::handle_path_not_found(app, target_id, path,
                                                     actors::stop_watching_through());
  };
  // The actor has dropped the watch already: nothing left to stop.
  services.handle_root_lost = [](const std::shared_ptr<platform::AppHandle>& app,
                                 const std::string& target_id, const std::string& path) {
    modules::targets::cleanup::handle_root_lost(
        app, target_id, path,
        [](const std::string&) -> std::expected<void, std::string> { return {}; });
  };
  return services;
}

}  // namespace tovrel::actors::monitoring::discovery
