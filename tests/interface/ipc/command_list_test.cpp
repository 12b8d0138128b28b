// The command table against the full command list of the program: every row must carry a
// listed name with its listed run mode and argument keys.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "interface/ipc/commands.hpp"

namespace tovrel::interface::ipc {
namespace {

// Checks the command table that build_command_table returns against a hand-written list of names,
// run modes and argument keys. The first test holds the list itself to its rules: unique names,
// lengths, letters and the two totals. The second walks the table and looks up each row in the
// list by name, then compares mode and keys. Both tests read the same list, so the second can rely
// on a name having one entry only because the first proves it. Adding, removing or re-moding a
// command means editing the list and the totals together.
struct Listed {
  // Points at a string literal in the list below, so it stays valid for the whole run. Both tests
  // compare it through a string type, by content.
  const char* name;
  // Sync or Async as the table must register it. The first test counts the Sync entries, so a
  // changed mode here also moves that total.
  RunMode mode;
  // Spelled as the caller writes them in the JSON arguments, which is camelCase even though
  // command names use underscores. Empty means the command takes no keys.
  std::vector<std::string> keys;
};

// Every command of the program with its run mode and its argument keys in reading order.
const std::vector<Listed>& full_list() {
  // Built once, on the first call, and then shared. The second test keeps a pointer to an entry
  // across statements, which works because this vector is never changed or destroyed while tests
  // run.
  static const std::vector<Listed> list = {
      {"exit_app", RunMode::Sync, {}},
      {"read_file_chunk", RunMode::Async, {"path", "start", "length"}},
      {"list_files_in_folder", RunMode::Async, {"path", "recursive"}},
      {"read_file_metadata", RunMode::Async, {"path"}},
      {"open_logs_folder", RunMode::Sync, {}},
      {"open_file_location", RunMode::Async, {"path"}},
      {"delete_token", RunMode::Sync, {}},
      {"get_token", RunMode::Sync, {}},
      {"store_token", RunMode::Sync, {"token"}},
      {"get_system_locale", RunMode::Sync, {}},
      {"set_app_locale", RunMode::Sync, {"locale"}},
      {"get_tray_stats", RunMode::Async, {}},
      {"toggle_pause_command", RunMode::Sync, {}},
      {"is_paused_command", RunMode::Sync, {}},
      {"resume_uploads_command", RunMode::Sync, {}},
      {"pause_uploads_command", RunMode::Sync, {}},
      {"get_cli_args", RunMode::Sync, {}},
      {"handle_deep_link", RunMode::Sync, {"url"}},
      {"report_info_to_api", RunMode::Async, {}},
      {"get_disk_full_state", RunMode::Sync, {}},
      {"get_system_info", RunMode::Sync, {}},
      {"test_sentry_error", RunMode::Sync, {}},
      {"test_sentry_tracing", RunMode::Sync, {}},
      {"open_dashboard_checkin", RunMode::Sync, {"path"}},
      {"open_url", RunMode::Sync, {"url"}},
      {"get_all_monitor_stats", RunMode::Async, {}},
      {"get_monitor_stats", RunMode::Async, {"targetId"}},
      {"increment_monitor_counters", RunMode::Async, {"id", "discovered", "uploaded"}},
      {"validate_auto_folder", RunMode::Async, {"folderPath"}},
      {"delete_monitoring", RunMode::Async, {"id"}},
      {"get_monitoring", RunMode::Async, {"id"}},
      {"save_monitoring", RunMode::Async, {"config"}},
      {"get_monitorings_states", RunMode::Async, {}},
      {"update_monitoring_config", RunMode::Async, {"targetId", "watchPath", "watchSubdirs"}},
      {"update_monitor_status", RunMode::Async, {"id", "status", "lastError"}},
      {"clear_all_monitorings", RunMode::Async, {}},
      {"delete_monitoring_by_target", RunMode::Async, {"targetId", "targetType"}},
      {"get_all_monitorings", RunMode::Async, {}},
      {"get_monitoring_by_target", RunMode::Async, {"targetId", "targetType"}},
      {"select_monitoring_folder",
       RunMode::Async,
       {"targetId", "targetType", "targetName", "includeSubdirs"}},
      {"get_targets_stats", RunMode::Async, {"targetIds"}},
      {"query_monitoring_files_paginated", RunMode::Async, {"params"}},
      {"get_duplicate_locations", RunMode::Async, {"fileName", "checksum"}},
      {"get_file_checksum_info_by_path", RunMode::Async, {"path"}},
      {"get_file_checksum_info", RunMode::Async, {"fileId"}},
      {"count_files_by_status", RunMode::Async, {"targetId"}},
      {"get_discovered_files", RunMode::Async, {"targetId", "limit"}},
      {"get_ignored_files", RunMode::Async, {"targetId", "limit"}},
      {"get_files_by_status", RunMode::Async, {"targetId", "status", "limit"}},
      {"get_monitor_status", RunMode::Async, {"targetId"}},
      {"get_active_monitors", RunMode::Async, {}},
      {"stop_monitor", RunMode::Async, {"targetId"}},
      {"start_monitor",
       RunMode::Async,
       {"targetId", "targetType", "targetName", "folderPath", "includeSubdirs", "verifyInServer"}},
      {"force_recover_all_uploads", RunMode::Async, {}},
      {"recover_stalled_uploads", RunMode::Async, {}},
      {"retry_failed_uploads", RunMode::Async, {"params"}},
      {"retry_uploads_batch", RunMode::Async, {"uploadIds"}},
      {"cancel_uploads_batch", RunMode::Async, {"uploadIds"}},
      {"clear_failed_uploads_batch", RunMode::Async, {"uploadIds"}},
      {"clear_failed_uploads", RunMode::Async, {"params"}},
      {"get_other_active_uploads_stats", RunMode::Async, {"targetId"}},
      {"get_uploads_stats", RunMode::Async, {"params"}},
      {"query_uploads_paginated", RunMode::Async, {"params"}},
      {"retry_failed_uploads_by_target", RunMode::Async, {"targetId", "maxRetries"}},
      {"clear_target_queue", RunMode::Async, {"targetId"}},
      {"clear_pending_items", RunMode::Async, {"targetId"}},
      {"clear_completed_and_failed", RunMode::Async, {"targetId"}},
      {"retry_queue_item", RunMode::Async, {"id"}},
      {"clear_done_queue_items", RunMode::Async, {}},
      {"get_upload_stats", RunMode::Async, {}},
      {"get_queue_stats", RunMode::Async, {"targetId"}},
      {"delete_queue_item", RunMode::Async, {"id"}},
      {"update_queue_item_status", RunMode::Async, {"id", "status", "progress", "error"}},
      {"get_queue_items",
       RunMode::Async,
       {"targetId", "status", "search", "orderBy", "orderDir", "limit", "offset"}},
      {"add_manual_upload_items_batch",
       RunMode::Async,
       {"paths", "targetId", "folderId", "folderName"}},
      {"add_queue_items_batch", RunMode::Async, {"items"}},
      {"add_queue_item", RunMode::Async, {"item"}},
      {"fts_rebuild_indexes", RunMode::Async, {}},
      {"get_upload_target_metrics", RunMode::Async, {"limit"}},
      {"get_upload_session_details", RunMode::Async, {"sessionId"}},
      {"get_upload_sessions", RunMode::Async, {"limit"}},
      {"get_active_upload_session", RunMode::Async, {}},
      {"check_inactive_sessions", RunMode::Async, {}},
      {"record_discovered_files", RunMode::Async, {"targetId", "discovered", "ignored"}},
      {"record_upload_metrics", RunMode::Async, {"targetId", "isPhoto", "bytes", "durationMs"}},
      {"get_target_metrics", RunMode::Async, {"limit"}},
      {"get_recent_sessions", RunMode::Async, {"limit"}},
      {"get_active_session", RunMode::Async, {}},
      {"get_notification_batch_window_secs", RunMode::Async, {}},
      {"set_notification_batch_window_secs", RunMode::Async, {"batchWindowSecs"}},
      {"cleanup_old_notifications", RunMode::Async, {"days"}},
      {"get_unread_count", RunMode::Async, {}},
      {"clear_all_notifications", RunMode::Async, {}},
      {"mark_all_notifications_as_read", RunMode::Async, {}},
      {"mark_notification_as_read", RunMode::Async, {"id"}},
      {"search_notifications", RunMode::Async, {"query", "limit"}},
      {"get_notifications", RunMode::Async, {"limit", "onlyUnread"}},
      {"clear_all_preferences", RunMode::Async, {}},
      {"set_preference", RunMode::Async, {"key", "value"}},
      {"get_preference", RunMode::Async, {"key"}},
      {"get_event_types", RunMode::Async, {}},
      {"cleanup_old_system_logs", RunMode::Async, {"days"}},
      {"query_system_logs_paginated", RunMode::Async, {"params"}},
      {"cleanup_old_logs", RunMode::Async, {"days"}},
      {"query_logs_paginated", RunMode::Async, {"params"}},
      {"save_system_logs", RunMode::Async, {"logs"}},
      {"clear_all_logs", RunMode::Async, {}},
      {"get_logs_stats", RunMode::Async, {"targetId"}},
      {"get_logs_paginated", RunMode::Async, {"page", "pageSize", "targetId", "status"}},
      {"add_log", RunMode::Async, {"log"}},
      {"reset_database_command", RunMode::Async, {"userId"}},
      {"get_database_path", RunMode::Async, {"userId"}},
      {"init_user_database", RunMode::Async, {"userId", "userName", "userEmail"}},
      {"clone_evento", RunMode::Async, {"eventoId"}},
      {"clone_album", RunMode::Async, {"albumId"}},
      {"create_album", RunMode::Async, {"tipo"}},
      {"register_folders", RunMode::Async, {"targetId", "targetType", "folders", "mediaType"}},
      {"is_folder_cache_expired", RunMode::Async, {"targetId", "maxAgeMinutes"}},
      {"get_target_folders", RunMode::Async, {"targetId"}},
      {"get_folder_id_for_path", RunMode::Async, {"targetId", "localPath", "mediaType"}},
      {"clear_all_folder_cache", RunMode::Async, {}},
      {"clear_folder_cache", RunMode::Async, {"targetId"}},
      {"cache_folders", RunMode::Async, {"targetId", "targetType", "mediaType", "folders"}},
      {"get_cached_folders", RunMode::Async, {"targetId", "mediaType"}},
      {"discover_subfolders", RunMode::Async, {"rootPath", "maxDepth"}},
      {"get_cached_videos_page",
       RunMode::Async,
       {"targetId", "targetType", "folderId", "page", "perPage", "forceRefresh"}},
      {"get_cached_photos_page",
       RunMode::Async,
       {"targetId", "targetType", "folderId", "page", "perPage", "forceRefresh"}},
      {"get_target_midias", RunMode::Async, {"targetId"}},
      {"file_exists_in_target", RunMode::Async, {"targetId", "fileName", "folderId"}},
      {"ensure_target_exists", RunMode::Async, {"targetId", "targetType", "targetName", "slug"}},
      {"get_target_from_cache", RunMode::Async, {"targetId"}},
      {"sync_target_stats", RunMode::Async, {"targetId", "stats"}},
      {"sync_target_videos", RunMode::Async, {"targetId", "videos"}},
      {"sync_target_photos", RunMode::Async, {"targetId", "photos"}},
  };
  // Handed out by reference. A copy would leave the second test's pointer aimed at a temporary
  // that dies when its lookup loop ends.
  return list;
}

// Guards the list against slips made while editing it, without touching the command table. The
// checks inside the loop use EXPECT, so one run reports every bad name rather than stopping at the
// first.
TEST(CommandList, ListIsTheProgramsWholeCommandSet) {
  // Collects the names to find repeats and to give the final count.
  std::set<std::string> names;
  std::size_t sync = 0;
  for (const auto& c : full_list()) {
    // Copied into a string because the checks below need its size and its letters, and a failure
    // message prints it.
    const std::string name = c.name;
    // The insert reports false when the name is already present, so a command listed twice fails
    // here under its own name.
    EXPECT_TRUE(names.insert(name).second) << name;
    // The shortest listed name is add_log with 7 letters. This also refuses an empty name, which
    // the letter check below would pass because it has nothing to loop over.
    EXPECT_GE(name.size(), 7U) << name;
    // The longest are get_notification_batch_window_secs and its set_ twin with 34 letters. A
    // longer new command needs this bound raised.
    EXPECT_LE(name.size(), 34U) << name;
    // Lower-case letters and underscores only: digits, capitals, hyphens and blanks all fail. A
    // stray space inside a listed name is caught here and not as a puzzling lookup miss in the
    // other test.
    for (const char ch : name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << name;
    if (c.mode == RunMode::Sync) ++sync;
  }
  // Counts distinct names, so a command pasted twice over another one fails here as well as in the
  // loop. With 19 of the 134 synchronous, 115 are left to run as tasks.
  EXPECT_EQ(names.size(), 134U);
  EXPECT_EQ(sync, 19U);  // the folder walk and the metadata read run as tasks
}

// Goes from the table to the list, so what it proves is that no row is unknown or registered
// differently. A listed command without a row raises no failure in this test.
TEST(CommandList, EveryRowIsListedWithItsModeAndKeys) {
  const auto table = build_command_table();
  // With an empty table the loop below would run zero times and the test would pass having
  // compared nothing.
  ASSERT_FALSE(table.commands().empty());
  for (const auto& row : table.commands()) {
    // Stays null when no entry has the row's name, which is how an unlisted command is told apart.
    const Listed* listed = nullptr;
    for (const auto& c : full_list()) {
      // The search runs on after a hit. With unique names at most one entry can match, so first
      // and last match are the same.
      if (row.name == c.name) listed = &c;
    }
    // An ASSERT, because the lines below dereference the pointer. It ends the test at the first
    // unlisted row, so rows after that one go unchecked until it is fixed.
    ASSERT_NE(listed, nullptr) << "not a command of the program: " << row.name;
    EXPECT_EQ(row.mode, listed->mode) << row.name;
    std::vector<std::string> keys;
    // Takes only the key of each argument, the one part of it the list records.
    for (const auto& arg : row.args) keys.push_back(arg.key);
    // Compares order as well as content. register_folders ends in folders, mediaType while
    // cache_folders ends in mediaType, folders: the same four keys, which a comparison of sets
    // could not tell apart.
    EXPECT_EQ(keys, listed->keys) << row.name;
  }
}

}  // namespace
}  // namespace tovrel::interface::ipc
