// How each storage row answers when the database cannot be reached: before sign-in, and when
// the pool hands out no connection in time. Text commands answer a JSON string, the others the
// error object of their variant.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "support/database/pool_slot.hpp"
#include "support/storage_rows.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::storage {
namespace {

using nlohmann::json;

// One command with arguments it accepts, so the call gets past argument parsing and the failure
// comes from the database.
struct Row {
  const char* command;
  json args;
  // The error object's variant before sign-in; nullptr for a JSON string.
  const char* variant;
};

const json kPage = {{"page", 1}, {"per_page", 1}};
// Carries every key add_log requires; leaving one out would be answered with an "invalid args"
// text and never reach the database.
const json kLog = {{"id", "l1"},         {"timestamp", "t"},       {"file_name", "a.jpg"},
                   {"file_size", 1},     {"media_type", "photo"},  {"target_id", "t1"},
                   {"target_name", "T"}, {"target_type", "album"}, {"status", "success"},
                   {"retries", 0}};

// The variant differs even between neighbouring commands: get_logs_paginated wraps its error in
// Internal, query_logs_paginated in Database. An empty batch in save_system_logs fails as well, so
// it needs the database before it looks at its entries.
const Row kDatabaseRows[] = {
    {"get_notifications", json::object(), nullptr},
    {"search_notifications", {{"query", "x"}}, nullptr},
    {"mark_notification_as_read", {{"id", "n1"}}, nullptr},
    {"cleanup_old_notifications", json::object(), nullptr},
    {"get_unread_count", json::object(), nullptr},
    {"clear_all_notifications", json::object(), nullptr},
    {"mark_all_notifications_as_read", json::object(), nullptr},
    {"fts_rebuild_indexes", json::object(), nullptr},
    {"get_preference", {{"key", "k"}}, "Database"},
    {"set_preference", {{"key", "k"}, {"value", "v"}}, "Database"},
    {"clear_all_preferences", json::object(), "Database"},
    {"save_system_logs", {{"logs", json::array()}}, "Internal"},
    {"query_system_logs_paginated", {{"params", kPage}}, "Internal"},
    {"cleanup_old_system_logs", {{"days", 30}}, "Internal"},
    {"add_log", {{"log", kLog}}, "Internal"},
    {"get_logs_paginated", {{"page", 1}, {"pageSize", 20}}, "Internal"},
    {"query_logs_paginated", {{"params", kPage}}, "Database"},
    {"get_logs_stats", json::object(), "Internal"},
    {"get_event_types", json::object(), "Internal"},
    {"clear_all_logs", json::object(), "Internal"},
    {"cleanup_old_logs", {{"days", 30}}, "Database"},
    {"check_inactive_sessions", json::object(), nullptr},
    {"record_discovered_files", {{"targetId", "t1"}, {"discovered", 1}, {"ignored", 0}}, nullptr},
    {"record_upload_metrics",
     {{"targetId", "t1"}, {"isPhoto", true}, {"bytes", 1}, {"durationMs", 1}},
     nullptr},
    {"get_target_metrics", json::object(), nullptr},
    {"get_recent_sessions", json::object(), nullptr},
    {"get_active_session", json::object(), nullptr},
    {"get_upload_target_metrics", json::object(), nullptr},
    {"get_upload_session_details", {{"sessionId", "s1"}}, nullptr},
    {"get_upload_sessions", json::object(), nullptr},
    {"get_active_upload_session", json::object(), nullptr},
};

// `checkout`: past the pool, where every error object is a Database one.
void expect_every_row_answers(test::IpcHarness& ipc, const std::string& text, bool checkout) {
  for (const auto& row : kDatabaseRows) {
    SCOPED_TRACE(row.command);
    const auto r = ipc.call(row.command, row.args);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    // Rows that answer a plain string do so in both situations. The others change only after the
    // pool was found: get_event_types gives {"Internal": text} before sign-in and {"Database":
    // text} when the checkout times out.
    const char* variant = row.variant && checkout ? "Database" : row.variant;
    const json expected = variant ? json{{variant, text}} : json(text);
    EXPECT_EQ(r->value, expected);
  }
}

TEST(StorageRowErrors, BeforeSignInEveryRowAnswersThePoolsText) {
  (void)database::take_global_pool();
  // With the global pool taken away, each row has to report the same not-initialized text,
  // differing only in its wrapping.
  test::IpcHarness ipc(test::storage_rows());
  expect_every_row_answers(ipc, std::string(database::NOT_INITIALIZED_TEXT), false);
}

TEST(StorageRowErrors, ACheckoutThatTimesOutIsReportedWithThePoolsError) {
  database::PoolSettings settings;
  // A single connection makes the pool easy to exhaust, and the short timeout keeps the run brief:
  // 31 rows at 20 ms each wait about 0.6 s, if each tries one checkout.
  settings.max_connections = 1;
  settings.checkout_timeout = std::chrono::milliseconds(20);
  auto db = test::UserDb::open("user_db", settings);
  ASSERT_TRUE(db.has_value()) << db.error();
  // Takes the only connection and must live until the last row has been called; once it is
  // returned, the commands would succeed.
  auto held = db->conn();
  test::IpcHarness ipc(test::storage_rows());
  expect_every_row_answers(ipc, "Erro ao obter conexão: timed out waiting for connection", true);
}

}  // namespace
}  // namespace tovrel::interface::storage
