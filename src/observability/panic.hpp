#pragma once
// Panics: unrecoverable failures of one thread. `panic` runs the process's panic hook on the
// failing thread and then unwinds it; an exception escaping a thread's entry (the runtime's
// failure handler) or reaching std::terminate runs the hook too.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace tovrel::observability {

struct PanicInfo {
  std::optional<std::string> message;  // nothing when the payload was not text
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// What `panic` throws once the hook has run; guarded entries and the terminate handler know
// the hook already saw it.
class PanicError : public std::exception {
 public:
  explicit PanicError(PanicInfo info);
  const char* what() const noexcept override;
  const PanicInfo& info() const { return info_; }

 private:
  PanicInfo info_;
  std::string text_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook (the previous one is dropped). Until a hook is set, panics print a line on
// standard error.
void set_panic_hook(PanicHook hook);
void run_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// The panic behind the exception being handled (call inside a catch block or from the terminate
// handler): a PanicError's own info, an exception's what(), else no message; `where` stands in
// for the unknown throw site. `already_reported` tells whether the hook already ran for it.
PanicInfo panic_info_from(std::exception_ptr error, const std::source_location& where,
                          bool* already_reported);

// Routes the failures that reach the runtime's thread entries and std::terminate through the
// hook (once: a PanicError was already reported). After a terminate, `before_abort` runs and
// the process aborts.
void install_failure_handlers(std::function<void()> before_abort);

}  // namespace tovrel::observability
