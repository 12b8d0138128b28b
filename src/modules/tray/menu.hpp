#pragma once
// The tray's context menu, built as data from one record of statistics and the pause switch:
// window and queue controls, the pause entry, five disabled information lines while there is
// something to show, and quit. Texts are Portuguese keys translated into the interface language.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/tray.hpp"

namespace tovrel::modules::tray {

// The tray's twelve statistics, in the order of the event and command objects.
struct TrayStats {
  std::int64_t total_in_queue = 0;  // uploading, retrying, pending or preparing
  std::int64_t pending_count = 0;   // pending or preparing
  std::size_t workers = 0;
  std::uint64_t active_now = 0;
  double throughput_mbps = 0.0;  // MiB per second
  double files_per_min = 0.0;
  std::uint64_t total_sent = 0;  // since the program started
  std::uint64_t total_bytes = 0;
  double cpu_usage = 0.0;  // percent
  double ram_usage = 0.0;  // percent
  std::size_t max_workers_by_throughput = 0;
  double throttle_factor = 0.0;  // below 1.0 the pool is held back by CPU or memory load

  bool operator==(const TrayStats&) const = default;
};

struct MenuTexts {
  std::string queue, pause, workers, system, speed, rate, session;
};

// "1023 B", "1 KB", "1.0 MB", "5.0 GB".
std::string size_text(std::uint64_t bytes);

MenuTexts menu_texts(const TrayStats& stats, bool paused);

// The full layout (13 entries) while paused, queued or active; else the compact one (7).
platform::TrayMenuModel build_menu(const TrayStats& stats, bool paused);

inline constexpr const char* kNavigateToQueueEvent = "navigate-to-queue";

// A chosen entry, by id: show, hide, queue (window shown and "navigate-to-queue"), pause or
// quit. Stamps the interaction time first. Shell failures are ignored.
void handle_menu_event(platform::AppHandle& app, const std::string& id);

}  // namespace tovrel::modules::tray
