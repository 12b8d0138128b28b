#pragma once
// Small helpers of the D-Bus layers: GLib errors as text, and a connection of the caller's own.
#include <gio/gio.h>

#include <expected>
#include <string>

namespace tovrel::platform {

// The error's message ("erro desconhecido" without one); frees the error.
std::string take_error_text(GError* error);

// A connection of the caller's own to the system or session bus: the shared connection would end
// the process when the bus goes away. Give it back with close_bus.
std::expected<GDBusConnection*, std::string> connect_bus(GBusType bus);
void close_bus(GDBusConnection* connection);

}  // namespace tovrel::platform
