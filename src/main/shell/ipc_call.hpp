#pragma once
// One call of the interface as both transports read it (the window's message handler and the
// loopback bridge): the JSON text {cmd, args} (the window adds its id), routed to the shell's
// plug-in table for "plugin:" names and to the program's dispatcher for every other name, and
// answered as the envelope {ok, value} or {ok: false, error}.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "interface/ipc/dispatcher.hpp"
#include "interface/ipc/reply.hpp"

namespace tovrel::main::shell {

// Longest call text either transport takes.
inline constexpr std::size_t kMaxCallBytes = std::size_t{32} << 20;

// Deepest nesting of arrays and objects a call may have.
inline constexpr std::size_t kMaxCallNesting = 128;
inline constexpr std::string_view kNestingTooDeepText = "invalid args: nesting too deep";

struct IpcCall {
  std::string cmd;
  nlohmann::json args;
  // Set when only the arguments are unreadable (a key given twice): every argument read then
  // fails with the parser's text, as a command read from text does.
  std::optional<std::string> args_error;
};

// The call in `text`; the error is the refusal text ("invalid IPC request: ...").
std::expected<IpcCall, std::string> parse_ipc_call(std::string_view text);

struct IpcRoutes {
  const interface::ipc::Dispatcher* commands = nullptr;
  const interface::ipc::Dispatcher* plugins = nullptr;
};

// Runs the call; `sink` is answered exactly once (a plug-in name the table lacks is refused
// with the shell's not-allowed text). `text` is the call's own text, read again for a call
// with `args_error`.
void route_ipc_call(const IpcRoutes& routes, IpcCall call, std::string_view text,
                    interface::ipc::ReplySink sink);

// {"ok":true,"value":...} or {"ok":false,"error":...}
std::string reply_envelope(const interface::ipc::Reply& reply);
// {"ok":false,"error":"<text>"}
std::string error_envelope(std::string_view text);

}  // namespace tovrel::main::shell
