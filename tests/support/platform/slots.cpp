/*
 * Swaps a test's replacement into a process-wide slot and returns the previous holder; a null
 * store or inhibitor is first replaced by a newly made real one.
 */
#include "support/platform/slots.hpp"

#include <utility>

namespace tovrel::platform {

std::shared_ptr<CredentialStore> set_credential_store(std::shared_ptr<CredentialStore> store) {
  if (!store) store = make_secret_service_store();
  return detail::credential_store_slot().exchange(std::move(store));
}

std::shared_ptr<SleepInhibitor> set_sleep_inhibitor(std::shared_ptr<SleepInhibitor> inhibitor) {
  if (!inhibitor) inhibitor = make_logind_inhibitor();
  return detail::sleep_inhibitor_slot().exchange(std::move(inhibitor));
}

MachineIdSource set_machine_id_source(MachineIdSource source) {
  // Unlike the pointers above, an empty source goes into the slot as it is.
  return detail::machine_id_source_slot().exchange(std::move(source));
}

}  // namespace tovrel::platform
