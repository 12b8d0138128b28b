/*
 * Looks up one published set of channel senders and passes requests through it. init_actor_system
 * claims the manager cell, has spawn_all create the channels, start the threads and fill a fresh
 * registry, and then sets the registry cell; before that last step lookups fail with the
 * not-initialised text. The request functions look the registry up on each call, pick a member and
 * send. Those that need an answer put one half of a one-shot into the message and wait on the
 * other. Failures come back as text. The two stop calls mark the stop generations before they
 * send, and that order must stay.
 */
#include "actors/registry.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "actors/monitoring/checksum_actor.hpp"
#include "actors/monitoring/discovery/actor.hpp"
#include "actors/monitoring/stop_generation.hpp"
#include "actors/monitoring/sync_actor/actor.hpp"
#include "actors/upload/metrics_actor.hpp"
#include "actors/upload/pool_actor.hpp"
#include "actors/upload/queue_actor.hpp"
#include "database/connection.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/thread.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors {

namespace {

constexpr std::string_view kTarget = "app::actors";

using monitoring::ChecksumMessage;
using monitoring::DiscoveryMessage;
using monitoring::FolderMessage;
using monitoring::SyncMessage;

// Actor threads run for the life of the process; nothing joins them at exit.
void start_actor(std::string name, std::function<void()> body) {
  // The wrapper ignores the thread's own stop token, and the handle is detached, so body has to
  // own what it uses. That is why the lambdas in spawn_all capture handles and settings by value:
  // that function returns while the actors still run.
  runtime::start_thread(std::move(name), [body = std::move(body)](std::stop_token) {
    body();
  }).detach();
}

// M is deduced from the member pointer, so &ActorRegistry::sync yields a Sender<SyncMessage>
// without a cast, and a mismatch between accessor and member does not compile.
template <class M>
std::expected<Sender<M>, std::string> member(const RegistryCell& cell,
                                             Sender<M> ActorRegistry::*field,
                                             std::string_view actor) {
  // This local pointer keeps the registry alive while sender refers into it. The sender is copied
  // out at the end, so callers hold no reference into the registry.
  auto registry = get_registry(cell);
  if (!registry) return std::unexpected(registry.error());
  const Sender<M>& sender = (**registry).*field;
  // An empty sender tests false, so a registry published without its sync member answers
  // "SyncActor channel não disponível" instead of failing later at the send.
  if (!sender) return std::unexpected(std::string(actor) + " channel não disponível");
  return sender;
}

}  // namespace

// The cell is allocated once and never deleted. Detached actor threads may still look something up
// while the process exits, and a plain static object could be destroyed under them.
RegistryCell& ACTOR_REGISTRY() {
  static auto* cell = new RegistryCell();
  return *cell;
}

// Never deleted either. It is a cell of its own because it is set before the first thread starts,
// while the registry cell can be set only once the registry is full.
ManagerCell& ACTOR_MANAGER() {
  static auto* cell = new ManagerCell();
  return *cell;
}

std::expected<std::shared_ptr<const ActorRegistry>, std::string> get_registry(
    const RegistryCell& cell) {
  // Two cases end in the same text: a cell that was never set, and a cell set to a null pointer.
  auto registry = cell.get();
  if (!registry || !*registry) return std::unexpected(std::string(kNotInitializedText));
  return *registry;
}

// The accessors from here on differ only in the member and in the actor name that starts the
// missing-channel text.
std::expected<Sender<SyncMessage>, std::string> sync_sender(const RegistryCell& cell) {
  return member(cell, &ActorRegistry::sync, "SyncActor");
}

std::expected<Sender<DiscoveryMessage>, std::string> discovery_sender(const RegistryCell& cell) {
  return member(cell, &ActorRegistry::discovery, "DiscoveryActor");
}

std::expected<Sender<FolderMessage>, std::string> folder_sender(const RegistryCell& cell) {
  return member(cell, &ActorRegistry::folder, "FolderActor");
}

