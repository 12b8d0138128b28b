#pragma once
// Running the program through the loopback bridge instead of a window: when to, its command
// line (--bridge-port N, --bridge-test), and the wiring of the bridge to the headless shell,
// the embedded interface and the program's dispatcher.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "context/asset_server.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "main/bridge/bridge_server.hpp"
#include "main/bridge/dialog_broker.hpp"
#include "main/shell/headless_shell.hpp"
#include "platform/opener.hpp"

namespace tovrel::main::bridge {

// Reads an environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// Neither DISPLAY nor WAYLAND_DISPLAY names a display (unset or empty).
bool display_missing(const EnvReader& env);
// TOVREL_BRIDGE=1: the bridge even with a display.
bool bridge_forced(const EnvReader& env);

struct BridgeArgs {
  std::optional<std::uint16_t> port;  // --bridge-port N (0: any free port)
  bool test_mode = false;             // --bridge-test, or TOVREL_BRIDGE_TEST=1
  // Test mode with TOVREL_BRIDGE_PAGE_DIALOGS=1: the pages answer the dialogs, as without test
  // mode, instead of the test's scripted answers.
  bool page_dialogs = false;
};
// The bridge's own arguments (argv[0] first); other arguments are left to their readers, and
// everything after "--upload" is a file path. A malformed --bridge-port fails with the reason.
// TOVREL_BRIDGE_TEST=1 also asks for test mode, so a test can start the program with
// "--upload" as its first argument.
std::expected<BridgeArgs, std::string> parse_bridge_args(std::span<const std::string> args,
                                                         const EnvReader& env);

class BridgeMode {
 public:
  explicit BridgeMode(BridgeArgs args);
  ~BridgeMode();
  BridgeMode(const BridgeMode&) = delete;
  BridgeMode& operator=(const BridgeMode&) = delete;

  // The headless shell's folder picker (the bridge's dialogs); give it to the shell's options.
  std::function<platform::FolderPick(const std::string&)> folder_picker();

  // Serves the context's interface with the program's commands, events going out through
  // `shell`, on the port kept in `data_dir` (or the one asked for).
  std::expected<void, std::string> start(const std::shared_ptr<shell::HeadlessShell>& shell,
                                         const context::AppContext& context,
                                         const interface::ipc::Dispatcher& commands,
                                         const std::filesystem::path& data_dir);

  // The address to open, in words for a person, with a warning when the kept port was taken
  // (the old address now belongs to another program); in test mode also one JSON line
  // {"bridge": {"url", "origin", "port", "secret", "taken_port"}} for the harness.
  void print_address(std::ostream& out) const;

  BridgeServer* server() const { return server_.get(); }
  const std::shared_ptr<DialogBroker>& dialogs() const { return dialogs_; }

 private:
  BridgeArgs args_;
  std::shared_ptr<DialogBroker> dialogs_;
  std::shared_ptr<platform::NullOpener> recorded_;
  std::unique_ptr<context::AssetServer> assets_;
  std::unique_ptr<interface::ipc::Dispatcher> plugins_;
  std::unique_ptr<BridgeServer> server_;
  std::shared_ptr<shell::HeadlessShell> shell_;
  std::uint64_t listener_ = 0;
  std::optional<std::uint16_t> taken_port_;
};

}  // namespace tovrel::main::bridge
