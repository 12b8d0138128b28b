// How each storage row answers when the database cannot be reached: before sign-in, and when
// the pool hands out no connection in time. Text commands answer a JSON string, the preference
// commands the Database error object.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "support/storage_rows.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::storage {
namespace {

using nlohmann::json;

struct Row {
  const char* command;
  json args;
  bool app_error;  // {"Database": ...} instead of a JSON string
};

const Row kDatabaseRows[] = {
    {"get_notifications", json::object(), false},
    {"search_notifications", {{"query", "x"}}, false},
    {"mark_notification_as_read", {{"id", "n1"}}, false},
    {"cleanup_old_notifications", json::object(), false},
    {"get_unread_count", json::object(), false},
    {"clear_all_notifications", json::object(), false},
    {"mark_all_notifications_as_read", json::object(), false},
    {"fts_rebuild_indexes", json::object(), false},
    {"get_preference", {{"key", "k"}}, true},
    {"set_preference", {{"key", "k"}, {"value", "v"}}, true},
    {"clear_all_preferences", json::object(), true},
};

void expect_every_row_answers(test::IpcHarness& ipc, const std::string& text) {
  for (const auto& row : kDatabaseRows) {
    SCOPED_TRACE(row.command);
    const auto r = ipc.call(row.command, row.args);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    const json expected = row.app_error ? json{{"Database", text}} : json(text);
    EXPECT_EQ(r->value, expected);
  }
}

TEST(StorageRowErrors, BeforeSignInEveryRowAnswersThePoolsText) {
  (void)database::take_global_pool();
  test::IpcHarness ipc(test::storage_rows());
  expect_every_row_answers(ipc, std::string(database::NOT_INITIALIZED_TEXT));
}

TEST(StorageRowErrors, ACheckoutThatTimesOutIsReportedWithThePoolsError) {
  database::PoolSettings settings;
  settings.max_connections = 1;
  settings.checkout_timeout = std::chrono::milliseconds(20);
  auto db = test::UserDb::open("user_db", settings);
  ASSERT_TRUE(db.has_value()) << db.error();
  auto held = db->conn();
  test::IpcHarness ipc(test::storage_rows());
  expect_every_row_answers(ipc, "Erro ao obter conexão: timed out waiting for connection");
}

}  // namespace
}  // namespace tovrel::interface::storage
