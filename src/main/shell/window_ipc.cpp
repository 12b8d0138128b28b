/*
 * Builds the plug-in dispatcher from the window's dialogs and the platform opener, then installs
 * one handler that parses each message, routes it and answers with an envelope. Text that fails to
 * parse gets an error envelope.
 */
#include "main/shell/window_ipc.hpp"

#include "main/shell/ipc_call.hpp"
#include "platform/opener.hpp"

namespace tovrel::main::shell {

WindowIpc::WindowIpc(const std::shared_ptr<WindowShell>& window,
                     const interface::ipc::Dispatcher& commands)
    : window_(window) {
  PluginDeps deps{window->dialogs(),
                  [](std::string_view path) { return platform::opener()->open_directory(path); }};
  plugins_ =
      std::make_unique<interface::ipc::Dispatcher>(build_plugin_table(std::move(deps)), window);
  const IpcRoutes routes{&commands, plugins_.get()};
  // The handler keeps raw pointers to both dispatchers, so the destructor clears it before
  // plugins_ is destroyed.
  window->set_message_handler([routes](std::string text, WindowShell::Reply reply) {
    auto call = parse_ipc_call(text);
    if (!call) {
      reply(error_envelope(call.error()));
      return;
    }
    route_ipc_call(routes, std::move(*call), text,
                   [reply = std::move(reply)](interface::ipc::Reply answer) {
                     reply(reply_envelope(answer));
                   });
  });
}

WindowIpc::~WindowIpc() {
  if (auto window = window_.lock()) window->set_message_handler({});
}

}  // namespace tovrel::main::shell
