/*
 * Reads the bridge's switches from the environment and the command line, then builds and connects
 * the pieces that serve the interface over loopback. The constructor already makes the dialog
 * broker, so folder_picker() can go into the shell's options before that shell is handed to
 * start(). start() makes the asset server and the plugin dispatcher before the bridge server,
 * whose dependencies hold raw pointers to both. From then on shell events and page dialogs reach
 * the pages through BridgeServer::publish.
 */
#include "main/bridge/bridge_mode.hpp"

#include <charconv>

#include <fmt/format.h>

#include "main/shell/plugins.hpp"
#include "platform/opener.hpp"
#include "shared/json.hpp"

namespace tovrel::main::bridge {
namespace {

bool set_and_nonempty(const EnvReader& env, const char* name) {
  const auto value = env(name);
  return value && !value->empty();
}

nlohmann::ordered_json string_list(const std::vector<std::string>& items) {
  return nlohmann::ordered_json(items);
}

}  // namespace

bool display_missing(const EnvReader& env) {
  return !set_and_nonempty(env, "DISPLAY") && !set_and_nonempty(env, "WAYLAND_DISPLAY");
}

bool bridge_forced(const EnvReader& env) { return env("TOVREL_BRIDGE") == "1"; }

std::expected<BridgeArgs, std::string> parse_bridge_args(std::span<const std::string> args,
                                                         const EnvReader& env) {
  BridgeArgs out;
  out.test_mode = env("TOVREL_BRIDGE_TEST") == "1";
  out.page_dialogs = env("TOVREL_BRIDGE_PAGE_DIALOGS") == "1";
  // Index 0 is the program's name. Stopping at "--upload" keeps a file that happens to be called
  // "--bridge-port" from being read as an option.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--upload") break;
    if (args[i] == "--bridge-test") {
      out.test_mode = true;
    } else if (args[i] == "--bridge-port") {
      if (i + 1 >= args.size())
        return std::unexpected(std::string("--bridge-port precisa de um número"));
      // Advancing i consumes the number, so the loop does not look at it again as an argument.
      const auto& text = args[++i];
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be a number: "80a" stops before the end, "-1" and "" do not parse, and
      // "65536" parses but exceeds a port's range.
      if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
        return std::unexpected(fmt::format("--bridge-port inválida: {}", text));
      }
      out.port = static_cast<std::uint16_t>(value);
    }
  }
  return out;
}

BridgeMode::BridgeMode(BridgeArgs args) : args_(args) {
  if (args_.test_mode && !args_.page_dialogs) {
    dialogs_ = std::make_shared<DialogBroker>(DialogBroker::Mode::Scripted);
  } else {
    // server_ is null until start(), so a dialog raised earlier is not published; it waits in the
    // broker, and an event stream that opens later is sent it.
    dialogs_ =
        std::make_shared<DialogBroker>(DialogBroker::Mode::Page, [this](const DialogRequest& r) {
          if (server_) server_->publish("shell:dialog", r.to_json());
        });
  }
  if (args_.test_mode) {
    // Nothing is launched in tests: the opener records what it was asked to open.
    recorded_ = std::make_shared<platform::NullOpener>();
    platform::set_opener(recorded_);
  }
}

BridgeMode::~BridgeMode() {
  // The listener holds a raw pointer to the server, so it is removed before the server stops and
  // is destroyed. An id of 0 means none was added.
  if (shell_ && listener_ != 0) shell_->remove_event_listener(listener_);
  if (server_) server_->stop();
}

std::function<platform::FolderPick(const std::string&)> BridgeMode::folder_picker() {
  // The picker shares ownership of the broker, so it stays usable even if it outlives this object.
  return [dialogs = dialogs_](const std::string& title) { return dialogs->pick_folder(title); };
}

std::expected<void, std::string> BridgeMode::start(
    const std::shared_ptr<shell::HeadlessShell>& shell, const context::AppContext& context,
    const interface::ipc::Dispatcher& commands, const std::filesystem::path& data_dir) {
  shell_ = shell;
  assets_ = std::make_unique<context::AssetServer>(context);
  shell::PluginDeps plugin_deps{
      dialogs_, [](std::string_view path) { return platform::opener()->open_directory(path); }};
  plugins_ = std::make_unique<interface::ipc::Dispatcher>(
      shell::build_plugin_table(std::move(plugin_deps)), shell);

  BridgeDeps deps{assets_.get(), &commands, plugins_.get(), dialogs_, shell, {}};
  // Without a recorder `opened` stays empty, and the test state route then reports an empty list.
  if (recorded_) {
    deps.opened = [recorded = recorded_] {
      return nlohmann::ordered_json{{"launched", string_list(recorded->launched())},
                                    {"shown", string_list(recorded->shown())}};
    };
  }
  BridgeOptions options;
  options.test_mode = args_.test_mode;
  server_ = std::make_unique<BridgeServer>(std::move(deps), options);
  // Subscribed before the port opens; events published until a page connects find no stream and
  // are dropped.
  listener_ = shell->add_event_listener(
      [server = server_.get()](const std::string& event, const nlohmann::ordered_json& payload) {
        server->publish(event, payload);
      });
  // When the kept port could not be used, taken_port_ receives it for the warning in
  // print_address().
  return start_on_stable_port(*server_, data_dir, args_.port, &taken_port_);
}

void BridgeMode::print_address(std::ostream& out) const {
  if (!server_) return;
  out << "Interface do Tovrel Uploader no navegador (vale uma vez, só nesta máquina):\n  "
      << server_->launch_url() << "\n";
  if (taken_port_) {
    out << fmt::format(
        "Atenção: a porta {0} deste aplicativo estava ocupada por outro programa. O endereço antigo "
        "(http://127.0.0.1:{0}/) agora pertence a esse programa: feche as abas e favoritos dele e "
        "use só o endereço acima.\n",
        *taken_port_);
  }
  if (args_.test_mode) {
    const nlohmann::ordered_json line{
        {"bridge",
         {{"url", server_->launch_url()},
          {"origin", server_->origin()},
          {"port", server_->port()},
          {"secret", server_->secret()},
          {"taken_port",
           taken_port_ ? nlohmann::ordered_json(*taken_port_) : nlohmann::ordered_json(nullptr)}}}};
    out << shared::dump_json(line) << "\n";
  }
  // A harness reading through a pipe needs the line now, not when the buffer fills.
  out.flush();
}

}  // namespace tovrel::main::bridge
