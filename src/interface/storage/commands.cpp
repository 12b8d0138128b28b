// The IPC rows of this command area (see interface/ipc/command_table.hpp for how to add one).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "interface/ipc/commands.hpp"
#include "interface/search/indexes.hpp"
#include "interface/storage/database.hpp"
#include "interface/storage/log_commands.hpp"
#include "interface/storage/notifications.hpp"
#include "interface/storage/preferences.hpp"

namespace tovrel::interface {

namespace {

using ipc::RunMode;
using Text = std::optional<std::string>;

// The key list and the lambda's parameters pair up by position. Several of them share one type, so
// reordering one list without the other would still compile and hand a value to the wrong
// parameter.
void register_database_commands(ipc::CommandTable& table) {
  // This row and the reset use the same process-wide gate, so a reset asked for during a sign-in
  // queues behind it.
  table.add("init_user_database", RunMode::Async, {"userId", "userName", "userEmail"},
            [](std::string user_id, Text user_name, Text user_email) {
              return storage::init_user_database(storage::database_gate(), user_id, user_name,
                                                 user_email);
            });
  // Bypasses the gate and reads the file system directly, so the answer can change while a
  // bootstrap or reset is running.
  table.add("get_database_path", RunMode::Async, {"userId"},
            [](Text user_id) { return storage::get_database_path(user_id); });
  // Blocks the calling thread until the reset has ended, however long that takes, whereas
  // init_user_database gives up after kBootstrapLimit.
  table.add("reset_database_command", RunMode::Async, {"userId"}, [](std::string user_id) {
    return storage::reset_database_command(storage::database_gate(), user_id);
  });
  table.add("fts_rebuild_indexes", RunMode::Async, [] { return search::fts_rebuild_indexes(); });
}

void register_preference_commands(ipc::CommandTable& table) {
  table.add("get_preference", RunMode::Async, {"key"},
            [](std::string key) { return storage::get_preference(key); });
  table.add("set_preference", RunMode::Async, {"key", "value"},
            [](std::string key, std::string value) { return storage::set_preference(key, value); });
  table.add("clear_all_preferences", RunMode::Async,
            [] { return storage::clear_all_preferences(); });
}

// Optional arguments are handed on unset, so a default for a missing limit, flag or day count is a
// matter for the storage functions.
void register_notification_commands(ipc::CommandTable& table) {
  table.add("get_notifications", RunMode::Async, {"limit", "onlyUnread"},
            [](std::optional<std::uint64_t> limit, std::optional<bool> only_unread) {
              return storage::get_notifications(limit, only_unread);
            });
  table.add("search_notifications", RunMode::Async, {"query", "limit"},
            [](std::string query, std::optional<std::uint64_t> limit) {
              return storage::search_notifications(query, limit);
            });
  table.add("mark_notification_as_read", RunMode::Async, {"id"},
            [](std::string id) { return storage::mark_notification_as_read(id); });
  table.add("get_notification_batch_window_secs", RunMode::Async,
            [] { return storage::get_notification_batch_window_secs(); });
  // The unsigned type leaves no room for a negative window; further bounds are up to the storage
  // function.
  table.add("set_notification_batch_window_secs", RunMode::Async, {"batchWindowSecs"},
            [](std::uint64_t secs) { return storage::set_notification_batch_window_secs(secs); });
  // Days may be missing here and are unsigned, while the log cleanups in log_commands.cpp take a
  // required signed count.
  table.add(
      "cleanup_old_notifications", RunMode::Async, {"days"},
      [](std::optional<std::uint32_t> days) { return storage::cleanup_old_notifications(days); });
  table.add("get_unread_count", RunMode::Async, [] { return storage::get_unread_count(); });
  table.add("clear_all_notifications", RunMode::Async,
            [] { return storage::clear_all_notifications(); });
  table.add("mark_all_notifications_as_read", RunMode::Async,
            [] { return storage::mark_all_notifications_as_read(); });
}

}  // namespace

// The lambdas capture nothing and call database_gate() when a command runs, so registering the
// rows does not itself create the gate.
void register_storage_commands(ipc::CommandTable& table) {
  register_database_commands(table);
  register_preference_commands(table);
  register_notification_commands(table);
  storage::register_log_commands(table);
  storage::register_session_commands(table);
}

}  // namespace tovrel::interface
