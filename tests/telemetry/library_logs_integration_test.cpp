/*
 * Checks that SQLite's and GLib's own messages become telemetry events with the right level and
 * target. SQLite records pass through a forwarding thread, so the test polls for them with
 * `wait_for`, while the GLib record is expected as soon as `g_log` returns. Routing has to be set
 * up before the first connection opens, because SQLite takes its log configuration only while it
 * is not initialised.
 */
#include "telemetry/library_logs.hpp"

#include <sqlite3.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "database/sqlite.hpp"
#include "support/telemetry/layers.hpp"

namespace tovrel::telemetry {
namespace {

using namespace std::chrono;

// The forwarding thread logs asynchronously: poll for a bounded time.
std::vector<Event> wait_for(const CaptureLayer& capture, std::string_view needle) {
  const auto deadline = steady_clock::now() + seconds(5);
  while (steady_clock::now() < deadline) {
    auto found = capture.matching(needle);
    if (!found.empty()) return found;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return {};
}

TEST(LibraryLogs, LevelsAndTargets) {
  // Extended SQLite codes keep the primary code in their low byte: SQLITE_NOTICE_RECOVER_WAL is 27
  // | (1 << 8) = 283, so comparing the full value with SQLITE_NOTICE would miss it.
  EXPECT_EQ(sqlite_log_level(SQLITE_NOTICE_RECOVER_WAL), Level::Info);
  EXPECT_EQ(sqlite_log_level(SQLITE_WARNING_AUTOINDEX), Level::Warn);
  EXPECT_EQ(sqlite_log_level(SQLITE_CONSTRAINT_UNIQUE), Level::Warn);
  EXPECT_EQ(sqlite_log_level(SQLITE_ERROR), Level::Warn);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_CRITICAL), Level::Error);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_WARNING), Level::Warn);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_MESSAGE), Level::Info);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_DEBUG), Level::Debug);
  EXPECT_EQ(glib_target("GLib-GIO"), "glib::GLib-GIO");
  // GLib passes a null domain for messages logged without one.
  EXPECT_EQ(glib_target(nullptr), "glib");
}

TEST(LibraryLogs, SqliteAndGlibRecordsReachTheLayers) {
  // Connections of earlier tests in this process would make SQLite refuse the configuration.
  sqlite3_shutdown();
  route_library_logs();
  auto capture = std::make_shared<CaptureLayer>();
  const auto id = add_layer(capture);

  auto conn = database::Connection::open(":memory:");
  ASSERT_TRUE(conn.has_value());
  // The misspelt keyword makes SQLite report a syntax error through its log callback.
  EXPECT_FALSE(conn->execute("SELEKT 1").has_value());
  const auto sqlite = wait_for(*capture, "[SQLite] ");
  ASSERT_FALSE(sqlite.empty());
  EXPECT_EQ(sqlite[0].target, "sqlite");
  EXPECT_EQ(sqlite[0].level, Level::Warn);
  EXPECT_NE(sqlite[0].message.find("syntax error"), std::string::npos);
  ASSERT_NE(sqlite[0].find("code"), nullptr);

  g_log("Tovrel-Test", G_LOG_LEVEL_WARNING, "aviso da glib %d", 7);
  const auto glib = capture->matching("aviso da glib 7");
  ASSERT_EQ(glib.size(), 1u);
  EXPECT_EQ(glib[0].target, "glib::Tovrel-Test");
  EXPECT_EQ(glib[0].level, Level::Warn);

  // A layer's writer thread that meets a SQLite error must not feed it back into the log.
  capture->clear();
  // Silence belongs to the thread that holds it, so it is tried on a separate thread, joined
  // before the visible record is sent.
  std::thread([] {
    ThreadSilence silence;
    sqlite_log_callback(nullptr, SQLITE_FULL, "database or disk is full (silenced)");
  }).join();
  sqlite_log_callback(nullptr, SQLITE_FULL, "database or disk is full (visible)");
  // Seeing the later record first gives the check for the silenced one its meaning: the forwarding
  // has run by then.
  ASSERT_FALSE(wait_for(*capture, "(visible)").empty());
  EXPECT_TRUE(capture->matching("(silenced)").empty());
  remove_layer(id);
}

}  // namespace
}  // namespace tovrel::telemetry
