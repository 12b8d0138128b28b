#pragma once
// Log events captured for as long as a capture lives.
#include <cstdint>
#include <memory>
#include <string_view>

#include "support/telemetry/layers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::test {

// Every event, DEBUG and TRACE included.
class LogCapture {
 public:
  LogCapture() : id_(telemetry::add_layer(layer_)) {
    telemetry::set_filter([](telemetry::Level, std::string_view) { return true; });
  }
  ~LogCapture() {
    telemetry::remove_layer(id_);
    telemetry::set_filter(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  telemetry::CaptureLayer& operator*() const { return *layer_; }
  telemetry::CaptureLayer* operator->() const { return layer_.get(); }

 private:
  std::shared_ptr<telemetry::CaptureLayer> layer_ = std::make_shared<telemetry::CaptureLayer>();
  std::uint64_t id_;
};

// Captures the log events the current filter lets through, for as long as it lives.
struct LayerCapture {
  std::shared_ptr<telemetry::CaptureLayer> layer = std::make_shared<telemetry::CaptureLayer>();
  std::uint64_t id = telemetry::add_layer(layer);
  ~LayerCapture() { telemetry::remove_layer(id); }
  bool has(std::string_view message) const {
    for (const auto& e : layer->events()) {
      if (e.message == message) return true;
    }
    return false;
  }
};

}  // namespace tovrel::test
