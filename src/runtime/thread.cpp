/*
 * Starts threads that carry a name and a weight mark, and routes what they throw to one shared
 * handler. start_thread() sets both on the new thread, then runs the work through run_guarded(),
 * which passes exceptions to report_failure(). The handler is process-wide behind a mutex; the
 * weight mark is thread-local.
 */
#include "runtime/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <exception>
#include <mutex>

namespace tovrel::runtime {
namespace {

void default_handler(std::string_view thread_name, std::string_view what) {
  std::fprintf(stderr, "thread '%.*s' failed: %.*s\n", static_cast<int>(thread_name.size()),
               thread_name.data(), static_cast<int>(what.size()), what.data());
}

struct HandlerSlot {
  std::mutex mutex;
  FailureHandler handler = default_handler;
};

// Leaked on purpose: detached pool threads may still report during exit.
HandlerSlot& slot() {
  static auto* s = new HandlerSlot;
  return *s;
}

}  // namespace

void set_failure_handler(FailureHandler handler) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.handler = handler ? std::move(handler) : FailureHandler(default_handler);
}

void report_failure(std::string_view thread_name, std::string_view what) {
  // The handler is called on a copy, after the lock is released, so it may itself call
  // set_failure_handler() without deadlock.
  FailureHandler handler;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    handler = s.handler;
  }
  try {
    handler(thread_name, what);
  } catch (...) {
  }
}

void set_current_thread_name(std::string_view name) {
  // The last byte stays zero as the terminator; a longer name would make pthread_setname_np fail
  // rather than be cut.
  char buf[16] = {};
  name.copy(buf, sizeof(buf) - 1);
  pthread_setname_np(pthread_self(), buf);
}

namespace {
thread_local bool t_weight_lowered = false;
}  // namespace

bool current_thread_weight_lowered() { return t_weight_lowered; }

void mark_current_thread_weight_lowered() { t_weight_lowered = true; }

std::expected<void, int> lower_current_thread_weight(int steps) {
  // On Linux the nice value is the thread's own, addressed by its kernel id.
  const auto tid = static_cast<id_t>(::gettid());
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells it from a failure.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return std::unexpected(errno);
  if (::setpriority(PRIO_PROCESS, tid, current + steps) != 0) return std::unexpected(errno);
  t_weight_lowered = true;
  return {};
}

void run_guarded(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    report_failure(name, e.what());
  } catch (...) {
    report_failure(name, "unknown exception");
  }
}

std::jthread start_thread(std::string name, std::function<void(std::stop_token)> fn) {
  // The mark is read here, on the starting thread; in the new thread the thread-local begins as
  // false.
  return std::jthread([name = std::move(name), fn = std::move(fn),
                       lowered = t_weight_lowered](std::stop_token stop) {
    if (lowered) mark_current_thread_weight_lowered();
    set_current_thread_name(name);
    run_guarded(name, [&] { fn(stop); });
  });
}

}  // namespace tovrel::runtime
