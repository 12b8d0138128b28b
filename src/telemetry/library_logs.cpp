#include "telemetry/library_logs.hpp"

#include <sqlite3.h>

#include <glib.h>

#include <mutex>
#include <thread>

#include "telemetry/lossy_queue.hpp"

namespace tovrel::telemetry {
namespace {

constexpr std::size_t kSqliteQueueCapacity = 4096;

struct SqliteRecord {
  int code;
  std::string message;
};

struct SqliteForwarder {
  LossyQueue<SqliteRecord> queue{kSqliteQueueCapacity};

  SqliteForwarder() {
    std::thread([this] {
      while (true) {
        auto batch = queue.take_all();
        if (batch.empty()) return;
        for (auto& r : batch) {
          log(sqlite_log_level(r.code), kSqliteTarget, "[SQLite] " + r.message,
              {{"code", static_cast<std::int64_t>(r.code)}});
        }
        queue.done();
      }
    }).detach();
  }
};

// Leaked: the forwarding thread lives until the process ends.
SqliteForwarder& sqlite_forwarder() {
  static auto* f = new SqliteForwarder();
  return *f;
}

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                             gpointer) {
  const char* message = "";
  const char* domain = nullptr;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary values are not text
    if (key == "MESSAGE") {
      message = static_cast<const char*>(fields[i].value);
    } else if (key == "GLIB_DOMAIN") {
      domain = static_cast<const char*>(fields[i].value);
    }
  }
  log(glib_log_level(static_cast<int>(flags)), glib_target(domain), message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

Level sqlite_log_level(int code) {
  switch (code & 0xff) {
    case SQLITE_NOTICE: return Level::Info;
    // Errors are already answered to (and logged by) the caller that met them; an ERROR here
    // would report every handled constraint failure twice.
    default: return Level::Warn;
  }
}

void sqlite_log_callback(void*, int code, const char* message) {
  // A writer thread of a layer met this error itself: logging it would feed its own queue.
  if (ThreadSilence::active()) return;
  sqlite_forwarder().queue.push(SqliteRecord{code, message != nullptr ? message : ""});
}

Level glib_log_level(int flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

std::string glib_target(const char* domain) {
  if (domain == nullptr || *domain == '\0') return "glib";
  return std::string("glib::") + domain;
}

void route_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite_forwarder();
    sqlite3_config(SQLITE_CONFIG_LOG, &sqlite_log_callback, nullptr);
    g_log_set_writer_func(&glib_writer, nullptr, nullptr);
  });
}

}  // namespace tovrel::telemetry
