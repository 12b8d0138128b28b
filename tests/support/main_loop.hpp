#pragma once
// Runs the default main context on the calling thread until a condition holds.
#include <glib.h>

#include <chrono>

namespace tovrel::test {

// Each iteration blocks until a source is ready, as the program's own g_main_loop_run waits, so a
// message from the web process is handled the moment it arrives (a poll that slept between
// iterations added up to a millisecond to every round trip). A tick of its own wakes the wait to
// look at the deadline; the limit only ends a wait that failed.
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = true;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      held = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
}

}  // namespace tovrel::test
