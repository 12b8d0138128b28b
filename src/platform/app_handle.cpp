#include "platform/app_handle.hpp"

namespace tovrel::platform {

AppHandle::~AppHandle() = default;

}  // namespace tovrel::platform
