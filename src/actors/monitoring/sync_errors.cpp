/*
 * Sorts a failed sync's error text into target gone, access denied or neither, and starts the
 * matching cleanup.
 */
#include "actors/monitoring/sync_errors.hpp"

#include "modules/targets/cleanup.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"

namespace tovrel::actors::monitoring {
namespace {

bool access_denied(const std::string& error) {
  return shared::to_lower_unicode(error).find("accessdenied") != std::string::npos;
}

}  // namespace

// Must test the same conditions as handle_sync_error, or its answer would no longer match what
// that function does.
bool runs_target_cleanup(const std::string& error) {
  return shared::is_target_not_found_error(error) || access_denied(error);
}

void handle_sync_error(const std::string& target_id, const std::string& error,
                       const RegistryCell& registry) {
  namespace cleanup = modules::targets::cleanup;
  // Tested first, so a text matching both conditions counts as a missing target.
  if (shared::is_target_not_found_error(error)) {
    cleanup::handle_target_not_found(target_id, "Target ID " + target_id,
                                     stop_watching_through(registry));
  } else if (access_denied(error)) {
    cleanup::handle_access_denied(target_id, stop_watching_through(registry));
  }
}

}  // namespace tovrel::actors::monitoring
