/*
 * Opens private D-Bus connections and turns GLib errors into strings.
 */
#include "platform/dbus.hpp"

namespace tovrel::platform {

std::string take_error_text(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "erro desconhecido";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<GDBusConnection*, std::string> connect_bus(GBusType bus) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (address == nullptr) return std::unexpected(take_error_text(error));
  // The message-bus flag makes GIO send the Hello call a bus expects first. A connection built
  // from an address starts with exit-on-close off, unlike the shared one from g_bus_get.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) return std::unexpected(take_error_text(error));
  return connection;
}

void close_bus(GDBusConnection* connection) {
  // A failed close is ignored and the caller's reference is given up either way, so the pointer
  // must not be used afterwards.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace tovrel::platform
