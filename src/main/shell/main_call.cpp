#include "main/shell/main_call.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tovrel::main::shell {
namespace {

// One call handed to the main loop and waited for by the thread that handed it over.
struct MainCall {
  const std::function<void()>* fn = nullptr;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;
};

gboolean run_main_call(gpointer data) {
  auto* call = static_cast<MainCall*>(data);
  taken_over(call);
  try {
    (*call->fn)();
  } catch (...) {
    call->error = std::current_exception();
  }
  // Signalled under the lock: the waiter, once it sees `done`, destroys the call and this
  // condition with it, so nothing of the call may be touched after the lock is let go.
  std::lock_guard lock(call->mutex);
  call->done = true;
  call->done_cv.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

void handing_over([[maybe_unused]] const void* job) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(job));
#endif
}

void taken_over([[maybe_unused]] const void* job) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(job));
#endif
}

void run_on_context(GMainContext* context, const std::function<void()>& fn) {
  MainCall call;
  call.fn = &fn;
  handing_over(&call);
  g_main_context_invoke(context, run_main_call, &call);
  std::unique_lock lock(call.mutex);
  call.done_cv.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace tovrel::main::shell