std::expected<Sender<ChecksumMessage>, std::string> checksum_sender(const RegistryCell& cell) {
  return member(cell, &ActorRegistry::checksum, "ChecksumActor");
}

std::expected<Sender<upload::PoolMessage>, std::string> pool_sender(const RegistryCell& cell) {
  return member(cell, &ActorRegistry::pool, "PoolActor");
}

std::expected<Sender<upload::QueueMessage>, std::string> queue_sender(const RegistryCell& cell) {
  return member(cell, &ActorRegistry::queue, "QueueActor");
}

std::expected<Sender<upload::MetricsMessage>, std::string> metrics_sender(
    const RegistryCell& cell) {
  return member(cell, &ActorRegistry::metrics, "MetricsActor");
}

std::expected<std::shared_ptr<monitoring::MonitoringCoordinator>, std::string> coordinator(
    const RegistryCell& cell) {
  // This does not go through member, because the coordinator is a shared object and not a Sender,
  // and its missing text has a different form. The caller gets shared ownership.
  auto registry = get_registry(cell);
  if (!registry) return std::unexpected(registry.error());
  if (!(*registry)->coordinator) return std::unexpected(std::string(kCoordinatorMissingText));
  return (*registry)->coordinator;
}

std::expected<void, std::string> send_checksum(ChecksumMessage message, const RegistryCell& cell) {
  auto sender = checksum_sender(cell);
  if (!sender) return std::unexpected(sender.error());
  // Success says that the message was sent, not that a checksum was computed; the result does not
  // come back through this call.
  return send_message(*sender, std::move(message));
}

std::expected<void, std::string> send_stop_watching(std::string target_id,
                                                    const RegistryCell& cell) {
  auto sender = discovery_sender(cell);
  // A failed lookup returns before the generation is marked, so after this error the target's work
  // is not stale.
  if (!sender) return std::unexpected(sender.error());
  // Before the message: the actor may be busy with this very target's scan.
  monitoring::stop_generations().stop(target_id);
  // target_id is moved only here, after stop() has read it. Swapping the two steps would hand
  // stop() a moved-from string.
  return send_message<DiscoveryMessage>(
      *sender, monitoring::StopWatching{.target_id = std::move(target_id)});
}

std::expected<upload::PoolMetrics, std::string> ask_pool_metrics(std::chrono::milliseconds wait,
                                                                 const RegistryCell& cell) {
  auto sender = pool_sender(cell);
  if (!sender) return std::unexpected(sender.error());
  auto [reply, answer] = runtime::oneshot<upload::PoolMetrics>();
  // The reply half travels inside the message, while answer stays here. The waiting time starts
  // after the send, so `wait` covers the reply alone.
  auto sent =
      send_message<upload::PoolMessage>(*sender, upload::GetMetrics{.reply = std::move(reply)});
  if (!sent) return std::unexpected(sent.error());
  auto metrics = answer.recv_for(wait);
  if (!metrics) {
    // A timeout means that no figures came in time. The other error means that the reply half went
    // away unanswered, hence the channel-closed text.
    if (metrics.error() == runtime::RecvError::Timeout) {
      return std::unexpected(std::string("Timeout ao obter métricas do PoolActor"));
    }
    return std::unexpected(std::string("Erro ao receber métricas: ") + std::string(kChannelClosed));
  }
  return *metrics;
}

modules::tray::AskPoolFn pool_metrics_through(const RegistryCell& cell) {
  // The function keeps a reference, so `cell` must outlive it; a caller with a cell of its own has
  // to see to that. The registry is looked up at each call, so the function may be made before the
  // actors start.
  return [&cell](std::chrono::milliseconds wait) { return ask_pool_metrics(wait, cell); };
}

std::function<std::expected<void, std::string>(const std::string&)> stop_watching_through(
    const RegistryCell& cell) {
  // The same lifetime rule holds here: `cell` is captured by reference and must live as long as
  // the returned function.
  return [&cell](const std::string& target_id) { return send_stop_watching(target_id, cell); };
}

