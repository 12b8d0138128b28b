// The remote-folder work of one user across another user's sign-in, through the whole actor
// system, the database gate with its real bootstraps and the fake web service: a folder
// creation and a photo listing of the first user held at the service while the second signs in
// end in nothing written into the second user's database, neither a row nor a log line. The
// actor system starts once per process, so every case runs in a process of its own (CTest runs
// every case alone).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/actor_system.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in_system.hpp"
#include "support/telemetry/layers.hpp"
#include "telemetry_stack/db_layer.hpp"

namespace tovrel::actors::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class SwitchBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    (void)database::take_global_pool();
    database::DATABASE_READY.store(false);
    sys_.start_service();
    db_log_ = telemetry_stack::DbLogLayer::create();
    db_log_id_ = telemetry::add_layer(db_log_);
  }
  void TearDown() override {
    if (db_log_) telemetry::remove_layer(db_log_id_);
    if (starting_.joinable()) starting_.join();
    sys_.fake.stop();
  }

  // A's monitoring of `folder`, started on a thread of its own (joined at the end).
  void start_in_background(const fs::path& folder) {
    starting_ = std::thread([this, folder] { (void)sys_.monitor(folder); });
  }
  // Waits until the held request has been answered.
  bool answered(const std::string& route) {
    return sys_.fake.wait_for_requests(
        [&](const std::vector<fake::RecordedRequest>& log) {
          for (const auto& r : log) {
            if (fake::route_matches(route, r.method, r.path) && r.answered) return true;
          }
          return false;
        },
        30s);
  }

  static std::int64_t count(const database::PoolHandle& pool, const std::string& sql,
                            const database::Params& params = {}) {
    auto conn = pool->get();
    if (!conn) return -1;
    return conn->get().query_scalar<std::int64_t>(sql, params).value_or(-1);
  }

  // Nothing of A in any table of B: every text column of every table searched for A's folder,
  // A's album and the new subfolder's name.
  void expect_nothing_of_a_in(const database::PoolHandle& b, const fs::path& folder_a) {
    ASSERT_TRUE(db_log_->wait_idle(10s));
    auto conn = b->get();
    ASSERT_TRUE(conn.has_value());
    auto tables = conn->get().query_map<std::string>(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
        "name NOT LIKE '%_fts%'",
        {}, [](const database::Row& row) { return row.get<std::string>(0); });
    ASSERT_TRUE(tables.has_value());
    std::vector<std::string> needles{folder_a.string(), "novaA"};
    // A short id would match unrelated numbers.
    if (sys_.album.size() >= 8) needles.push_back(sys_.album);
    ASSERT_FALSE(tables->empty());
    for (const auto& table : *tables) {
      auto columns = conn->get().query_map<std::string>(
          fmt::format("SELECT name FROM pragma_table_info('{}')", table), {},
          [](const database::Row& row) { return row.get<std::string>(0); });
      ASSERT_TRUE(columns.has_value());
      for (const auto& column : *columns) {
        for (const std::string& needle : needles) {
          const auto found =
              count(b,
                    fmt::format("SELECT COUNT(*) FROM \"{}\" WHERE CAST(\"{}\" AS TEXT) LIKE ?1",
                                table, column),
                    {"%" + needle + "%"});
          EXPECT_EQ(found, 0) << table << "." << column << " holds " << needle;
        }
      }
    }
  }

  test::SignedInSystem sys_{"switch-binding"};
  std::shared_ptr<telemetry_stack::DbLogLayer> db_log_;
  std::uint64_t db_log_id_ = 0;
  std::thread starting_;
};

// A's new subfolder is being created at the service when B signs in; the creation then answers.
// A's pass ends: B's folder map and logs hold nothing of A, and A's rows wait in A's database.
TEST_F(SwitchBindingTest, AHeldFolderCreationOfAEndsWithNothingOfAInB) {
  ASSERT_TRUE(sys_.sign_in("userA").has_value());
  const auto pool_a = *database::get_pool();
  auto started = init_actor_system(sys_.app, test::fast_actor_settings());
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto folder_a = sys_.root / "usuarioA";
  sys_.write_photos(folder_a, "IMG", 40);
  sys_.write_photos(folder_a / "novaA", "NOVA", 15);
  const std::string create = "POST /api/albuns/" + sys_.album + "/fotos/pastas";
  sys_.fake.add_fault(fake::Fault(create).always().gate("create"));

  test::LogCapture logs;
  start_in_background(folder_a);
  ASSERT_TRUE(sys_.fake.wait_for_requests(create, 1, 60s));
  ASSERT_TRUE(sys_.sign_in("userB").has_value());
  const auto pool_b = *database::get_pool();
  ASSERT_NE(pool_a, pool_b);
  sys_.fake.release_gate("create");
  ASSERT_TRUE(answered(create));
  ASSERT_TRUE(eventually(
      [&] {
        return !logs->matching("[Folder] Banco trocado; passada de preparing descartada").empty();
      },
      30s));
  starting_.join();

  EXPECT_EQ(count(pool_a, "SELECT COUNT(*) FROM uploads WHERE status = 'preparing'"), 15);
  expect_nothing_of_a_in(pool_b, folder_a);
}

// A's photo listing is held at the service when B signs in; the listing then answers. The sync
// ends as abandoned: B's media cache, folder map and logs hold nothing of A.
TEST_F(SwitchBindingTest, AHeldListingOfAEndsTheSyncWithNothingOfAInB) {
  ASSERT_TRUE(sys_.sign_in("userA").has_value());
  auto started = init_actor_system(sys_.app, test::fast_actor_settings());
  ASSERT_TRUE(started.has_value()) << started.error();
  sys_.fake.add_media(sys_.album, fake::MediaKind::photo, std::nullopt,
                      fake::FakeService::photo_item("remota.jpg"));
  const auto folder_a = sys_.root / "usuarioA";
  sys_.write_photos(folder_a, "IMG", 40);
  const std::string listing = "GET /api/albuns/" + sys_.album + "/fotos/listar*";
  sys_.fake.add_fault(fake::Fault(listing).always().gate("listing"));

  test::LogCapture logs;
  start_in_background(folder_a);
  ASSERT_TRUE(sys_.fake.wait_for_requests(listing, 1, 60s));
  ASSERT_TRUE(sys_.sign_in("userB").has_value());
  const auto pool_b = *database::get_pool();
  sys_.fake.release_gate("listing");
  ASSERT_TRUE(answered(listing));
  starting_.join();
  ASSERT_TRUE(eventually(
      [&] { return !logs->matching("[SyncActor] - banco trocado; sync descartada").empty(); },
      30s));

  EXPECT_EQ(count(pool_b, "SELECT COUNT(*) FROM target_midias"), 0);
  expect_nothing_of_a_in(pool_b, folder_a);
}

}  // namespace
}  // namespace tovrel::actors::monitoring
