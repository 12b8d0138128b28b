/*
 * Holds the only AppHandle members that have a body in the base class.
 */
#include "platform/app_handle.hpp"

namespace tovrel::platform {

AppHandle::~AppHandle() = default;

bool AppHandle::main_window_shown() { return true; }

}  // namespace tovrel::platform
