// The upload path killed with SIGKILL at chosen moments of a transfer and started again on the
// same database: every file ends registered exactly once with its own bytes, and no multipart
// upload the program knew of stays open. The uploader is a process of its own
// (crash_uploader_main.cpp); the fake web service runs here.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "fake-service/fake_service.hpp"
#include "support/actor_system.hpp"
#include "support/child_process.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/seeded_file.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::actors::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct KillPoint {
  const char* name;
  fake::Fault fault;
  // True once the uploader is where it is to be killed.
  std::function<bool(const fake::FakeService&)> reached;
  // The service holds a file registered, or its upload assembled, that the queue has not done.
  bool held_at_service = false;
  // The restarted run goes on with a multipart upload after the parts the first one stored.
  bool resumes = false;
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

bool arrived(const fake::FakeService& fake, const char* route, std::size_t count = 1) {
  return fake.requests_matching(route).size() >= count;
}

// A registration the service holds: its whole body is read, so its fault acts whatever the
// client does next. Killed while the body is on its way, the request would be dropped unheld
// and its fault left for the restarted run's registration (held until it timed out).
bool held_registration(const fake::FakeService& fake, const char* route) {
  const auto all = fake.requests_matching(route);
  return std::any_of(all.begin(), all.end(), [](const auto& r) {
    return !r.fault.empty() && !r.body.empty() && !r.incomplete;
  });
}

bool registered(const fake::FakeService& fake, fake::MediaKind media) {
  const auto all = fake.registrations();
  return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.media == media; });
}

bool some_upload_completed(const fake::FakeService& fake) {
  const auto all = fake.multipart_uploads();
  return std::any_of(all.begin(), all.end(), [](const auto& u) {
    return u.state == fake::MultipartUpload::State::completed;
  });
}

constexpr const char* kPhotoPut = "PUT /storage/albuns/*.jpg";
constexpr const char* kPartPut = "PUT /storage/albuns/*/multipart/*";
constexpr const char* kPhotoRegistration = "POST /api/up/salvar-foto";
constexpr const char* kVideoRegistration = "POST /api/uploads/salvar-video";

std::vector<KillPoint> kill_points() {
  using fake::Fault;
  using fake::MediaKind;
  return {
      {"before_the_put_ends", Fault(kPhotoPut).gate("never"),
       [](const auto& f) { return arrived(f, kPhotoPut); }},
      {"between_put_and_registration", Fault(kPhotoRegistration).gate("never"),
       [](const auto& f) { return held_registration(f, kPhotoRegistration); }},
      {"between_registration_and_completion", Fault(kPhotoRegistration).stall_after_head(),
       [](const auto& f) { return registered(f, MediaKind::photo); }, true},
      {"mid_multipart", Fault(kPartPut).nth(3).gate("never"),
       [](const auto& f) { return arrived(f, kPartPut, 3); }, false, true},
      {"between_complete_and_its_reply",
       Fault("POST /api/uploads/complete-multipart").stall_after_head(),
       [](const auto& f) { return some_upload_completed(f); }, true},
      {"between_complete_and_registration", Fault(kVideoRegistration).gate("never"),
       [](const auto& f) { return held_registration(f, kVideoRegistration); }, true},
      {"between_video_registration_and_completion", Fault(kVideoRegistration).stall_after_head(),
       [](const auto& f) { return registered(f, MediaKind::video); }, true},
  };
}

struct CrashFile {
  std::string name;
  fs::path path;
  bool video = false;
};

