/*
 * Ends the process in order within a time limit, on request or on SIGINT and SIGTERM. The signal
 * handler only writes the signal's number to a pipe; a detached thread waiting on that pipe does
 * the cleanup and then calls the exit function, while a second thread calls it anyway once the
 * limit has passed.
 */
#include "main/termination.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "actors/registry.hpp"
#include "actors/upload/queue_actor.hpp"
#include "interface/system/dashboard.hpp"
#include "modules/system/power_assertion.hpp"
#include "observability/client.hpp"
#include "runtime/oneshot.hpp"
#include "telemetry/log.hpp"
#include "telemetry_stack/setup.hpp"

namespace tovrel::main {
namespace {

constexpr std::string_view kTarget = "app::main";

// Written by the handler, read by the ending thread.
int signal_pipe[2] = {-1, -1};

// Limited to write, which is allowed in a signal handler. errno is restored because the
// interrupted code may be about to read it.
void on_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
}

}  // namespace

// `exit_process` must not be empty: it is called without a check.
std::function<void(int status)> with_end_cleanup(std::function<void(int status)> exit_process) {
  return [inner = std::move(exit_process)](int status) {
    interface::system::remove_dashboard_pages();
    inner(status);
  };
}

// Each wait takes its share of what is left, not of the whole limit. With 5000 ms, the pool gets
// up to 3000; if it uses them all, the log flush gets 1000 and the report client the last 1000.
// Without a pool, that time passes to the flushes.
void end_cleanly(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  actors::upload::claims_stopped().store(true);
  (void)actors::stop_folder_ticks();
  if (auto pool = actors::pool_sender()) {
    auto [reply, answer] = runtime::oneshot<bool>();
    if (actors::send_message<actors::upload::PoolMessage>(
            *pool, actors::upload::EndForExit{.reply = std::move(reply)})) {
      // Most of the limit: the log writers and the report client need a moment after it.
      (void)answer.recv_for(left_until(deadline) * 3 / 5);
    }
  }
  modules::system::release_upload_power_assertion();
  (void)telemetry_stack::flush(left_until(deadline) / 2);
  (void)observability::flush(left_until(deadline));
}

void end_cleanly_on_signals(std::function<void(int status)> exit_process,
                            std::chrono::milliseconds limit) {
  // The handlers are installed last, once the pipe exists; if it cannot be made, both signals keep
  // their present effect.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  std::thread([exit_process = std::move(exit_process), limit] {
    unsigned char number = 0;
    // Only the first signal is acted on; later ones just add bytes that nobody reads.
    while (::read(signal_pipe[0], &number, 1) != 1) {
      if (errno != EINTR) return;
    }
    telemetry::info(kTarget,
                    fmt::format("[Main] - SIG{} recebido: encerrando", sigabbrev_np(number)),
                    {{"signal", static_cast<int>(number)}});
    // Past the limit the process ends as it is.
    std::thread([exit_process, limit] {
      std::this_thread::sleep_for(limit);
      // Either thread may get to the exit first, so `exit_process` can be called from both.
      exit_process(0);
    }).detach();
    end_cleanly(limit);
    exit_process(0);
  }).detach();
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace tovrel::main
