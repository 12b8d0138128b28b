/*
 * Turns one TrayStats record and the pause switch into the tray menu, and carries out the entry
 * the user picks. build_menu takes its wording from menu_texts, which formats the figures through
 * small helpers, and then lays out the entries; nothing is kept between calls. The ids given to
 * entries there are the strings handle_menu_event compares, so the two must change together.
 * Pausing is handed to toggle_pause, while the window entries act on the main window through the
 * app handle.
 */
#include "modules/tray/menu.hpp"

#include <fmt/format.h>

#include <cmath>

#include "modules/i18n/i18n.hpp"
#include "modules/tray/state.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::tray {
namespace {

using i18n::t;
using i18n::tf;
using platform::TrayMenuItem;

constexpr std::string_view kTarget = "app::modules::tray::menu";

// The units step by 1024 although the printed labels read KB, MB and GB.
constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A figure that is not a number (or is infinite) has no honest rounding: it shows as 0.
std::string whole(double value) {
  return std::isfinite(value) ? fmt::format("{:.0f}", value) : std::string("0");
}

std::string one_decimal(double value) {
  return std::isfinite(value) ? fmt::format("{:.1f}", value) : std::string("0.0");
}

// The cases are tried in order of precedence: paused hides the active count, then a throttle
// factor below 1.0 is reported even when the worker cap is also reached. The cap is shown only
// once workers has reached it: 2 workers of at most 100 with factor 1.0 give "0/2 em uso" when
// idle.
std::string workers_text(const TrayStats& s, bool paused) {
  const auto workers = std::to_string(s.workers);
  if (paused) return tf("⚙️ Workers: PAUSADO ({workers} disponíveis)", {{"workers", workers}});
  const auto active = std::to_string(s.active_now);
  if (s.throttle_factor < 1.0) {
    return tf("⚙️ Workers: {active}/{workers} em uso (limitado: CPU/RAM alto)",
              {{"active", active}, {"workers", workers}});
  }
  if (s.workers < s.max_workers_by_throughput) {
    return tf("⚙️ Workers: {active}/{workers} em uso",
              {{"active", active}, {"workers", workers}});
  }
  return tf("⚙️ Workers: {active}/{workers} em uso (max por velocidade: {max})",
            {{"active", active},
             {"workers", workers},
             {"max", std::to_string(s.max_workers_by_throughput)}});
}

// A total of zero wins over the other figures, so the queue reads as empty even if active_now is
// not zero. With total 5, active 2 and pending 3 the text is "5 na fila (2 em andamento, 3
// aguardando)".
std::string queue_text(const TrayStats& s) {
  if (s.total_in_queue == 0) return t("📁 Ver Fila (vazia)");
  const auto total = std::to_string(s.total_in_queue);
  const auto pending = std::to_string(s.pending_count);
  if (s.active_now != 0) {
    return tf("📁 {total} na fila ({active} em andamento, {pending} aguardando)",
              {{"total", total}, {"active", std::to_string(s.active_now)}, {"pending", pending}});
  }
  return tf("📁 {total} na fila ({pending} aguardando)", {{"total", total}, {"pending", pending}});
}

}  // namespace

// The unit is chosen before rounding, so a value just under a limit keeps the smaller unit:
// 1048575 bytes is 1023.999 KB and prints as "1024 KB", while 1048576 prints as "1.0 MB".
std::string size_text(std::uint64_t bytes) {
  const auto b = static_cast<double>(bytes);
  if (b >= kGiB) return fmt::format("{:.1f} GB", b / kGiB);
  if (b >= kMiB) return fmt::format("{:.1f} MB", b / kMiB);
  if (b >= kKiB) return fmt::format("{:.0f} KB", b / kKiB);
  return fmt::format("{} B", bytes);
}

