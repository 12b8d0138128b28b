#pragma once
// Keeps the machine from sleeping while an inhibition is held: logind's Inhibit over the system
// D-Bus, where the descriptor it hands back is the inhibition and closing it ends it. One
// process-wide slot names the inhibitor in use.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/guarded.hpp"

namespace tovrel::platform {

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor();
  // `what` is a colon-separated list of what to inhibit ("sleep:idle"), `who` the program,
  // `why` the reason shown to the user, `mode` "block" or "delay". Answers the descriptor that
  // holds the inhibition, or why none could be taken.
  virtual std::expected<int, std::string> acquire(std::string_view what, std::string_view who,
                                                  std::string_view why, std::string_view mode) = 0;
  // Ends the inhibition held by `descriptor`; the descriptor is gone afterwards whatever the
  // answer.
  virtual std::expected<void, std::string> release(int descriptor) = 0;
};

// logind on the system bus. Without a bus or without logind, acquire fails at once.
std::shared_ptr<SleepInhibitor> make_logind_inhibitor();

// The inhibitor in use by the process (logind unless the tests' support put another there).
std::shared_ptr<SleepInhibitor> sleep_inhibitor();

namespace detail {
// The slot sleep_inhibitor() reads (empty until the first call fills in logind).
shared::Guarded<std::shared_ptr<SleepInhibitor>>& sleep_inhibitor_slot();
}  // namespace detail

}  // namespace tovrel::platform
