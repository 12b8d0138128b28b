// 200 sequential small GETs to the loopback fake in TLS mode: through one pooled client (one
// connection, one handshake) against a fresh client per request (a handshake every time).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "fake-service/fake_service.hpp"
#include "http/client.hpp"

namespace {

using namespace tovrel;

// Shows what reusing a connection saves by sending identical requests with two client lifetimes.
// TlsFake starts the server and prepares the settings and request once, and both benchmarks borrow
// it through shared_fake. One benchmark creates its client before the timed loop, the other
// creates one for each call; check marks the run as failed on a transport error or a status other
// than 200.
constexpr int kCalls = 200;

struct TlsFake {
  TlsFake() {
    const auto dir = std::filesystem::path(TOVREL_TEST_WORK_DIR) / "bench" / "http_client";
    std::filesystem::create_directories(dir);
    fake = std::make_unique<fake::FakeService>(
        fake::Options{.tls = true, .cert_file = dir / "cert.pem"});
    // The service must be running before its address is exported, and both variables are set
    // before the default settings and the request are built.
    fake->start();
    ::setenv("TOVREL_API_URL", fake->api_url().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    album = fake->add_target({}).id;
    settings = http::default_api_settings();
    // Names the fake's own certificate as the CA file, so the client can verify a server that no
    // public authority vouches for.
    settings.ca_file = fake->cert_file().string();
    request =
        http::api_request(http::Method::Get, "albuns/" + album + "/fotos/pastas", fake->token());
  }
  std::unique_ptr<fake::FakeService> fake;
  std::string album;
  http::ClientSettings settings;
  http::Request request;
};

TlsFake& shared_fake() {
  static TlsFake instance;
  return instance;
}

void check(const http::SendResult& r, benchmark::State& state) {
  // A result without a value carries error text, while a response with the wrong status is
  // reported simply as "status".
  if (!r || r->status != 200) state.SkipWithError(r ? "status" : r.error().text.c_str());
}

void BM_PooledClient(benchmark::State& state) {
  auto& f = shared_fake();
  auto client = http::Client::create(f.settings);
  if (!client) return state.SkipWithError(client.error().c_str());
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) check((*client)->send(f.request), state);
  }
  // This counter kind multiplies by the iterations and divides by the elapsed time: 10 passes in 2
  // seconds would show 1,000 calls per second.
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(kCalls),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["handles"] = static_cast<double>((*client)->handles_created());
}

void BM_FreshClientPerRequest(benchmark::State& state) {
  auto& f = shared_fake();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      // Scoped to one call, so the client and its connection are gone before the next request.
      auto client = http::Client::create(f.settings);
      if (!client) return state.SkipWithError(client.error().c_str());
      check((*client)->send(f.request), state);
    }
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(kCalls),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PooledClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FreshClientPerRequest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
