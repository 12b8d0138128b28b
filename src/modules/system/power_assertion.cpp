/*
 * Holds at most one idle-sleep inhibition for the whole process, remembered as an optional
 * descriptor. Acquiring fills the optional and releasing empties it, so the two calls work as a
 * switch rather than a counter. Both report problems through the log alone.
 */
#include "modules/system/power_assertion.hpp"

#include <optional>
#include <utility>

#include "platform/sleep_inhibitor.hpp"
#include "shared/guarded.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::system {
namespace {

constexpr std::string_view kTarget = "app::modules::system::power_assertion";

// The descriptor of the held inhibition; it stands where the platform's assertion id would.
shared::Guarded<std::optional<int>>& UPLOAD_POWER_ASSERTION() {
  static auto* held = new shared::Guarded<std::optional<int>>;
  return *held;
}

}  // namespace

void acquire_upload_power_assertion() {
  UPLOAD_POWER_ASSERTION().with([](std::optional<int>& held) {
    // Repeated calls do not stack: after two acquires, a single release ends the inhibition.
    if (held) return;
    // Only the idle sleep: a suspend the user asks for must never be held up by uploads.
    auto acquired = platform::sleep_inhibitor()->acquire("idle", "Tovrel Uploader",
                                                         "Tovrel Uploader uploads ativos", "block");
    if (!acquired) {
      telemetry::warn(kTarget,
                      "[Power] não foi possível criar asserção de energia para uploads ativos",
                      {telemetry::error_field("error", acquired.error())});
      // The optional stays empty here, so the next acquire call tries again.
      return;
    }
    held = *acquired;
    telemetry::info(kTarget,
                    "[Power] macOS não vai entrar em repouso enquanto houver uploads ativos",
                    {{"assertion_id", *held}});
  });
}

void release_upload_power_assertion() {
  UPLOAD_POWER_ASSERTION().with([](std::optional<int>& held) {
    // Empties the store before the release is attempted, so a descriptor is never released twice,
    // even when the attempt fails.
    const auto descriptor = std::exchange(held, std::nullopt);
    // Releasing with nothing held is harmless and leaves no log record.
    if (!descriptor) return;
    if (auto released = platform::sleep_inhibitor()->release(*descriptor); !released) {
      telemetry::warn(kTarget, "[Power] erro ao liberar asserção de energia",
                      {{"assertion_id", *descriptor}, {"result", released.error()}});
      return;
    }
    telemetry::debug(kTarget, "[Power] asserção de energia liberada após uploads");
  });
}

}  // namespace tovrel::modules::system
