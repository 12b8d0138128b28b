/*
 * Carries out what a committed chunk leaves behind: duplicates are logged and passed to the
 * notifications module first, then the checksum requests are handed to the actor found through the
 * registry.
 */
#include "actors/upload/manual_effects.hpp"

#include <optional>
#include <utility>

#include "modules/notifications/notify.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload {
namespace {

// The name of its first home, which log filters know it by.
constexpr std::string_view kTarget = "app::modules::upload::queue::manual_effects";

}  // namespace

void notify_duplicate(const DuplicateNotification& duplicate) {
  telemetry::debug(kTarget, "Arquivo duplicado ignorado",
                   {{"file_name", duplicate.file_name},
                    {"file_path", duplicate.path},
                    {"file_size", duplicate.file_size},
                    {"target_id", duplicate.target_id}});
  modules::notifications::notify_single("duplicate", duplicate.path, duplicate.file_name,
                                        duplicate.file_size, duplicate.target_id, std::nullopt);
}

void dispatch_manual_side_effects(ManualPostCommitEffects effects,
                                  const actors::RegistryCell& registry) {
  for (const auto& duplicate : effects.duplicates) notify_duplicate(duplicate);
  // The loop takes a mutable reference because each request is moved out of `effects`, which this
  // function owns. The send's result is discarded, so a refused request does not keep the later
  // ones from being tried.
  for (auto& request : effects.checksum_messages) {
    (void)actors::send_checksum(std::move(request), registry);
  }
}

}  // namespace tovrel::actors::upload