std::expected<void, std::string> send_await_file_ready(std::string target_id, std::string path,
                                                       const RegistryCell& cell) {
  auto sender = discovery_sender(cell);
  if (!sender) return std::unexpected(sender.error());
  // The fields are filled by position and both are strings, so swapping the id and the path would
  // still compile.
  return send_message<DiscoveryMessage>(
      *sender, monitoring::AwaitFileReady{std::move(target_id), std::move(path)});
}

std::expected<monitoring::ActiveMonitors, std::string> get_active_monitors(
    const RegistryCell& cell) {
  auto sender = discovery_sender(cell);
  if (!sender) return std::unexpected(sender.error());
  auto [reply, answer] = runtime::oneshot<monitoring::ActiveMonitors>();
  if (auto sent = send_message<DiscoveryMessage>(
          *sender, monitoring::GetActiveMonitors{.reply = std::move(reply)});
      !sent) {
    return std::unexpected(sent.error());
  }
  // Do not call this on the discovery actor's own thread: that thread has to give the answer, so
  // it would wait for itself.
  auto monitors = answer.recv();
  if (!monitors) {
    return std::unexpected(std::string("Erro ao receber resposta de GetActiveMonitors: ") +
                           std::string(kChannelClosed));
  }
  return std::move(*monitors);
}

std::expected<bool, std::string> stop_all_watching(std::chrono::milliseconds limit,
                                                   const RegistryCell& cell) {
  // The deadline is fixed before the first step, because stopping the generations and waiting for
  // the reply draw on the same limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Unlike in send_stop_watching, this comes before the lookup, so running work goes stale even
  // when the call then returns an error.
  monitoring::stop_generations().stop_all(limit);
  auto sender = discovery_sender(cell);
  if (!sender) return std::unexpected(sender.error());
  if (auto sent = send_message<DiscoveryMessage>(*sender, monitoring::StopAllWatching{}); !sent) {
    return std::unexpected(sent.error());
  }
  // The question serves as a marker: it is queued behind StopAllWatching, so an answer shows that
  // the actor has got past the stop. The list itself is not used.
  auto [reply, answer] = runtime::oneshot<monitoring::ActiveMonitors>();
  if (auto sent = send_message<DiscoveryMessage>(
          *sender, monitoring::GetActiveMonitors{.reply = std::move(reply)});
      !sent) {
    return std::unexpected(sent.error());
  }
  // With a limit of 2000 ms and 1500 ms spent, 500 ms are left for the reply. With 2100 ms spent
  // the difference is -100, which is raised to 0.
  const auto left =
      std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now()));
  // A timeout and a dropped reply both give false. The error value is kept for a failed lookup or
  // send.
  return answer.recv_for(left).has_value();
}

std::expected<void, std::string> stop_folder_ticks(const RegistryCell& cell) {
  // The folder actor received a token of this registry's stop source in spawn_all, so the request
  // reaches its run. A stop source cannot be reset, and asking twice changes nothing.
  auto registry = get_registry(cell);
  if (!registry) return std::unexpected(registry.error());
  (*registry)->folder_ticks.request_stop();
  return {};
}

std::expected<void, std::string> init_actor_system(std::shared_ptr<platform::AppHandle> app,
                                                   ActorSystemSettings settings) {
  // The tray's figures come from this pool from now on (and its absence while it is gone).
  modules::tray::set_process_pool(pool_metrics_through(ACTOR_REGISTRY()));
  // Only this overload touches the tray; the one that takes cells leaves it alone. A tray question
  // that arrives before the registry is published gets the not-initialised text.
  return init_actor_system(std::move(app), std::move(settings), ACTOR_MANAGER(), ACTOR_REGISTRY());
}

