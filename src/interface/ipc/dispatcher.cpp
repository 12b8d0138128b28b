/*
 * Turns a named call into a run of its table row. The public entry points funnel into run, which
 * looks up the row, wraps payload, reply and app in an Invocation and hands it to the main thread
 * or to a task. Both paths go through run_row, which converts exceptions into an error reply. The
 * thread-local caller is copied on the calling thread and set again on the thread that runs the
 * row.
 */
#include "interface/ipc/dispatcher.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "interface/ipc/commands.hpp"
#include "runtime/spawn.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::ipc {
namespace {

constexpr std::string_view kTarget = "interface::ipc";

thread_local std::string t_caller;

// Runs the row; a handler that throws still answers, with the failure as an internal error.
void run_row(const Command& command, Invocation& inv) {
  try {
    command.run(inv);
  } catch (const std::exception& e) {
    telemetry::error(kTarget, "[IPC] comando falhou com exceção",
                     {{"command", command.name}, telemetry::error_field("error", e.what())});
    // Has no effect when the handler had already answered before throwing, because the Responder
    // drops a second reply.
    inv.reply.reject(shared::AppError::internal(
        fmt::format("Falha inesperada no comando `{}`: {}", command.name, e.what())));
  } catch (...) {
    telemetry::error(kTarget, "[IPC] comando falhou com exceção", {{"command", command.name}});
    inv.reply.reject(
        shared::AppError::internal(fmt::format("Falha inesperada no comando `{}`", command.name)));
  }
}

}  // namespace

std::string_view current_caller() { return t_caller; }

// Scopes nest: each keeps the value it replaced, so when an inner one ends the outer caller is
// back, and a pool thread does not carry a caller into its next task.
CallerScope::CallerScope(std::string caller)
    : previous_(std::exchange(t_caller, std::move(caller))) {}

CallerScope::~CallerScope() { t_caller = std::move(previous_); }

std::string unknown_command_text(std::string_view name) {
  return fmt::format("Command {} not found", shared::cut_echo(name));
}

Dispatcher::Dispatcher(CommandTable table, std::shared_ptr<platform::AppHandle> app,
                       DispatcherOptions options)
    : table_(std::make_shared<const CommandTable>(std::move(table))),
      app_(std::move(app)),
      options_(std::move(options)) {}

bool Dispatcher::dispatch(std::string_view command, nlohmann::json payload, ReplySink sink) const {
  return run(command, std::move(payload), std::nullopt, std::move(sink));
}

bool Dispatcher::dispatch_text(std::string_view command, std::string_view payload,
                               ReplySink sink) const {
  auto parsed = shared::parse_strict(payload);
  // The parse error travels with the call instead of ending it here: an unknown name still returns
  // false, and a row that reads no arguments still runs.
  if (!parsed) return run(command, nullptr, std::move(parsed.error()), std::move(sink));
  return run(command, std::move(*parsed), std::nullopt, std::move(sink));
}

void Dispatcher::invoke(std::string_view command, nlohmann::json payload, ReplySink sink) const {
  // dispatch consumes the sink even when it finds no row, so a copy is kept to send the not-found
  // reply.
  auto keep = sink;
  if (!dispatch(command, std::move(payload), std::move(sink)) && keep) {
    keep({false, write_error(unknown_command_text(command))});
  }
}

void Dispatcher::invoke_text(std::string_view command, std::string_view payload,
                             ReplySink sink) const {
  auto keep = sink;
  if (!dispatch_text(command, payload, std::move(sink)) && keep) {
    keep({false, write_error(unknown_command_text(command))});
  }
}

bool Dispatcher::run(std::string_view command, nlohmann::json payload,
                     std::optional<std::string> error, ReplySink sink) const {
  const Command* row = table_->find(command);
  if (row == nullptr) return false;

  // Shared because the task goes into a std::function, which needs a copyable callable, while a
  // Responder can only be moved. Built only after the row was found, or the dropped Responder
  // would answer an unknown name too.
  auto inv = std::make_shared<Invocation>(
      Invocation{row->name, std::move(payload), std::move(error),
                 Responder(row->name, std::move(sink)), app_, options_.on_handler_start});
  std::string caller(current_caller());
  if (row->mode == RunMode::Sync) {
    // The lambda borrows locals by reference, which relies on run_on_main returning only once it
    // has run.
    app_->run_on_main([&] {
      CallerScope scope(caller);
      run_row(*row, *inv);
    });
    return true;
  }
  // The task keeps the table alive: a row outlives nothing it points into.
  auto task = [table = table_, row, inv, caller = std::move(caller)] {
    CallerScope scope(caller);
    run_row(*row, *inv);
  };
  if (options_.spawn) {
    options_.spawn("ipc " + row->name, std::move(task));
  } else {
    runtime::spawn("ipc " + row->name, std::move(task));
  }
  return true;
}

Dispatcher create_invoke_handler(std::shared_ptr<platform::AppHandle> app,
                                 DispatcherOptions options) {
  return Dispatcher(build_command_table(), std::move(app), std::move(options));
}

}  // namespace tovrel::interface::ipc
