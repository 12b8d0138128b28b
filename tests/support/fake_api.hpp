#pragma once
// The fake web service started for one test, with the API base pointing at it, the web-service
// clients on short time-outs (1 s for a whole request) and the retry waits recorded instead of
// slept.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake-service/fake_service.hpp"
#include "http/client.hpp"
#include "http/retry.hpp"
#include "support/http/client_settings.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::test {

// Every test of a process uses the same settings: the shared clients are built only once.
inline http::TestClientSettings short_client_settings() {
  http::TestClientSettings s;
  s.api.connect_timeout = std::chrono::milliseconds(1000);
  s.api.total_timeout = std::chrono::milliseconds(1000);
  s.upload.connect_timeout = std::chrono::milliseconds(1000);
  s.upload.total_timeout = std::chrono::milliseconds(5000);
  s.listing.connect_timeout = std::chrono::milliseconds(1000);
  s.listing.total_timeout = std::chrono::milliseconds(1000);
  return s;
}

// The waits the retry asked for; it never really sleeps and draws no jitter.
class RecordedWaits {
 public:
  RecordedWaits()
      : deps_(http::RetryDeps{[this](std::stop_token, std::chrono::milliseconds d) {
                                std::lock_guard lock(mutex_);
                                waits_.push_back(d);
                                return true;
                              },
                              [](std::uint64_t) -> std::uint64_t { return 0; }}) {}

  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  http::ScopedRetryDeps deps_;
};

class FakeApi {
 public:
  explicit FakeApi(fake::Options options = {}) : fake_(std::move(options)) {
    http::set_client_settings_for_tests(short_client_settings());
    fake_.start();
    api_url_.emplace("TOVREL_API_URL", fake_.api_url());
  }

  fake::FakeService& operator*() { return fake_; }
  fake::FakeService* operator->() { return &fake_; }

 private:
  fake::FakeService fake_;
  std::optional<ScopedEnv> api_url_;
  ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1"};
  ScopedEnv api_fallback_{"API_URL", std::nullopt};
};

}  // namespace tovrel::test
