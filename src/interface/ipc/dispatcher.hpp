#pragma once
// The IPC command dispatcher: matches a call's exact command name in the table and runs its
// row, synchronous rows on the main thread, asynchronous rows as one task each on the shared
// pool (never awaited, never cancelled). Every recognised call is answered exactly once.
//
// Transports (the window's message handler, the loopback bridge) call `invoke`, from any
// thread: a synchronous row is handed to the main thread with run_on_main and waited for.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "interface/ipc/command_table.hpp"
#include "interface/ipc/reply.hpp"
#include "platform/app_handle.hpp"

namespace tovrel::interface::ipc {

// Who made the calls the current thread hands to the dispatcher, or runs for: the bridge's
// browser tab. The dispatcher carries it to the thread that runs the row, so a dialog the row
// opens can go back to the page that asked. Empty: no particular page (the window, tests).
std::string_view current_caller();

class CallerScope {
 public:
  explicit CallerScope(std::string caller);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  std::string previous_;
};

// "Command <name> not found": what the shell answers for a name no row has.
std::string unknown_command_text(std::string_view name);

struct DispatcherOptions {
  // Runs an asynchronous row; empty: runtime::spawn on the shared pool.
  std::function<void(std::string name, std::function<void()> task)> spawn;
  // Told when a handler is about to run, its arguments read (tests, benchmarks).
  std::function<void(std::string_view command)> on_handler_start;
};

class Dispatcher {
 public:
  Dispatcher(CommandTable table, std::shared_ptr<platform::AppHandle> app,
             DispatcherOptions options = {});

  // True when a row has this exact name: it has answered (sync) or will (async). False: no
  // row, nothing answered.
  bool dispatch(std::string_view command, nlohmann::json payload, ReplySink sink) const;
  // The same with the argument object as JSON text, read strictly (a key given twice is
  // refused); text that does not parse fails every argument read with the parser's message.
  bool dispatch_text(std::string_view command, std::string_view payload, ReplySink sink) const;

  // What a transport calls: dispatch, and for an unknown name the shell's not-found text.
  void invoke(std::string_view command, nlohmann::json payload, ReplySink sink) const;
  void invoke_text(std::string_view command, std::string_view payload, ReplySink sink) const;

  const CommandTable& table() const { return *table_; }
  const std::shared_ptr<platform::AppHandle>& app() const { return app_; }

 private:
  bool run(std::string_view command, nlohmann::json payload, std::optional<std::string> error,
           ReplySink sink) const;

  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<platform::AppHandle> app_;
  DispatcherOptions options_;
};

// The dispatcher over every command of the program (interface/ipc/commands.cpp).
Dispatcher create_invoke_handler(std::shared_ptr<platform::AppHandle> app,
                                 DispatcherOptions options = {});

}  // namespace tovrel::interface::ipc
