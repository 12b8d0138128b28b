// The whole program's road of a folder of photos and two large videos: the actor system, a
// monitoring started on the folder, and every file uploaded to the fake web service, once
// cleanly and once through the service's faults. The actor system starts once per process, so
// each case needs a process of its own (CTest runs every case alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "actors/registry.hpp"
#include "fake-service/fake_service.hpp"
#include "support/actor_system.hpp"
#include "support/eventually.hpp"
#include "support/seeded_file.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::actors::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRootPhotos = 150;
constexpr int kSubfolderPhotos = 50;
constexpr int kFiles = kRootPhotos + kSubfolderPhotos + 2;
// Just above the size from which videos go by multipart.
constexpr std::uint64_t kVideoSize = 105ULL << 20;
constexpr std::string_view kSubfolder = "Cerimonia";

// The videos are made once per build tree and hard-linked into each test's folder. A process
// running beside this one may be writing them too, hence the rename into place.
fs::path cached_video(int seed) {
  const auto dir = test::work_root() / "pipeline-videos";
  const auto path = dir / fmt::format("video-{}.mp4", seed);
  std::error_code ec;
  if (fs::file_size(path, ec) == kVideoSize) return path;
  fs::create_directories(dir);
  const auto partial = dir / fmt::format("video-{}.{}.part", seed, ::getpid());
  test::write_seeded(partial, static_cast<std::uint64_t>(seed), kVideoSize);
  fs::rename(partial, path);
  return path;
}

void place_video(int seed, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(cached_video(seed), to, ec);
  if (ec) fs::copy_file(cached_video(seed), to, fs::copy_options::overwrite_existing);
}

struct LocalFile {
  fs::path path;
  bool video = false;
  bool in_subfolder = false;
};

class PipelineTest : public test::ActorSystemTest {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    storage_ = test::fresh_dir("storage");
    ASSERT_NO_FATAL_FAILURE(start_service(
        fake::Options{.storage = fake::StorageMode::directory, .storage_dir = storage_}));

    root_ = fs::canonical(test::fresh_dir("folder"));
    fs::create_directories(root_ / kSubfolder);
    for (int i = 0; i < kRootPhotos + kSubfolderPhotos; ++i) {
      const bool sub = i >= kRootPhotos;
      const auto path = sub ? root_ / kSubfolder / fmt::format("CER_{:04}.jpg", i)
                            : root_ / fmt::format("IMG_{:04}.jpg", i);
      // Every photo distinct (duplicates are not uploaded twice) and above the cut below.
      test::write_seeded(path, 1000 + static_cast<std::uint64_t>(i), 12'000 + 150ULL * i);
      files_.push_back({path, false, sub});
    }
    for (int seed : {1, 2}) {
      const auto path = root_ / fmt::format("Filme {}.mp4", seed);
      place_video(seed, path);
      files_.push_back({path, true, false});
    }
  }

  // The stored parts and objects are twice the videos' size: not kept for the next run.
  void TearDown() override {
    if (fake_) fake_->stop();
    std::error_code ec;
    if (!storage_.empty()) fs::remove_all(storage_, ec);
  }

  // The system with every interval in milliseconds, then the monitoring of the folder.
  void start_system() { start_monitoring(test::fast_actor_settings(), root_, true); }

  std::int64_t count(const std::string& sql) {
    auto n = db_->conn()->query_scalar<std::int64_t>(sql, {});
    return n ? *n : -1;
  }

  // True once every file has its row and, over a stretch of pool ticks, no row waits or runs
  // and no session is open.
  bool settled(std::chrono::milliseconds limit) {
    int quiet = 0;
    return test::eventually(
        [&] {
          const bool idle =
              count("SELECT COUNT(*) FROM uploads") == kFiles &&
              count("SELECT COUNT(*) FROM uploads WHERE status NOT IN ('done', 'failed')") == 0 &&
              count("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL") == 0;
          quiet = idle ? quiet + 1 : 0;
          std::this_thread::sleep_for(10ms);
          return quiet >= 15;
        },
        limit);
  }

  std::map<std::string, std::vector<fake::Registration>> registrations_by_name() const {
    std::map<std::string, std::vector<fake::Registration>> out;
    for (const auto& r : fake_->registrations()) out[r.original_name].push_back(r);
    return out;
  }

  // The registration names a complete object: the file's size and SHA-256.
  void expect_complete_object(const fake::Registration& reg, const LocalFile& file) {
    const auto object = fake_->object(reg.object_key);
    ASSERT_TRUE(object.has_value()) << file.path << " names no object";
    EXPECT_EQ(object->size, fs::file_size(file.path)) << file.path;
    EXPECT_EQ(object->sha256, test::file_sha256(file.path)) << file.path;
    if (file.video) {
      EXPECT_GT(object->parts, 1) << file.path << " did not go by multipart";
    }
  }