class CrashRestartTest : public ::testing::TestWithParam<KillPoint> {
 protected:
  void SetUp() override {
    fake_.start();
    album_ = fake_.add_target({.title = "Casamento"}).id;
    data_ = test::fresh_dir("crash-data");
    data_env_.emplace("XDG_DATA_HOME", data_.string());
    const auto folder = test::fresh_dir("crash-files");
    for (int i = 0; i < 4; ++i) {
      const auto name = fmt::format("IMG_{:04}.jpg", i);
      test::write_seeded(folder / name, 100 + static_cast<std::uint64_t>(i), 40'000 + 997 * i);
      files_.push_back({name, folder / name, false});
    }
    // Six parts of 1 MiB and a short last one.
    test::write_seeded(folder / "Filme.mp4", 7, (6 << 20) + 12'345);
    files_.push_back({"Filme.mp4", folder / "Filme.mp4", true});

    auto opened = database::init_user_database_blocking(kUser, "Teste", "teste@example.com");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto pool = database::get_pool();
    ASSERT_TRUE(pool.has_value());
    pool_ = *pool;
    auto conn = pool_->get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO targets (id, type, name) VALUES (?1, 'album', 'Casamento')", {album_}));
    int n = 0;
    for (const auto& f : files_) {
      ASSERT_TRUE((*conn)->execute(
          "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, media_type, status, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', datetime('now', ?7), "
          "datetime('now', ?7))",
          {fmt::format("u-{}", n), album_, f.name, f.path.string(),
           static_cast<std::int64_t>(fs::file_size(f.path)), f.video ? "video" : "photo",
           fmt::format("-{} seconds", 100 - n)}));
      ++n;
    }
  }

  void TearDown() override {
    child_.reset();
    fake_.stop();
    database::DATABASE_READY.store(false);
    (void)database::take_global_pool();
  }

  void start_uploader(const std::string& run) {
    child_.reset();
    child_.emplace(TOVREL_CRASH_UPLOADER_BIN, std::vector<std::string>{},
                   std::map<std::string, std::string>{{"XDG_DATA_HOME", data_.string()},
                                                      {"TOVREL_API_URL", fake_.api_url()},
                                                      {"API_URL", ""},
                                                      {"NO_PROXY", "127.0.0.1"},
                                                      {"TOVREL_CRASH_TOKEN", fake_.token()},
                                                      {"TOVREL_CRASH_USER", kUser},
                                                      {"TOVREL_LOG", "info"}},
                   data_ / (run + ".log"));
  }

  // The first run, killed once it is where the point says.
  void kill_at(const KillPoint& point) {
    fake_.add_fault(point.fault);
    start_uploader("first");
    ASSERT_TRUE(test::eventually([&] { return point.reached(fake_); }, 60s)) << child_->output();
    child_->signal(SIGKILL);
    ASSERT_EQ(child_->wait_exit(10s), 128 + SIGKILL);
  }

  void restart_until_all_done() {
    start_uploader("second");
    const auto total = static_cast<std::int64_t>(files_.size());
    ASSERT_TRUE(test::eventually(
        [&] { return count("SELECT COUNT(*) FROM uploads WHERE status = 'done'") == total; }, 90s))
        << child_->output();
  }

  // A connection of the test's own, made after the kill. The fake numbers connections in the
  // order it accepts them, which is the order they were made, so every connection of the killed
  // run has a lower number, however late the fake reads a request that run had already sent.
  std::uint64_t connection_after_the_kill() {
    httplib::Client client("127.0.0.1", fake_.port());
    client.set_read_timeout(30, 0);
    (void)client.Get(kBoundary.data(), httplib::Headers{{"Accept", "application/json"}});
    const auto seen = fake_.requests_matching(fmt::format("GET {}", kBoundary));
    return seen.empty() ? 0 : seen.front().connection;
  }

  std::int64_t count(const std::string& sql) {
    auto conn = pool_->get();
    if (!conn) return -1;
    return (*conn)->query_scalar<std::int64_t>(sql, {}).value_or(-1);
  }

  static constexpr const char* kUser = "1";
  static constexpr std::string_view kBoundary = "/api/crash-restart-boundary";
  fake::FakeService fake_{fake::Options{}};
  std::string album_;
  fs::path data_;
  std::optional<test::ScopedEnv> data_env_;
  std::vector<CrashFile> files_;
  database::PoolHandle pool_;
  std::optional<test::ChildProcess> child_;
};

TEST_P(CrashRestartTest, EveryFileIsRegisteredOnceWithItsOwnBytesAfterAKillAndARestart) {
  const KillPoint& point = GetParam();
  ASSERT_NO_FATAL_FAILURE(kill_at(point));

  ASSERT_NO_FATAL_FAILURE(restart_until_all_done());

  const auto registrations = fake_.registrations();
  for (const auto& f : files_) {
    std::vector<fake::Registration> of_file;
    std::copy_if(registrations.begin(), registrations.end(), std::back_inserter(of_file),
                 [&](const auto& r) { return r.original_name == f.name; });
    ASSERT_EQ(of_file.size(), 1u) << f.name;
    const auto stored = fake_.object(of_file.front().object_key);
    ASSERT_TRUE(stored.has_value()) << f.name;
    EXPECT_EQ(stored->sha256, test::file_sha256(f.path)) << f.name;
  }
  EXPECT_EQ(registrations.size(), files_.size());
  for (const auto& upload : fake_.multipart_uploads()) {
    EXPECT_NE(upload.state, fake::MultipartUpload::State::open) << upload.upload_id;
  }
  // A photo sent again goes to the name it had, and a video whose complete went through unseen
  // is registered as it is: nothing is stored that is not registered.
  for (const auto& object : fake_.objects()) {
    EXPECT_TRUE(std::any_of(registrations.begin(), registrations.end(), [&](const auto& r) {
      return r.object_key == object.key;
    })) << object.key;
  }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashRestartTest, ::testing::ValuesIn(kill_points()),
                         [](const auto& info) { return std::string(info.param.name); });

// The session after the restart counts the bytes that run sent: a file the service already held
// registered, or whose upload it had already assembled, is completed with none and adds no speed.
class CrashRestartSessionTest : public CrashRestartTest {};

TEST_P(CrashRestartSessionTest, TheRestartedSessionCountsOnlyTheBytesItSent) {
  const KillPoint& point = GetParam();
  ASSERT_NO_FATAL_FAILURE(kill_at(point));
  const auto earlier_rows = count("SELECT COALESCE(MAX(id), 0) FROM upload_metrics");
  const std::uint64_t boundary = connection_after_the_kill();
  ASSERT_NE(boundary, 0u);

  ASSERT_NO_FATAL_FAILURE(restart_until_all_done());
  const std::string later = fmt::format(
      "FROM upload_metrics WHERE id > {} AND status = 'success' AND session_id IS NOT NULL",
      earlier_rows);
  // The session closes once the queue is seen empty.
  const std::string closed = fmt::format(
      "FROM upload_sessions WHERE ended_at IS NOT NULL AND ended_at <> '' AND id IN "
      "(SELECT session_id {})",
      later);
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) " + closed) >= 1; }, 30s))
      << child_->output();

  std::int64_t put_bytes = 0;
  for (const auto& r : fake_.requests()) {
    if (r.connection > boundary && r.method == "PUT" && r.path.starts_with("/storage/") &&
        r.status == 200) {
      put_bytes += static_cast<std::int64_t>(r.body_size);
    }
  }
  EXPECT_EQ(count("SELECT COALESCE(SUM(bytes_uploaded), 0) " + later), put_bytes);
  EXPECT_EQ(count("SELECT COALESCE(SUM(total_bytes_uploaded), 0) " + closed), put_bytes);
  // A file is counted whole or, when nothing of it went out, with no bytes and no speed; a
  // resumed video with the parts it sent.
  EXPECT_EQ(count("SELECT COUNT(*) " + later + " AND bytes_uploaded NOT IN (0, file_size)"),
            point.resumes ? 1 : 0);
  if (point.resumes) {
    EXPECT_EQ(count("SELECT COUNT(*) " + later +
                    " AND media_type = 'video' AND bytes_uploaded > 0 AND bytes_uploaded < "
                    "file_size"),
              1);
  }
  EXPECT_EQ(
      count("SELECT COUNT(*) " + later + " AND bytes_uploaded = 0 AND speed_bytes_per_sec <> 0"),
      0);
  if (point.held_at_service) {
    EXPECT_GE(count("SELECT COUNT(*) " + later + " AND bytes_uploaded = 0"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashRestartSessionTest, ::testing::ValuesIn(kill_points()),
                         [](const auto& info) { return std::string(info.param.name); });

// A video killed after three of its eleven parts were kept goes on, after the restart, in the
// same upload from its fourth part and completes with all eleven.
TEST_F(CrashRestartTest, AVideoKilledAfterThreeOfElevenPartsSendsOnlyTheRestAfterTheRestart) {
  const auto folder = test::fresh_dir("crash-long");
  const auto path = folder / "Longo.mp4";
  test::write_seeded(path, 11, (10 << 20) + 12'345);
  files_.push_back({"Longo.mp4", path, true});
  {
    auto conn = pool_->get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, media_type, status, "
        "created_at, updated_at) VALUES ('u-longo', ?1, 'Longo.mp4', ?2, ?3, 'video', 'pending', "
        "datetime('now', '-200 seconds'), datetime('now', '-200 seconds'))",
        {album_, path.string(), static_cast<std::int64_t>(fs::file_size(path))}));
  }
  const char* parts_of_it = "PUT /storage/albuns/*/multipart/*/Longo.mp4";
  const char* kept_parts =
      "SELECT COALESCE(json_array_length(multipart_parts), 0) FROM uploads WHERE id = 'u-longo'";
  fake_.add_fault(fake::Fault(parts_of_it).nth(4).gate("never"));
  start_uploader("first");
  ASSERT_TRUE(test::eventually(
      [&] { return arrived(fake_, parts_of_it, 4) && count(kept_parts) == 3; }, 60s))
      << child_->output();
  child_->signal(SIGKILL);
  ASSERT_EQ(child_->wait_exit(10s), 128 + SIGKILL);
  std::uint64_t earlier = 0;
  for (const auto& r : fake_.requests()) earlier = std::max(earlier, r.seq);
  const auto first_uploads = fake_.multipart_uploads();

  ASSERT_NO_FATAL_FAILURE(restart_until_all_done());

  std::vector<int> sent_again;
  std::optional<fake::RecordedRequest> complete;
  for (const auto& r : fake_.requests()) {
    if (r.seq <= earlier) continue;
    if (fake::route_matches(parts_of_it, r.method, r.path) && r.status == 200) {
      sent_again.push_back(std::stoi(r.query_param("partNumber").value_or("0")));
    }
    if (fake::route_matches("POST /api/uploads/complete-multipart", r.method, r.path) && r.json &&
        r.json->at("key").get<std::string>().ends_with("/Longo.mp4")) {
      complete = r;
    }
  }
  std::sort(sent_again.begin(), sent_again.end());
  EXPECT_EQ(sent_again, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11}));
  ASSERT_TRUE(complete.has_value());
  const auto& parts = complete->json->at("parts");
  ASSERT_EQ(parts.size(), 11u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].at("PartNumber").get<std::size_t>(), i + 1);
  }
  // The upload the first run created is the one completed: no other was created for the file.
  const auto is_longo = [](const fake::MultipartUpload& u) { return u.file_name == "Longo.mp4"; };
  ASSERT_EQ(std::ranges::count_if(first_uploads, is_longo), 1);
  const auto all = fake_.multipart_uploads();
  ASSERT_EQ(std::ranges::count_if(all, is_longo), 1);
  const auto longo = *std::ranges::find_if(all, is_longo);
  EXPECT_EQ(longo.state, fake::MultipartUpload::State::completed);
  EXPECT_EQ(complete->json->at("uploadId"), longo.upload_id);
  const auto registrations = fake_.registrations();
  ASSERT_EQ(std::ranges::count_if(registrations,
                                  [](const auto& r) { return r.original_name == "Longo.mp4"; }),
            1);
  const auto registered = *std::ranges::find_if(
      registrations, [](const auto& r) { return r.original_name == "Longo.mp4"; });
  EXPECT_EQ(registered.object_key, longo.key);
  const auto stored = fake_.object(longo.key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->sha256, test::file_sha256(path));
  for (const auto& upload : all) {
    EXPECT_NE(upload.state, fake::MultipartUpload::State::open) << upload.upload_id;
  }
}

}  // namespace
}  // namespace tovrel::actors::upload
