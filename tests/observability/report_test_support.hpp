#pragma once
// Test doubles for error-report delivery: a transport that records envelopes and answers with
// scripted statuses, and envelope parsing.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "observability/transport.hpp"

namespace tovrel::observability::testing {

struct Envelope {
  nlohmann::json header;
  nlohmann::json item_header;
  nlohmann::json payload;
};

// Header line, item header line, payload of the length the item header gives.
inline std::optional<Envelope> parse_envelope(const std::string& body) {
  const auto first = body.find('\n');
  if (first == std::string::npos) return std::nullopt;
  const auto second = body.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  Envelope e;
  e.header = nlohmann::json::parse(body.substr(0, first), nullptr, false);
  e.item_header = nlohmann::json::parse(body.substr(first + 1, second - first - 1), nullptr, false);
  if (e.header.is_discarded() || e.item_header.is_discarded()) return std::nullopt;
  const auto length = e.item_header.value("length", std::size_t{0});
  if (second + 1 + length > body.size()) return std::nullopt;
  e.payload = nlohmann::json::parse(body.substr(second + 1, length), nullptr, false);
  if (e.payload.is_discarded()) return std::nullopt;
  return e;
}

class RecordingTransport : public Transport {
 public:
  struct Sent {
    HttpRequest request;
    std::chrono::steady_clock::time_point at;
  };

  std::expected<HttpResponse, std::string> post(const HttpRequest& request,
                                                std::stop_token) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    sent_.push_back({request, std::chrono::steady_clock::now()});
    HttpResponse response{200, std::nullopt};
    if (!script_.empty()) {
      response = script_.front();
      script_.pop_front();
    }
    changed_.notify_all();
    return response;
  }

  void answer_next(HttpResponse response) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(response));
  }
  // While held, post waits (an envelope stays in flight).
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }
  // Waits until `count` posts have begun (held ones included).
  bool wait_entered(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Payloads of the event items sent so far.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& s : sent()) {
      auto e = parse_envelope(s.request.body);
      if (e && e->item_header.value("type", "") == "event") out.push_back(e->payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
  std::deque<HttpResponse> script_;
  bool held_ = false;
  std::size_t entered_ = 0;
};

}  // namespace tovrel::observability::testing
