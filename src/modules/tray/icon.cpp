/*
 * Creates the tray icon, reacts to its events and pushes fresh figures to it and to the page.
 * create_tray fills two mutex-guarded slots, one for the backend and one for the application
 * handle, and update_menu_safe and emit_stats do nothing until the handle is there. Redrawing
 * holds the icon's mutex while the main thread works, whereas the handle's mutex is held just long
 * enough to copy or store the pointer.
 */
#include "modules/tray/icon.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <utility>

#include "modules/system/metrics.hpp"
#include "modules/tray/metrics.hpp"
#include "modules/tray/state.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::tray {
namespace {

constexpr std::string_view kTarget = "app::modules::tray::icon";

std::shared_ptr<platform::AppHandle> stored_handle() {
  auto& slot = icon::APP_HANDLE();
  std::lock_guard lock(slot.mutex);
  // The copy shares ownership, so the caller can use the handle after the lock is gone.
  return slot.handle;
}

}  // namespace

namespace icon {
IconSlot& TRAY_ICON() {
  static auto* slot = new IconSlot();
  return *slot;
}
HandleSlot& APP_HANDLE() {
  static auto* slot = new HandleSlot();
  return *slot;
}
}  // namespace icon

std::string tooltip_text(const TrayStats& s, bool paused) {
  // The pause outranks running workers, and these outrank the queue: with 2 workers still active
  // and 7 queued, a paused tray shows "7 na fila".
  if (paused) return fmt::format("Tovrel Uploader - ⏸️ PAUSADO\n{} na fila", s.total_in_queue);
  if (s.active_now != 0) {
    // An infinite or NaN speed is shown as 0.0 instead of being printed as text such as "inf".
    const double mbps = std::isfinite(s.throughput_mbps) ? s.throughput_mbps : 0.0;
    return fmt::format("Tovrel Uploader\n📤 {}/{} workers ativos\n🚀 {:.1f} MB/s", s.active_now,
                       s.workers, mbps);
  }
  if (s.total_in_queue <= 0) return kTrayTooltip;
  return fmt::format("Tovrel Uploader\n{} aguardando na fila", s.total_in_queue);
}

std::expected<void, std::string> create_tray(std::shared_ptr<platform::AppHandle> app,
                                             std::shared_ptr<platform::TrayBackend> backend) {
  telemetry::debug(kTarget, "[Tray] - configurando tray icon...");
  auto menu = build_menu(TrayStats{}, false);
  auto image = app->default_window_icon();
  if (!image) return std::unexpected(std::string(kNoIconText));
  // The callbacks hold a weak pointer, so they do not keep the application handle alive, and an
  // event that comes after its end does nothing.
  std::weak_ptr<platform::AppHandle> weak = app;
  platform::TrayIconSetup setup{
      .icon = std::move(*image),
      .menu = std::move(menu),
      .tooltip = kTrayTooltip,
      .menu_on_left_click = false,
      .on_menu =
          [weak](const std::string& id) {
            if (auto handle = weak.lock()) handle_menu_event(*handle, id);
          },
      .on_icon =
          [weak](const platform::TrayIconEvent& event) {
            if (auto handle = weak.lock()) handle_icon_event(*handle, event);
          },
  };
  // On failure both slots stay empty, so later refreshes return early.
  if (auto built = backend->create(std::move(setup)); !built) return built;
  {
    auto& slot = icon::TRAY_ICON();
    std::lock_guard lock(slot.mutex);
    slot.icon = std::move(backend);
  }
  {
    auto& slot = icon::APP_HANDLE();
    std::lock_guard lock(slot.mutex);
    slot.handle = std::move(app);
  }
  telemetry::debug(kTarget, "[Tray] - tray icon configurado com sucesso");
  return {};
}

void handle_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event) {
  // Stamped before the filter, so hovers and other buttons count as interaction too.
  stamp_tray_interaction();
  if (event.kind != platform::TrayIconEventKind::click ||
      event.button != platform::TrayMouseButton::left ||
      event.state != platform::TrayButtonState::up) {
    return;
  }
  if (!app.has_window(platform::kMainWindow)) return;
  (void)app.show_window(platform::kMainWindow);
  (void)app.focus_window(platform::kMainWindow);
}

void update_menu_safe(const TrayStats& stats, bool paused) {
  auto app = stored_handle();
  if (!app) return;
  // Menu and tooltip are built before the icon's lock is taken, which keeps the locked part to the
  // installation itself.
  const auto menu = build_menu(stats, paused);
  const auto tooltip = tooltip_text(stats, paused);
  auto& slot = icon::TRAY_ICON();
  std::lock_guard lock(slot.mutex);
  if (!slot.icon) return;
  auto& tray = *slot.icon;
  try {
    // The lambda borrows the menu, the tooltip and the backend by reference; this relies on
    // run_on_main waiting until it has run.
    app->run_on_main([&] {
      (void)tray.set_menu(menu);
      (void)tray.set_tooltip(tooltip);
    });
  } catch (const std::exception& e) {
    telemetry::debug(kTarget, std::string("[Tray] - erro ao atualizar menu: ") + e.what());
  }
}

void force_update_tray() {
  system::update_system_metrics();
  const auto stats = basic_stats();
  // Read once, so the state drawn and the state recorded below cannot differ if the pause changes
  // in between.
  const bool paused = UPLOADS_PAUSED.load();
  update_menu_safe(stats, paused);
  LAST_QUEUE_COUNT.store(stats.total_in_queue);
  LAST_PAUSED_STATE.store(paused);
}

void emit_stats(const TrayStats& stats, bool paused) {
  // Asked outside the slot's lock: the window's answer comes from the main thread, which may be
  // waiting for that lock. A page off screen reads what it needs when it shows again, so the
  // figures of every second (each one a script run in the page) wait for it.
  auto app = stored_handle();
  if (!app || !app->main_window_shown()) return;
  (void)app->emit(kStatsEvent, stats_json(stats, paused));
}

}  // namespace tovrel::modules::tray
