#pragma once
// The process-wide disk-full alert: raised when a database write fails for a full disk and
// cleared by the next successful write; each change reaches the interface as one event.
#include <atomic>
#include <memory>
#include <string_view>

#include "platform/app_handle.hpp"
#include "shared/set_once.hpp"

namespace tovrel::modules::system {

inline constexpr const char* kDiskFullEvent = "system:disk_full";

std::atomic<bool>& DISK_FULL_ACTIVE();
// The shell's handle, stored once by the setup hook.
shared::SetOnce<std::shared_ptr<platform::AppHandle>>& APP_HANDLE();

// Sends "system:disk_full" {"active": active}; before the handle exists it only logs the loss.
void emit_state(bool active);

// After a failed write: raises the alert when the error is a full disk, announcing it once.
void raise_if_disk_full(std::string_view error);
// After a successful write: clears the alert, announcing it once.
void clear_disk_full();

}  // namespace tovrel::modules::system
