// The two upload settings that change what the intake does with a monitored file, through the
// whole actor system, the real intake and the fake web service: the local checksum check keeps
// a content the album already has from being sent again, and replacing by name sends a file
// whose name the album holds, with the replace flag. With either off nothing changes. The actor
// system starts once per process, so every case runs in a process of its own (CTest runs every
// case alone).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "database/repositories/preferences.hpp"
#include "modules/tray/state.hpp"
#include "support/actor_system.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/signed_in_system.hpp"

namespace tovrel::actors::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class IntakeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    (void)database::take_global_pool();
    database::DATABASE_READY.store(false);
    modules::tray::UPLOADS_PAUSED.store(false);
    sys_.start_service();
    ASSERT_TRUE(sys_.sign_in("fotografo").has_value());
    auto started = init_actor_system(sys_.app, test::fast_actor_settings());
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  void TearDown() override {
    modules::tray::UPLOADS_PAUSED.store(false);
    sys_.fake.stop();
  }

  static void set(std::string_view key, bool on) {
    ASSERT_TRUE(database::repositories::set_preference(key, on ? "true" : "false"));
  }
  static std::int64_t count(const std::string& sql) { return test::SignedInSystem::count(sql); }
  static std::int64_t uploads(const std::string& status) {
    return count("SELECT COUNT(*) FROM uploads WHERE status = '" + status + "'");
  }
  static std::int64_t verdicts(const std::string& status) {
    return count("SELECT COUNT(*) FROM monitoring_files WHERE status = '" + status + "'");
  }
  static void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  void monitor() {
    auto started = sys_.monitor(folder_);
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }

  test::SignedInSystem sys_{"intake-settings"};
  fs::path folder_ = sys_.root / "fotos";
};

// Three photos of one content: with the check on, the second and third are 'duplicated' and
// their uploads cancelled before any worker claims them (uploads held by the pause meanwhile),
// so one is sent; with it off, all three are sent.
TEST_F(IntakeSettingsTest, ThreeSameContentPhotosWithTheChecksumCheckOnSendOne) {
  set("upload_local_checksum_dedupe", true);
  modules::tray::UPLOADS_PAUSED.store(true);
  for (const char* name : {"IMG_001.jpg", "IMG_002.jpg", "copia/IMG_001 (1).jpg"}) {
    write(folder_ / name, "a mesma foto");
  }
  monitor();
  ASSERT_TRUE(eventually([] { return verdicts("duplicated") == 2; }, 60s))
      << verdicts("duplicated");
  EXPECT_EQ(uploads("cancelled"), 2);
  EXPECT_EQ(verdicts("valid"), 1);

  modules::tray::resume_uploads();
  ASSERT_TRUE(eventually([] { return uploads("done") == 1; }, 60s)) << uploads("done");
  EXPECT_EQ(uploads("pending") + uploads("preparing") + uploads("uploading"), 0);
  EXPECT_EQ(sys_.fake.registrations().size(), 1u);
}

TEST_F(IntakeSettingsTest, ThreeSameContentPhotosWithTheChecksumCheckOffSendThree) {
  set("upload_local_checksum_dedupe", false);
  for (const char* name : {"IMG_001.jpg", "IMG_002.jpg", "copia/IMG_001 (1).jpg"}) {
    write(folder_ / name, "a mesma foto");
  }
  monitor();
  ASSERT_TRUE(eventually([] { return uploads("done") == 3; }, 60s)) << uploads("done");
  EXPECT_EQ(verdicts("duplicated"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads WHERE checksum IS NOT NULL"), 0);
  EXPECT_EQ(sys_.fake.registrations().size(), 3u);
}

// A name the album already holds: with replacing on it is queued and sent with the replace
// flag; off, it is recorded as on the server and never sent.
TEST_F(IntakeSettingsTest, ARemoteNameWithReplacingOnIsSentWithTheReplaceFlag) {
  set(database::repositories::kReplaceSameNamePreference, true);
  sys_.fake.add_media(sys_.album, fake::MediaKind::photo, std::nullopt,
                      fake::FakeService::photo_item("IMG_001.jpg"));
  write(folder_ / "IMG_001.jpg", "a nova versão");
  monitor();
  ASSERT_TRUE(eventually([] { return uploads("done") == 1; }, 60s)) << uploads("done");
  EXPECT_EQ(verdicts("in_server"), 0);
  const auto registered = sys_.fake.registrations();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered.front().original_name, "IMG_001.jpg");
  EXPECT_TRUE(registered.front().substituir);
}

TEST_F(IntakeSettingsTest, ARemoteNameWithReplacingOffIsNotSent) {
  set(database::repositories::kReplaceSameNamePreference, false);
  sys_.fake.add_media(sys_.album, fake::MediaKind::photo, std::nullopt,
                      fake::FakeService::photo_item("IMG_001.jpg"));
  write(folder_ / "IMG_001.jpg", "a nova versão");
  write(folder_ / "IMG_002.jpg", "outra foto");
  monitor();
  // The other photo sent shows the intake went past both.
  ASSERT_TRUE(eventually([] { return uploads("done") == 1; }, 60s)) << uploads("done");
  EXPECT_EQ(verdicts("in_server"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads WHERE file_name = 'IMG_001.jpg'"), 0);
  const auto registered = sys_.fake.registrations();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered.front().original_name, "IMG_002.jpg");
  EXPECT_FALSE(registered.front().substituir);
}

}  // namespace
}  // namespace tovrel::actors::monitoring
