#include "modules/tray/polling.hpp"

#include <utility>

#include "database/connection.hpp"
#include "modules/i18n/i18n.hpp"
#include "modules/tray/icon.hpp"
#include "modules/tray/metrics.hpp"
#include "modules/tray/state.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "runtime/tick_schedule.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::tray {
namespace {

constexpr std::string_view kTarget = "app::modules::tray::polling";

}  // namespace

TickDecision decide_tick(const TickFacts& f) {
  const bool visible_change = f.total_in_queue != f.last_queue_count || f.paused != f.last_paused ||
                              f.active_now != 0 || f.locale_version != f.drawn_locale_version;
  if (!visible_change) return TickDecision::nothing_to_show;
  if (f.now - f.last_interaction < kInteractionHoldSeconds) return TickDecision::held;
  return TickDecision::redraw;
}

TrayPoller::TrayPoller(PollingSettings settings) : settings_(std::move(settings)) {
  if (!settings_.unix_now) settings_.unix_now = unix_seconds_now;
  if (!settings_.collect) {
    settings_.collect = [](const CollectSettings& c) { return collect_metrics_async(c); };
  }
  rows_subscription_ =
      database::on_queue_changed([signalled = rows_signalled_] { signalled->store(true); });
}

bool TrayPoller::start(std::stop_token stop) {
  telemetry::debug(kTarget, "[Tray] - iniciando polling de estatísticas...");
  // A pool is enough: the bootstrap loaded the pause switch before it published the pool.
  do {
    if (!runtime::sleep_for(stop, settings_.database_wait)) return false;
  } while (!database::get_pool());
  telemetry::debug(kTarget, "[Tray] - banco inicializado, iniciando atualizações...");
  force_update_tray();
  drawn_locale_version_ = i18n::LOCALE_VERSION().load();
  return true;
}

TickDecision TrayPoller::tick() {
  CollectSettings collect;
  auto pool = database::get_pool();
  const bool same_database = pool && counted_pool_.lock() == *pool;
  const bool recount = !counted_ || !same_database || rows_signalled_->exchange(false) ||
                       last_active_ != 0 || ++ticks_since_count_ >= kRecountTicks;
  if (!recount) collect.known_counts = counted_;
  const auto facts_of = [&](std::int64_t total, std::uint64_t active) {
    return TickFacts{.total_in_queue = total,
                     .active_now = active,
                     .paused = UPLOADS_PAUSED.load(),
                     .last_queue_count = LAST_QUEUE_COUNT.load(),
                     .last_paused = LAST_PAUSED_STATE.load(),
                     .locale_version = i18n::LOCALE_VERSION().load(),
                     .drawn_locale_version = drawn_locale_version_,
                     .now = settings_.unix_now(),
                     .last_interaction = LAST_TRAY_INTERACTION.load()};
  };
  // Nothing queued or in flight at the last count and no worker since: none can be in a
  // transfer now, so the pool is asked only when the tray must be drawn anyway. The processor
  // and memory sample is read only by the figures drawn or sent, so it waits for them too
  // (reading /proc/stat every second was most of the idle program's processor time); the
  // first figures after a quiet spell are then its average.
  if (!recount && counted_->total == 0 && last_active_ == 0 &&
      decide_tick(facts_of(0, 0)) == TickDecision::nothing_to_show) {
    return TickDecision::nothing_to_show;
  }
  const TrayStats stats = settings_.collect(collect);
  if (recount) {
    counted_ = QueueCounts{stats.total_in_queue, stats.pending_count};
    counted_pool_ = pool ? *pool : nullptr;
    ticks_since_count_ = 0;
  }
  last_active_ = stats.active_now;
  const TickFacts facts = facts_of(stats.total_in_queue, stats.active_now);
  const auto decision = decide_tick(facts);
  if (decision != TickDecision::redraw) return decision;
  update_menu_safe(stats, facts.paused);
  emit_stats(stats, facts.paused);
  LAST_QUEUE_COUNT.store(stats.total_in_queue);
  LAST_PAUSED_STATE.store(facts.paused);
  drawn_locale_version_ = facts.locale_version;
  return decision;
}

void TrayPoller::run(std::stop_token stop) {
  if (!start(stop)) return;
  runtime::TickSchedule schedule(std::chrono::steady_clock::now(), settings_.interval,
                                 runtime::MissedTicks::Skip);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (schedule.take_if_due(now)) {
      tick();
      continue;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(schedule.next_due() - now);
    if (!runtime::sleep_for(stop, wait)) return;
  }
}

void spawn_tray_polling_task(PollingSettings settings) {
  runtime::spawn("tray-polling", [settings = std::move(settings)]() mutable {
    TrayPoller poller(std::move(settings));
    poller.run({});
  });
}

}  // namespace tovrel::modules::tray
