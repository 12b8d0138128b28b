#pragma once
// Routes the logs that SQLite and GLib emit through their own interfaces into the facade.
#include <string>

#include "telemetry/log.hpp"

namespace tovrel::telemetry {

inline constexpr const char* kSqliteTarget = "sqlite";

// Installs SQLite's error-log callback (it must run before any connection is opened) and GLib's
// log writer. Once per process; later calls do nothing.
void route_library_logs();

// SQLite's callback. It only enqueues: a forwarding thread logs the record, because the
// callback runs inside SQLite, where a layer must not touch the database again.
void sqlite_log_callback(void* unused, int code, const char* message);

// How a SQLite result code is logged.
Level sqlite_log_level(int code);

// How a GLib log level is logged (flags as in GLogLevelFlags).
Level glib_log_level(int flags);
// "glib::<domain>", or "glib" without a domain.
std::string glib_target(const char* domain);

}  // namespace tovrel::telemetry
