// tovrel-fake-service [--port N] [--seed FILE] [--storage-dir DIR] [--state-file FILE]
//                     [--tls [--cert-file FILE]] [--control-token-file FILE]
// Serves the fake web service on 127.0.0.1 and [::1], prints one JSON line with its addresses and
// the default token, and runs until SIGTERM, SIGINT or POST /_control/shutdown. With
// --control-token-file the control routes answer only the token it writes there (mode 0600).
// With --state-file the model is read from FILE when it exists (the seed is then not applied)
// and written back to it whenever it changed and at the end, so that a restart keeps accounts,
// albums and what was uploaded (the demo service of scripts/run; tests start empty).
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake-service/fake_service.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "tovrel-fake-service: " << why << "\n"
            << "usage: tovrel-fake-service [--port N] [--seed FILE] [--storage-dir DIR] "
               "[--state-file FILE] [--tls [--cert-file FILE]] [--control-token-file FILE]\n";
  return 2;
}

// Written beside and renamed over the old one, so that a kill mid-write loses no state.
void write_state(const std::filesystem::path& file, const std::string& text) {
  const auto next = file.string() + ".next";
  {
    std::ofstream out(next, std::ios::trunc);
    out << text;
    if (!out.flush()) return;
  }
  std::error_code ec;
  std::filesystem::rename(next, file, ec);
}

}  // namespace

int main(int argc, char** argv) {
  using tovrel::fake::FakeService;
  tovrel::fake::Options options;
  std::string seed_file;
  std::filesystem::path state_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--port") {
      const auto v = value();
      if (!v) return usage("--port needs a number");
      try {
        const int port = std::stoi(*v);
        if (port < 0 || port > 65535) return usage("--port out of range");
        options.port = static_cast<std::uint16_t>(port);
      } catch (const std::exception&) {
        return usage("--port needs a number");
      }
    } else if (arg == "--seed") {
      const auto v = value();
      if (!v) return usage("--seed needs a file");
      seed_file = *v;
    } else if (arg == "--storage-dir") {
      const auto v = value();
      if (!v) return usage("--storage-dir needs a folder");
      options.storage = tovrel::fake::StorageMode::directory;
      options.storage_dir = *v;
    } else if (arg == "--state-file") {
      const auto v = value();
      if (!v) return usage("--state-file needs a file");
      state_file = *v;
    } else if (arg == "--control-token-file") {
      const auto v = value();
      if (!v) return usage("--control-token-file needs a file");
      options.control_token_file = *v;
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--cert-file") {
      const auto v = value();
      if (!v) return usage("--cert-file needs a file");
      options.cert_file = *v;
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (options.tls && options.cert_file.empty()) {
    options.cert_file =
        (options.storage_dir.empty() ? std::filesystem::current_path() : options.storage_dir) /
        "fake-service-cert.pem";
  }

  // Signals are taken by sigtimedwait below, never by a handler on some server thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    FakeService fake(options);
    std::string saved;
    if (!state_file.empty() && std::filesystem::exists(state_file)) {
      std::ifstream in(state_file);
      fake.restore_state(nlohmann::json::parse(in));
      saved = fake.state().dump();
    } else if (!seed_file.empty()) {
      std::ifstream in(seed_file);
      if (!in) return usage("cannot read " + seed_file);
      fake.apply_seed(nlohmann::json::parse(in));
    }
    fake.start();
    nlohmann::json line = {{"api_url", fake.api_url()},
                           {"storage_url", fake.storage_url()},
                           {"control_url", fake.control_url()},
                           {"token", fake.token()}};
    if (options.tls) line["cert_file"] = fake.cert_file().string();
    std::cout << line.dump() << std::endl;
    const timespec tick{0, 200 * 1000 * 1000};
    const auto save = [&] {
      if (state_file.empty()) return;
      if (auto now = fake.state().dump(); now != saved) {
        write_state(state_file, now);
        saved = std::move(now);
      }
    };
    for (unsigned n = 1; !fake.shutdown_requested(std::chrono::milliseconds(0)); ++n) {
      if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
      if (n % 5 == 0) save();
    }
    fake.stop();
    save();
  } catch (const std::exception& e) {
    std::cerr << "tovrel-fake-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