MenuTexts menu_texts(const TrayStats& s, bool paused) {
  MenuTexts out;
  out.queue = queue_text(s);
  out.pause = paused ? t("▶️ Continuar Uploads") : t("⏸️ Pausar Uploads");
  out.workers = workers_text(s, paused);
  out.system = tf("💻 Sistema: CPU {cpu}% | RAM {ram}%",
                  {{"cpu", whole(s.cpu_usage)}, {"ram", whole(s.ram_usage)}});
  // An infinite speed or rate is a broken measurement, not a fast one.
  out.speed = std::isfinite(s.throughput_mbps) && s.throughput_mbps > 0.01
                  ? tf("🚀 Velocidade: {mbps} MB/s", {{"mbps", one_decimal(s.throughput_mbps)}})
                  : t("🚀 Velocidade: calculando...");
  // Same rule as the speed with a higher floor: 0.05 files per minute still reads as calculating,
  // 12.4 prints as 12.
  out.rate = std::isfinite(s.files_per_min) && s.files_per_min > 0.1
                 ? tf("📈 Taxa: {rate} arquivos/min", {{"rate", whole(s.files_per_min)}})
                 : t("📈 Taxa: calculando...");
  out.session = tf("✅ Sessão: {sent} arquivos ({bytes})",
                   {{"sent", std::to_string(s.total_sent)}, {"bytes", size_text(s.total_bytes)}});
  return out;
}

platform::TrayMenuModel build_menu(const TrayStats& stats, bool paused) {
  auto texts = menu_texts(stats, paused);
  platform::TrayMenuModel menu;
  menu.push_back(TrayMenuItem::action("show", t("🔼 Mostrar Janela")));
  menu.push_back(TrayMenuItem::action("hide", t("🔽 Esconder Janela")));
  menu.push_back(TrayMenuItem::separator());
  menu.push_back(TrayMenuItem::action("queue", std::move(texts.queue)));
  menu.push_back(TrayMenuItem::action("pause", std::move(texts.pause)));
  menu.push_back(TrayMenuItem::separator());
  // A paused but empty queue still gets the information lines. The separator belongs to this
  // block, because the compact menu would otherwise show two in a row.
  if (paused || stats.total_in_queue != 0 || stats.active_now != 0) {
    menu.push_back(TrayMenuItem::action("info_workers", std::move(texts.workers), false));
    menu.push_back(TrayMenuItem::action("info_speed", std::move(texts.speed), false));
    menu.push_back(TrayMenuItem::action("info_rate", std::move(texts.rate), false));
    menu.push_back(TrayMenuItem::action("info_progress", std::move(texts.session), false));
    menu.push_back(TrayMenuItem::action("info_system", std::move(texts.system), false));
    menu.push_back(TrayMenuItem::separator());
  }
  menu.push_back(TrayMenuItem::action("quit", t("❌ Sair")));
  return menu;
}

void handle_menu_event(platform::AppHandle& app, const std::string& id) {
  // Stamped before the id is examined, so even an unknown id or a missing window makes decide_tick
  // hold back the poller's redraws for a while.
  stamp_tray_interaction();
  const auto main = platform::kMainWindow;
  if (id == "show") {
    if (!app.has_window(main)) return;
    telemetry::debug(kTarget, "[Tray] - mostrando janela...");
    (void)app.show_window(main);
    (void)app.focus_window(main);
  } else if (id == "hide") {
    if (!app.has_window(main)) return;
    telemetry::debug(kTarget, "[Tray] - escondendo janela...");
    (void)app.hide_window(main);
  } else if (id == "queue") {
    telemetry::debug(kTarget, "[Tray] - navegando para fila...");
    // Without a main window the navigation event is not emitted either; otherwise the window is
    // shown and focused before the event goes out.
    if (!app.has_window(main)) return;
    (void)app.show_window(main);
    (void)app.focus_window(main);
    (void)app.emit(kNavigateToQueueEvent, nullptr);
  } else if (id == "pause") {
    // Needs no window. toggle_pause schedules its own refresh, so the new label does not depend on
    // a poller tick.
    toggle_pause();
  } else if (id == "quit") {
    telemetry::debug(kTarget, "[Tray] - saindo...");
    app.exit(0);
  } else {
    telemetry::debug(kTarget, "[Tray] - menu item desconhecido: " + id);
  }
}

}  // namespace tovrel::modules::tray
