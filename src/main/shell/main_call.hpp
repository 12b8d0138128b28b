#pragma once
// Hands a function to a GLib main context and waits for it to have run there: how the shells
// run work on their main thread for other threads.
#include <functional>

using GMainContext = struct _GMainContext;

namespace tovrel::main::shell {

// Runs fn on the thread that runs `context` and waits; an exception of fn reaches the caller.
// The caller must not be that thread (it would wait for itself).
void run_on_context(GMainContext* context, const std::function<void()>& fn);

}  // namespace tovrel::main::shell
