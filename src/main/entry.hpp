#pragma once
// The process entry in its order: error reporting, logging, the reporting status line, the
// panic hook, the instance lock, the second-launch hand-over, the generated context on a
// thread with an 8 MiB stack, the shell with its setup hook and command dispatcher, and the
// event loop. Only a launch that ends at the lock returns.
#include <expected>
#include <functional>
#include <string>

#include "context/app_context.hpp"
#include "main/instance_lock.hpp"
#include "observability/sentry.hpp"

namespace tovrel::main {

inline constexpr std::size_t kContextStackSize = 8U * 1024 * 1024;
// The status of a process that could not start (the context, the shell or its setup hook).
inline constexpr int kFatalStartStatus = 101;

struct EntryOptions {
  // The generated application context; runs on the context builder thread.
  std::function<std::expected<context::AppContext, std::string>()> build_context;
  // The instance lock's calls (tests make it fail).
  InstanceLockDeps lock;
  // Ends the process; empty: _exit after flushing the standard streams.
  std::function<void(int status)> exit_process;
};

// Logs whether error reports are sent: info when the DSN is empty, else debug with env,
// release and where the DSN came from.
void log_reporting_status(const observability::SentryConfig& config,
                          observability::ReportingState state);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. The error is "unable to
// create thread with 8MiB stack" when the thread cannot start, else the builder's own.
std::expected<context::AppContext, std::string> build_context_on_large_stack(
    const std::function<std::expected<context::AppContext, std::string>()>& build);

// The whole start-up; answers only for a launch that ends at the lock (0).
int run_program(int argc, char** argv, EntryOptions options);

}  // namespace tovrel::main
