#pragma once
// The process-wide disk-full alert: raised at the first database write that fails for a full
// disk, whoever writes, and cleared once writes have succeeded for kDiskFullClearAfter with no
// full disk in between; each change reaches the interface as one event.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/app_handle.hpp"
#include "runtime/clock.hpp"
#include "shared/set_once.hpp"

namespace tovrel::modules::system {

inline constexpr const char* kDiskFullEvent = "system:disk_full";

std::atomic<bool>& DISK_FULL_ACTIVE();
// The shell's handle, stored once by the setup hook.
shared::SetOnce<std::shared_ptr<platform::AppHandle>>& APP_HANDLE();

// Sends "system:disk_full" {"active": active}; before the handle exists it only logs the loss.
void emit_state(bool active);

inline constexpr std::chrono::seconds kDiskFullClearAfter{5};

// After a failed write: raises the alert when the error is a full disk, announcing it once.
void raise_if_disk_full(std::string_view error);
// After a successful write: clears the alert, announcing it once, when writes have succeeded
// for kDiskFullClearAfter since the last full disk.
void clear_disk_full();
// The database's word of every write (see database::set_write_outcome_listener).
void note_write_outcome(bool disk_full);
namespace detail {
// The success streak since the last full disk; read only while the alert is up. `clock` is what
// the clearing is measured with (empty: the steady clock; the tests' support sets another).
struct Streak {
  std::mutex mutex;
  runtime::MonotonicClock clock;
  std::optional<std::chrono::steady_clock::time_point> first_success;
};
Streak& disk_alert_streak();
}  // namespace detail

}  // namespace tovrel::modules::system
