#pragma once
// The tests' way into the platform's process-wide slots; defined here, never in the program.
// Each setter answers what the slot held before, so a test can put it back.
#include <memory>

#include "platform/credential_store.hpp"
#include "platform/machine_id.hpp"
#include "platform/sleep_inhibitor.hpp"

namespace tovrel::platform {

// Puts `store` in the slot (the Secret Service again when null).
std::shared_ptr<CredentialStore> set_credential_store(std::shared_ptr<CredentialStore> store);
// Puts `inhibitor` in the slot (logind again when null).
std::shared_ptr<SleepInhibitor> set_sleep_inhibitor(std::shared_ptr<SleepInhibitor> inhibitor);
// Where machine_id() takes the id from; an empty function restores the files.
MachineIdSource set_machine_id_source(MachineIdSource source);

}  // namespace tovrel::platform
