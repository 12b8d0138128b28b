/*
 * Runs the process's panic hook for failures raised by panic and for exceptions that reach a
 * thread's failure handler or std::terminate. panic runs the hook and then throws PanicError; the
 * two outer handlers recognise that type through panic_info_from and skip the hook, so one failure
 * is reported once. The hook and the abort callback live in one slot guarded by a mutex.
 */
#include "observability/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "runtime/thread.hpp"

namespace tovrel::observability {

namespace {

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<const PanicHook> hook;
  std::function<void()> before_abort;
};

HookSlot& slot() {
  // Allocated once and not destroyed, so the slot can still be used by a panic during static
  // destruction.
  static auto* s = new HookSlot();
  return *s;
}

void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "thread panicked at %s:%u:%u:\n%s\n", info.file.c_str(), info.line,
               info.column, info.message.value_or("panic desconhecido").c_str());
}

void terminate_handler() {
  // Null when terminate was called with no exception in flight; the info then has no message and
  // the hook still runs.
  const std::exception_ptr current = std::current_exception();
  bool reported = false;
  const PanicInfo info = panic_info_from(current, std::source_location{}, &reported);
  if (!reported) run_panic_hook(info);
  std::function<void()> before_abort;
  {
    std::lock_guard lock(slot().mutex);
    // Copied under the lock and called after it is released, so a slow callback does not hold up
    // other users of the slot.
    before_abort = slot().before_abort;
  }
  if (before_abort) before_abort();
  std::abort();
}

}  // namespace

// text_ reads info_, not the moved-from parameter, which relies on info_ being declared before
// text_.
PanicError::PanicError(PanicInfo info)
    : info_(std::move(info)), text_(info_.message.value_or("panic desconhecido")) {}

const char* PanicError::what() const noexcept { return text_.c_str(); }

void set_panic_hook(PanicHook hook) {
  // An empty function is stored as null, which brings back default_hook.
  auto shared = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(slot().mutex);
  slot().hook = std::move(shared);
}

void run_panic_hook(const PanicInfo& info) {
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lock(slot().mutex);
    // The shared copy keeps the hook alive while it runs, even if another thread replaces it, and
    // lets a hook call set_panic_hook without deadlock.
    hook = slot().hook;
  }
  // A hook that throws must not turn one panic into a second one.
  try {
    if (hook) {
      (*hook)(info);
    } else {
      default_hook(info);
    }
  } catch (...) {
  }
}

void panic(std::string message, std::source_location where) {
  PanicInfo info{std::move(message), where.file_name(), where.line(), where.column()};
  run_panic_hook(info);
  throw PanicError(std::move(info));
}

PanicInfo panic_info_from(std::exception_ptr error, const std::source_location& where,
                          bool* already_reported) {
  PanicInfo info{std::nullopt, where.file_name(), where.line(), where.column()};
  if (info.file.empty()) info.file = "desconhecido";
  if (already_reported != nullptr) *already_reported = false;
  if (!error) return info;
  try {
    std::rethrow_exception(error);
  } catch (const PanicError& p) {
    if (already_reported != nullptr) *already_reported = true;
    return p.info();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
  }
  return info;
}

void install_failure_handlers(std::function<void()> before_abort) {
  {
    std::lock_guard lock(slot().mutex);
    slot().before_abort = std::move(before_abort);
  }
  // The runtime calls its handler inside the catch block, so the exception itself is at hand.
  runtime::set_failure_handler([](std::string_view, std::string_view) {
    bool reported = false;
    const PanicInfo info =
        panic_info_from(std::current_exception(), std::source_location{}, &reported);
    if (!reported) run_panic_hook(info);
  });
  std::set_terminate(&terminate_handler);
}

}  // namespace tovrel::observability
