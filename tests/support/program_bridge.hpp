#pragma once
// The real program binary and the fake service binary started as separate processes, the
// program in the bridge's test mode, with commands sent over the bridge as the page sends them.
// Benchmarks use it to measure the program as a user runs it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::test {

// The first line of `text` that is a JSON object holding `key`; none yet otherwise.
inline std::optional<nlohmann::json> json_line_with(const std::string& text, const char* key) {
  std::size_t at = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
    const auto line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] != '{') continue;
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains(key)) return parsed;
  }
  return std::nullopt;
}

// Waits until the process printed a JSON line holding `key`; none when it did not in time.
inline std::optional<nlohmann::json> await_json_line(const ChildProcess& child, const char* key,
                                                     std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto line = json_line_with(child.output(), key)) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

struct FakeServiceRun {
  std::unique_ptr<ChildProcess> process;
  std::string api_url;
  std::string control_url;

  // Every request the fake has answered so far (its control endpoint's list), as JSON text.
  std::string requests() const {
    const auto at = control_url.find("/_control");
    httplib::Client client(control_url.substr(0, at));
    const auto res = client.Get(control_url.substr(at) + "/requests");
    return res && res->status == 200 ? res->body : std::string();
  }
};

// The fake service's binary on a free port, seeded with `seed`, its log in `dir`.
inline std::optional<FakeServiceRun> start_fake_service(const std::string& binary,
                                                        const std::filesystem::path& dir,
                                                        const nlohmann::json& seed) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "seed.json") << seed.dump();
  FakeServiceRun run{
      std::make_unique<ChildProcess>(
          binary, std::vector<std::string>{"--port", "0", "--seed", (dir / "seed.json").string()},
          std::map<std::string, std::string>{}, dir / "fake-service.log"),
      {},
      {}};
  const auto line = await_json_line(*run.process, "api_url", std::chrono::seconds(30));
  if (!line) return std::nullopt;
  run.api_url = (*line)["api_url"].get<std::string>();
  run.control_url = (*line)["control_url"].get<std::string>();
  return run;
}

// The program's environment for a run with its folders under `dir` against the service at
// `api_url`. Whoever starts it unsets DBUS_SESSION_BUS_ADDRESS first: without a session bus
// there is no keyring (and no prompt of one), so the token is kept in its file.
inline std::map<std::string, std::string> program_env(const std::filesystem::path& dir,
                                                      const std::string& api_url) {
  for (const auto* sub : {"data", "home", "runtime"})
    std::filesystem::create_directories(dir / sub);
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  return {{"HOME", (dir / "home").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
          {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
          {"TOVREL_API_URL", api_url},
          {"TOVREL_LOG", "info"},
          {"SENTRY_DSN", ""},
          {"NO_PROXY", "127.0.0.1,localhost"},
          {"LANG", "C.UTF-8"}};
}

// The program in bridge test mode, no display and no session bus, its data under `dir`/data;
// commands go over the bridge with the run's secret.
class BridgeProgram {
 public:
  static std::optional<BridgeProgram> start(const std::string& binary,
                                            const std::filesystem::path& dir,
                                            const std::string& api_url) {
    // Inherited from the bench's own session; the program must see none of them.
    ScopedEnv no_display("DISPLAY", std::nullopt);
    ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    auto env = program_env(dir, api_url);
    env["TOVREL_BRIDGE_TEST"] = "1";
    BridgeProgram program;
    program.process_ = std::make_unique<ChildProcess>(binary, std::vector<std::string>{},
                                                      std::move(env), dir / "program.log");
    const auto line = await_json_line(*program.process_, "bridge", std::chrono::seconds(30));
    if (!line) return std::nullopt;
    program.port_ = (*line)["bridge"]["port"].get<std::uint16_t>();
    program.secret_ = (*line)["bridge"]["secret"].get<std::string>();
    return program;
  }

  pid_t pid() const { return process_->pid(); }
  ChildProcess& process() { return *process_; }

  // A command as the page sends it: the bridge's envelope {ok, value} or {ok: false, error}.
  nlohmann::json ipc(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) const {
    return post("/__ipc", {{"cmd", cmd}, {"args", std::move(args)}});
  }
  // The answer to the next dialog of `kind` (the folder picker: "folder" and a path).
  nlohmann::json answer_dialog(const std::string& kind, nlohmann::json answer) const {
    return post("/__test/dialog", {{"kind", kind}, {"answer", std::move(answer)}});
  }

 private:
  nlohmann::json post(const std::string& route, const nlohmann::json& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(300));
    const auto res =
        client.Post(route, {{"X-Tovrel-Bridge", secret_}}, body.dump(), "application/json");
    if (!res) return {{"ok", false}, {"error", "no answer from the bridge"}};
    auto parsed = nlohmann::json::parse(res->body, nullptr, false);
    if (res->status != 200 || parsed.is_discarded()) {
      return {{"ok", false}, {"error", std::to_string(res->status) + " " + res->body}};
    }
    return parsed;
  }

  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::string secret_;
};

}  // namespace tovrel::test