  void expect_no_open_multipart() const {
    for (const auto& u : fake_->multipart_uploads()) {
      EXPECT_NE(u.state, fake::MultipartUpload::State::open) << u.file_name;
    }
  }

  fs::path storage_;
  fs::path root_;
  std::vector<LocalFile> files_;
};

TEST_F(PipelineTest, EveryFileIsUploadedAndRegisteredOnce) {
  ASSERT_NO_FATAL_FAILURE(start_system());
  ASSERT_TRUE(settled(240s)) << count("SELECT COUNT(*) FROM uploads") << " rows, "
                             << count("SELECT COUNT(*) FROM uploads WHERE status = 'done'")
                             << " done";

  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads WHERE status = 'done' AND remote_id IS NOT NULL"),
            kFiles);
  const auto folders = fake_->folders(album_, fake::MediaKind::photo);
  ASSERT_EQ(folders.size(), 1u);
  const auto regs = registrations_by_name();
  ASSERT_EQ(fake_->registrations().size(), static_cast<std::size_t>(kFiles));
  for (const auto& file : files_) {
    const auto found = regs.find(file.path.filename().string());
    ASSERT_NE(found, regs.end()) << file.path << " was not registered";
    ASSERT_EQ(found->second.size(), 1u) << file.path;
    const auto& reg = found->second[0];
    EXPECT_EQ(reg.media, file.video ? fake::MediaKind::video : fake::MediaKind::photo);
    EXPECT_EQ(reg.folder_id.value_or(0), file.in_subfolder ? folders[0].id : 0) << file.path;
    expect_complete_object(reg, file);
  }
  // The videos' rows keep the ids the service gave them.
  for (const auto& reg : fake_->registrations()) {
    if (reg.media != fake::MediaKind::video) continue;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM uploads WHERE file_name = '{}' AND "
                                "remote_id = {}",
                                reg.original_name, reg.media_id)),
              1);
  }
  EXPECT_EQ(fake_->requests_matching("POST /api/uploads/url-pre-assinada").size(),
            static_cast<std::size_t>(kFiles - 2));
  expect_no_open_multipart();
  EXPECT_GE(count("SELECT COUNT(*) FROM upload_sessions"), 1);
}

TEST_F(PipelineTest, ServiceFaultsEndEveryRowDoneOrFailedWithNothingRegisteredTwice) {
  using fake::Fault;
  const std::string presign = "POST /api/uploads/url-pre-assinada";
  const std::string photo_put = "PUT /storage/albuns/*.jpg";
  // Two refusals the presign's own retries absorb, then three in a row that fail a transfer.
  fake_->add_fault(Fault(presign).nth(5).times(2).status(503));
  fake_->add_fault(Fault(presign).nth(30).times(3).status(503));
  fake_->add_fault(Fault(photo_put).nth(10).status(500));
  fake_->add_fault(Fault(photo_put).nth(20).cut_request_after(4096));
  fake_->add_fault(Fault("PUT /storage/albuns/*/multipart/*").nth(3).status(500));
  fake_->add_fault(Fault("POST /api/uploads/complete-multipart")
                       .body(R"({"success": false, "message": "Falha ao montar o objeto"})"));
  fake_->add_fault(Fault("POST /api/up/salvar-foto").nth(15).status(500));
  ASSERT_NO_FATAL_FAILURE(start_system());
  ASSERT_TRUE(settled(240s)) << count("SELECT COUNT(*) FROM uploads") << " rows, "
                             << count("SELECT COUNT(*) FROM uploads WHERE status = 'done'")
                             << " done";

  EXPECT_TRUE(fake_->unused_faults().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads WHERE status = 'failed' AND "
                  "(error IS NULL OR error = '')"),
            0);
  const auto regs = registrations_by_name();
  for (const auto& [name, list] : regs) EXPECT_EQ(list.size(), 1u) << name << " registered twice";
  for (const auto& file : files_) {
    const auto name = file.path.filename().string();
    const auto status = db_->texts(
        fmt::format("SELECT status FROM uploads WHERE file_path = '{}'", file.path.string()));
    ASSERT_EQ(status.size(), 1u) << file.path;
    if (status[0] != "done") continue;
    const auto found = regs.find(name);
    ASSERT_NE(found, regs.end()) << file.path << " is done without a registration";
    expect_complete_object(found->second[0], file);
  }
  expect_no_open_multipart();
  // The transfer the presign refusals failed went back to the queue at the session's close.
  EXPECT_GE(count("SELECT COUNT(*) FROM uploads WHERE status = 'done' AND retries > 1"), 1);
}

}  // namespace
}  // namespace tovrel::actors::upload
