/*
 * Turns the text of one interface call into a command name and arguments, sends it to one of two
 * dispatch tables and words the answer as JSON. Parsing tries a strict reader first and a lenient
 * one after it, so that a call with a sound envelope still reaches its command when only its
 * arguments are bad. Such a call carries args_error, and routing then passes on the original text
 * instead of the parsed arguments.
 */
#include "main/shell/ipc_call.hpp"

#include <set>

#include <fmt/format.h>

#include "main/shell/plugins.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace tovrel::main::shell {

namespace ipc = interface::ipc;

std::expected<IpcCall, std::string> parse_ipc_call(std::string_view text) {
  // The limit itself is accepted: 33554432 bytes pass, one more is refused before the text is
  // scanned.
  if (text.size() > kMaxCallBytes) {
    return std::unexpected(fmt::format("invalid IPC request: {} bytes exceed the limit of {}",
                                       text.size(), kMaxCallBytes));
  }
  // Refused before any reader builds or walks the document, each of them recursing per level.
  if (shared::nesting_exceeds(text, kMaxCallNesting)) {
    return std::unexpected(std::string(kNestingTooDeepText));
  }
  auto parsed = shared::parse_strict(text);
  std::optional<std::string> args_error;
  if (!parsed) {
    // The lenient reading keeps the last of a repeated key: for the envelope's own keys that
    // would run another command than the one the first key names.
    std::set<std::string> envelope_keys;
    std::optional<std::string> repeated;
    // Depth 1 is the outermost object. {"cmd":"a","cmd":"b"} is therefore refused, while a key
    // repeated inside `args` passes here and ends up in args_error.
    const nlohmann::json::parser_callback_t watch_envelope =
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
          if (event == nlohmann::json::parse_event_t::key && depth == 1 && value.is_string() &&
              !envelope_keys.insert(value.get<std::string>()).second && !repeated) {
            repeated = value.get<std::string>();
          }
          return true;
        };
    // With exceptions off, broken text comes back as a discarded value, and the strict reader's
    // message is the one reported.
    auto lenient = nlohmann::json::parse(text, watch_envelope, false);
    if (lenient.is_discarded() || !lenient.is_object()) {
      return std::unexpected("invalid IPC request: " + parsed.error());
    }
    if (repeated) {
      return std::unexpected(
          fmt::format("invalid IPC request: duplicate field `{}`", shared::cut_echo(*repeated)));
    }
    // Saved before the next assignment replaces the error with the lenient value.
    args_error = parsed.error();
    parsed = std::move(lenient);
  }
  auto& call = *parsed;
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    return std::unexpected(std::string("invalid IPC request: `cmd` must be a command name"));
  }
  IpcCall out;
  out.cmd = call["cmd"].get<std::string>();
  // A call without `args` reads as one with an empty object; an explicit null stays null.
  out.args = call.contains("args") ? std::move(call["args"]) : nlohmann::json::object();
  out.args_error = std::move(args_error);
  return out;
}

void route_ipc_call(const IpcRoutes& routes, IpcCall call, std::string_view text,
                    ipc::ReplySink sink) {
  // The sink is not moved into the plug-in table, because a false return means an unknown name
  // that still has to be answered here.
  if (is_plugin_call(call.cmd)) {
    const bool known = call.args_error
                           ? routes.plugins->dispatch_text(call.cmd, text, sink)
                           : routes.plugins->dispatch(call.cmd, std::move(call.args), sink);
    if (!known) sink({false, ipc::write_error(plugin_refusal_text(call.cmd))});
  } else if (call.args_error) {
    routes.commands->invoke_text(call.cmd, text, std::move(sink));
  } else {
    routes.commands->invoke(call.cmd, std::move(call.args), std::move(sink));
  }
}

// reply.json is pasted in as it is, so it must already be valid JSON: a good reply holding 7 gives
// {"ok":true,"value":7}.
std::string reply_envelope(const ipc::Reply& reply) {
  return fmt::format(R"({{"ok":{},"{}":{}}})", reply.ok ? "true" : "false",
                     reply.ok ? "value" : "error", reply.json);
}

std::string error_envelope(std::string_view text) {
  return shared::dump_json(nlohmann::ordered_json{{"ok", false}, {"error", std::string(text)}});
}

}  // namespace tovrel::main::shell
