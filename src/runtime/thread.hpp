#pragma once
// Named threads whose escaping exceptions go to one process-wide failure handler.
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace tovrel::runtime {

using FailureHandler = std::function<void(std::string_view thread_name, std::string_view what)>;

// Starts a named thread; an exception leaving fn is reported, never terminates the process.
std::jthread start_thread(std::string name, std::function<void(std::stop_token)> fn);

// Replaces the handler (an empty one restores the default: one line on stderr).
void set_failure_handler(FailureHandler handler);

// Passes a failure to the current handler; a throwing handler is ignored.
void report_failure(std::string_view thread_name, std::string_view what);

// Names the calling thread (the kernel keeps at most 15 characters).
void set_current_thread_name(std::string_view name);

// Lowers the calling thread's scheduling weight by `steps` nice levels (best effort: a thread
// may lower its own weight but not raise it again). Threads it starts afterwards inherit the
// lowered weight. Failure: the errno of getpriority/setpriority.
std::expected<void, int> lower_current_thread_weight(int steps);
// Whether the calling thread runs below the weight it was started at: it lowered itself, or it
// was started by a thread that did (its threads inherit the lowered weight).
bool current_thread_weight_lowered();
// Marks a thread started by a lowered one as lowered too.
void mark_current_thread_weight_lowered();

// Runs fn, reporting any exception under name.
void run_guarded(std::string_view name, const std::function<void()>& fn);

}  // namespace tovrel::runtime