std::expected<void, std::string> init_actor_system(std::shared_ptr<platform::AppHandle> app,
                                                   ActorSystemSettings settings,
                                                   ManagerCell& manager, RegistryCell& registry) {
  telemetry::info(kTarget, "[ActorRegistry] - inicializando...");
  // Setting the cell is the claim. Of two callers at once one succeeds, and the other returns
  // before it has created a channel or a thread.
  if (!manager.set(std::make_shared<ActorManagerSlot>())) {
    return std::unexpected(std::string("ActorManager já foi inicializado"));
  }
  // The registry is filled while private and published whole, so a lookup finds either nothing or
  // all the members. An actor that looks up another one during spawn_all gets the not-initialised
  // text.
  auto filled = std::make_shared<ActorRegistry>();
  spawn_all(*filled, app, settings);
  // Pass cells that belong together: the manager guard then lets one caller get this far, and the
  // set succeeds. The threads are already running at this point.
  if (!registry.set(std::move(filled))) {
    return std::unexpected(std::string("ActorRegistry já foi inicializado"));
  }
  return {};
}

void spawn_all(ActorRegistry& registry, const std::shared_ptr<platform::AppHandle>& app,
               const ActorSystemSettings& settings) {
  // The channels all exist before the first thread starts, because some actors take the channels
  // of others: discovery takes checksum, and the pool takes queue and metrics.
  auto folder = runtime::Channel<FolderMessage>::create();
  auto checksum = runtime::Channel<ChecksumMessage>::create();
  auto discovery = runtime::Channel<DiscoveryMessage>::create();
  auto sync = runtime::Channel<SyncMessage>::create();
  auto metrics = runtime::Channel<upload::MetricsMessage>::create();
  auto queue = runtime::Channel<upload::QueueMessage>::create();
  auto pool = runtime::Channel<upload::PoolMessage>::create();

  // 1. FolderActor: preparing uploads every period, enqueue requests between runs.
  start_actor("folder-actor",
              [app, folder, timings = settings.folder, stop = registry.folder_ticks.get_token()] {
                // The token passed to run comes from the registry, not from the thread, whose own
                // token start_actor ignores.
                monitoring::folder_actor::FolderActor(app, folder, timings).run(stop);
              });
  // 2. ChecksumActor.
  start_actor("checksum-actor", [checksum] { monitoring::ChecksumActor(checksum).run(); });
  // 3. DiscoveryActor, with the scanner, watcher and path cleanup bound for the running system.
  start_actor("discovery-actor", [app, discovery, checksum, timings = settings.discovery] {
    monitoring::discovery::DiscoveryActor(app, discovery, checksum, discovery,
                                          monitoring::discovery::bound_discovery_services(timings))
        .run();
  });
  // 4. SyncActor.
  start_actor("sync-actor", [app, sync, sync_settings = settings.sync] {
    monitoring::sync_actor::SyncActor(app, sync, sync_settings).run();
  });
  // 5. MetricsActor: its figures run from now; it needs no database.
  start_actor("metrics-actor", [metrics, started = std::chrono::steady_clock::now()] {
    // `started` is read on the starting thread when the lambda is built, so a late-scheduled
    // thread does not shift the beginning of the figures.
    upload::MetricsActor(metrics, started).run();
  });
  // 6. QueueActor.
  start_actor("queue-actor", [queue, timings = settings.upload.queue] {
    upload::QueueActor(queue, timings).run();
  });
  // 7. PoolActor: its first workers start now and wait at the queue actor for the database.
  start_actor("pool-actor", [pool, queue, metrics, timings = settings.upload] {
    // The pool actor gets the whole upload settings, whose queue part is what the queue actor
    // received, so both see the same values.
    upload::PoolActor(pool, queue, metrics, timings).run();
  });

  // 8. The coordinator works on its own copies of the sync and discovery senders.
  registry.coordinator = std::make_shared<monitoring::MonitoringCoordinator>(app, sync, discovery,
                                                                             settings.coordinator);

  // No lock is needed, since the registry is not published yet. folder_ticks is left out on
  // purpose: the folder actor already holds a token of it, and a new stop source would cut that
  // link.
  registry.sync = sync;
  registry.discovery = discovery;
  registry.folder = folder;
  registry.checksum = checksum;
  registry.pool = pool;
  registry.queue = queue;
  registry.metrics = metrics;
}

}  // namespace tovrel::actors
