#pragma once
// The tray's process-wide state. The pause switch is read by every upload worker between jobs;
// only the tray's pause operations write it.
#include <atomic>

namespace tovrel::modules::tray {

// True while automatic uploads are held. Not paused at process start, whatever is stored.
inline constinit std::atomic<bool> UPLOADS_PAUSED{false};

}  // namespace tovrel::modules::tray
