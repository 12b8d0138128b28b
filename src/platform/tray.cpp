/*
 * Gives the tray interface its destructor and a backend whose calls succeed without effect, so
 * callers need no special case.
 */
#include "platform/tray.hpp"

#include <utility>

namespace tovrel::platform {

TrayBackend::~TrayBackend() = default;

std::expected<void, std::string> NullTrayBackend::create(TrayIconSetup) { return {}; }
std::expected<void, std::string> NullTrayBackend::set_menu(const TrayMenuModel&) { return {}; }
std::expected<void, std::string> NullTrayBackend::set_tooltip(const std::string&) { return {}; }

}  // namespace tovrel::platform
