#pragma once
// A sleep inhibitor for tests: hands out descriptors of its own and records every call.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sleep_inhibitor.hpp"

namespace tovrel::platform {

// Hands out descriptor numbers of its own and records every call; each operation can be made to
// fail on demand.
class RecordingSleepInhibitor : public SleepInhibitor {
 public:
  struct Acquired {
    std::string what, who, why, mode;
  };

  std::expected<int, std::string> acquire(std::string_view what, std::string_view who,
                                          std::string_view why, std::string_view mode) override;
  std::expected<void, std::string> release(int descriptor) override;

  // Until cleared, acquire (or release) fails with `error`; a failed release still forgets the
  // descriptor, as closing does.
  void fail_acquire(std::optional<std::string> error);
  void fail_release(std::optional<std::string> error);

  std::vector<Acquired> acquired() const;  // every acquire call, failed ones included
  std::vector<int> released() const;       // every release call, failed ones included
  std::vector<int> held() const;           // descriptors handed out and not yet released

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> acquire_error_, release_error_;
  std::vector<Acquired> acquired_;
  std::vector<int> released_, held_;
  int next_ = 100;
};

}  // namespace tovrel::platform
