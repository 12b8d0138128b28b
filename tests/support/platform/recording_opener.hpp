#pragma once
// An opener for tests: launches nothing, keeps what it was asked, and fails either step on
// demand.
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "platform/opener.hpp"

namespace tovrel::platform {

class RecordingOpener : public NullOpener {
 public:
  // Until cleared, launching (or showing) fails with `error` and keeps nothing.
  void fail_launch(std::optional<std::string> error);
  void fail_show(std::optional<std::string> error);
  // Forgets what was kept and the failures asked for.
  void clear();

 protected:
  std::expected<void, std::string> launch_uri(const std::string& uri) override;
  std::expected<void, std::string> show_item(const std::string& file_uri) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> launch_error_, show_error_;
};

}  // namespace tovrel::platform
