#pragma once
// Hands a function to a GLib main context and waits for it to have run there: how the shells
// run work on their main thread for other threads.
#include <functional>

using GMainContext = struct _GMainContext;

namespace tovrel::main::shell {

// Runs fn on the thread that runs `context` and waits; an exception of fn reaches the caller.
// The caller must not be that thread (it would wait for itself).
void run_on_context(GMainContext* context, const std::function<void()>& fn);

// GLib orders a hand-over to a main context with a lock of its own, which the thread sanitizer
// cannot see in a library built without it. The handing thread calls handing_over(job) before
// the invoke, the loop taken_over(job) before it touches the job: the sanitizer then sees the
// order, and does not take the job's first use on the loop for a race with its making.
void handing_over(const void* job);
void taken_over(const void* job);

}  // namespace tovrel::main::shell
