#pragma once
// The command table: one row per IPC command (exact name, run mode, argument keys, handler).
//
// Adding commands. Each command area owns one source, src/interface/<area>/commands.cpp, with
// `void register_<area>_commands(CommandTable&)` (declared in interface/ipc/commands.hpp and
// already called by the list in interface/ipc/commands.cpp: nobody edits a shared file). A row:
//
//   table.add("get_monitor_stats", RunMode::Async, {"targetId"},
//             [](std::string target_id) -> std::expected<MonitorStats, shared::AppError> {...});
//
//   - keys: one per handler parameter, in the order the handler reads them; the parameter
//     types say how each is read (interface/ipc/args.hpp): T required, std::optional<T>
//     optional (absent or null). A failing argument answers the shell's "invalid args" text
//     and the handler does not run.
//   - a command without arguments leaves the keys out: table.add("get_upload_stats", mode, fn).
//   - the handler may take `const CallContext&` first: the command name and the shell
//     (`ctx.app()`: emit, windows, run_on_main, pick_folder, app_data_dir, exit).
//   - the result answers the call (interface/ipc/reply.hpp): std::expected<T, shared::AppError>
//     -> T or {"Variant": "message"}; std::expected<T, std::string> -> T or a JSON string; a
//     plain T or void (null). T may be a record (to_json), a list, an optional, text, a number,
//     bool, std::vector<std::uint8_t> (numbers 0-255) or Unit (null).
//   - RunMode::Sync rows run on the main thread (the shell's event loop) and must be quick;
//     RunMode::Async rows run as one task each on the shared pool, never awaited.
//   - add_raw takes the whole Invocation for the odd command (one that never answers).
//
// Tests drive a row through the dispatcher with a RecordingAppHandle (see
// tests/interface/ipc/dispatch_helpers.hpp).
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/args.hpp"
#include "interface/ipc/reply.hpp"
#include "platform/app_handle.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::ipc {

enum class RunMode { Sync, Async };

// One call as the dispatcher hands it to its row.
struct Invocation {
  std::string command;
  nlohmann::json payload;
  std::optional<std::string> payload_error;  // the argument text did not parse
  Responder reply;
  std::shared_ptr<platform::AppHandle> app;
  // The dispatcher's observer of handlers that start (tests, benchmarks); may be empty.
  std::function<void(std::string_view)> on_handler_start;

  CallArgs args() const { return {command, payload, payload_error}; }
  // Rows call this once their arguments were read, right before the handler's own work.
  void handler_started() const {
    if (on_handler_start) on_handler_start(command);
  }
};

// What a typed handler may ask for besides its arguments.
class CallContext {
 public:
  explicit CallContext(const Invocation& invocation) : invocation_(&invocation) {}
  const std::string& command() const { return invocation_->command; }
  const std::shared_ptr<platform::AppHandle>& app() const { return invocation_->app; }

 private:
  const Invocation* invocation_;
};

struct Command {
  std::string name;
  RunMode mode = RunMode::Async;
  std::vector<ArgSpec> args;
  // Reads the arguments, runs the handler and answers through invocation.reply.
  std::function<void(Invocation&)> run;
};

namespace table_detail {

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class R, class... A>
struct signature<R (*)(A...)> {
  using result = R;
  using params = std::tuple<A...>;
};
template <class R, class... A>
struct signature<R(A...)> : signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> : signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...)> : signature<R (*)(A...)> {};

template <class T>
using plain = std::remove_cvref_t<T>;

template <class Tuple>
constexpr bool takes_context() {
  if constexpr (std::tuple_size_v<Tuple> == 0) {
    return false;
  } else {
    return std::is_same_v<plain<std::tuple_element_t<0, Tuple>>, CallContext>;
  }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Answers the call with what the handler returned.
template <class R>
void answer(Responder& reply, R&& result) {
  using T = plain<R>;
  if constexpr (is_expected<T>::value) {
    if (!result) {
      reply.reject(result.error());
    } else if constexpr (std::is_void_v<typename T::value_type>) {
      reply.resolve(Unit{});
    } else {
      reply.resolve(*result);
    }
  } else {
    reply.resolve(result);
  }
}

template <class F, class Params, std::size_t Offset, std::size_t... I>
void run_typed(F& handler, Invocation& inv, std::span<const ArgSpec> specs,
               std::index_sequence<I...>) {
  using Args = std::tuple<plain<std::tuple_element_t<I + Offset, Params>>...>;
  std::tuple<std::optional<plain<std::tuple_element_t<I + Offset, Params>>>...> values;
  bool ok = true;
  // Read in key order; the first failure answers and stops.
  auto read_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (!ok) return;
    using T = std::tuple_element_t<K, Args>;
    auto value = read_arg<T>(inv.args(), specs[K].key);
    if (!value) {
      ok = false;
      inv.reply.reject(value.error());
      return;
    }
    std::get<K>(values).emplace(std::move(*value));
  };
  (read_one(std::integral_constant<std::size_t, I>{}), ...);
  (void)read_one;
  if (!ok) return;

  inv.handler_started();
  const CallContext ctx(inv);
  auto call = [&]() -> decltype(auto) {
    if constexpr (Offset == 1) {
      return handler(ctx, std::move(*std::get<I>(values))...);
    } else {
      return handler(std::move(*std::get<I>(values))...);
    }
  };
  using R = typename signature<F>::result;
  if constexpr (std::is_void_v<R>) {
    call();
    inv.reply.resolve(Unit{});
  } else {
    answer(inv.reply, call());
  }
}

}  // namespace table_detail

class CommandTable {
 public:
  // A row whose handler reads the given keys (one per parameter after the optional context).
  template <std::size_t N, class F>
  void add(std::string name, RunMode mode, const char* const (&keys)[N], F handler) {
    add_typed<N>(std::move(name), mode, std::span<const char* const>(keys, N), std::move(handler));
  }
  // A row whose handler takes no arguments (besides the optional context).
  template <class F>
  void add(std::string name, RunMode mode, F handler) {
    add_typed<0>(std::move(name), mode, {}, std::move(handler));
  }
  // A row that reads and answers by itself; `args` declares what it reads.
  void add_raw(std::string name, RunMode mode, std::vector<ArgSpec> args,
               std::function<void(Invocation&)> run);

  // The row of exactly this name (bytes compared over the whole length), or null.
  const Command* find(std::string_view name) const;
  std::span<const Command> commands() const { return commands_; }

 private:
  template <std::size_t N, class F>
  void add_typed(std::string name, RunMode mode, std::span<const char* const> keys, F handler) {
    using Sig = table_detail::signature<F>;
    using Params = typename Sig::params;
    constexpr std::size_t offset = table_detail::takes_context<Params>() ? 1 : 0;
    static_assert(std::tuple_size_v<Params> - offset == N,
                  "one key per handler argument, in parameter order");
    std::vector<ArgSpec> specs;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (specs.push_back(
           arg_spec<table_detail::plain<std::tuple_element_t<I + offset, Params>>>(keys[I])),
       ...);
    }
    (std::make_index_sequence<N>{});
    auto shared_specs = std::make_shared<const std::vector<ArgSpec>>(specs);
    insert(Command{std::move(name), mode, std::move(specs),
                   [handler = std::move(handler), shared_specs](Invocation& inv) mutable {
                     table_detail::run_typed<F, Params, offset>(handler, inv, *shared_specs,
                                                                std::make_index_sequence<N>{});
                   }});
  }
  // A name given twice is a programming error: the build's table test catches it.
  void insert(Command command);

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  std::vector<Command> commands_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

}  // namespace tovrel::interface::ipc
