#pragma once
// Captures every log event, DEBUG and TRACE included, for as long as it lives.
#include <cstdint>
#include <memory>
#include <string_view>

#include "telemetry/log.hpp"

namespace tovrel::test {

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

}  // namespace tovrel::test
