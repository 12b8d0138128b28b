#pragma once
// Keeps the machine awake while uploads run: one process-wide sleep inhibition, taken when the
// upload queue turns busy and given back when it empties. Failures are logged and swallowed;
// the caller's transition goes on.
namespace tovrel::modules::system {

// Takes the inhibition unless one is already held.
void acquire_upload_power_assertion();
// Gives back the held inhibition, if any; the store is empty afterwards whatever the release
// answered, so the next busy period takes a new one.
void release_upload_power_assertion();

}  // namespace tovrel::modules::system
