// Files that change while the program takes them, through the whole actor system and the fake
// web service: whatever happens to a file, the only objects registered for it are its final
// bytes. The actor system starts once per process, so every case runs in a process of its own
// (CTest runs every case alone).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/actor_system.hpp"
#include "support/eventually.hpp"

namespace tovrel::actors::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSettle = 150ms;
constexpr auto kLimit = 60s;

std::string bytes_of(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 997) % 61);
  return s;
}

class ChangingFilesTest : public test::ActorSystemTest {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    ASSERT_NO_FATAL_FAILURE(start_service());
    root_ = fs::canonical(test::fresh_dir("folder"));
  }

  void TearDown() override {
    if (fake_) fake_->stop();
  }

  // A file written before the start, its times in the past so the first scan takes it.
  fs::path place(const std::string& name, const std::string& bytes) {
    const auto path = root_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    return path;
  }

  void start_system() {
    auto settings = test::fast_actor_settings();
    settings.discovery.settle_window = kSettle;
    start_monitoring(std::move(settings), root_, false);
  }

  std::string status_of(const fs::path& path) {
    const auto rows =
        db_->texts(fmt::format("SELECT status FROM uploads WHERE file_path = '{}'", path.string()));
    return rows.size() == 1 ? rows[0] : fmt::format("{} rows", rows.size());
  }

  // Done, registered at least once, and every object registered under its name holds exactly
  // the file's final bytes.
  void expect_uploaded_as_it_ends(const fs::path& path) {
    ASSERT_TRUE(test::eventually([&] { return status_of(path) == "done"; }, kLimit))
        << status_of(path) << ": "
        << db_->texts(fmt::format("SELECT IFNULL(error, '') FROM uploads WHERE file_path = '{}'",
                                  path.string()))[0];
    std::size_t registered = 0;
    for (const auto& reg : fake_->registrations()) {
      if (reg.original_name != path.filename().string()) continue;
      ++registered;
      const auto object = fake_->object(reg.object_key);
      ASSERT_TRUE(object.has_value()) << "a registration names no stored object";
      EXPECT_EQ(object->size, fs::file_size(path));
      EXPECT_EQ(object->sha256, test::file_sha256(path));
    }
    EXPECT_EQ(registered, 1u);
  }

  fs::path root_;
};

TEST_F(ChangingFilesTest, AWriterThatPausesWithTheFileOpenIsUploadedWhole) {
  ASSERT_NO_FATAL_FAILURE(start_system());
  const auto path = root_ / "IMG_pausa.jpg";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string first = bytes_of(300'000, 'a');
  const std::string rest = bytes_of(500'000, 'k');
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(4 * kSettle);  // longer than the settle window, still open
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fd);
  expect_uploaded_as_it_ends(path);
}

// A photo already queued changes while its first PUT is held by the service.
void change_during_first_put(fake::FakeService& fake, const std::function<void()>& change) {
  ASSERT_TRUE(fake.wait_for_requests("PUT /storage/*", 1, kLimit));
  change();
  fake.release_gate("first");
}

TEST_F(ChangingFilesTest, APhotoCutAndWrittenAgainDuringItsFirstPutIsUploadedAsItEnds) {
  const auto path = place("IMG_corte.jpg", bytes_of(1 << 20, 'c'));
  fake_->add_fault(fake::Fault("PUT /storage/*").gate("first"));
  ASSERT_NO_FATAL_FAILURE(start_system());
  // An editor saving over the photo: cut to its first 5,000 new bytes, the rest a while later.
  int fd = -1;
  change_during_first_put(*fake_, [&] {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const std::string head = bytes_of(5000, 'n');
    ASSERT_EQ(::write(fd, head.data(), head.size()), 5000);
  });
  std::this_thread::sleep_for(4 * kSettle);
  const std::string tail = bytes_of(700'000, 't');
  ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  expect_uploaded_as_it_ends(path);
  EXPECT_EQ(fs::file_size(path), 705'000u);
}

TEST_F(ChangingFilesTest, APhotoRewrittenAtTheSameSizeDuringItsPutIsUploadedAsRewritten) {
  const auto path = place("IMG_reescrita.jpg", bytes_of(1 << 20, 'r'));
  fake_->add_fault(fake::Fault("PUT /storage/*").gate("first"));
  ASSERT_NO_FATAL_FAILURE(start_system());
  change_during_first_put(*fake_, [&] {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f << "uma versão nova no meio do arquivo";
  });
  expect_uploaded_as_it_ends(path);
}

// Queued, then rewritten in place (same size) by an editor that keeps the file open and idle
// while the transfer starts; the editor writes the rest and closes later. The attempt is
// refused, and the file goes once it is finished.
TEST_F(ChangingFilesTest, APhotoRewrittenInPlaceByAnIdleOpenWriterIsUploadedAsItEnds) {
  const auto path = place("IMG_editor.jpg", bytes_of(1 << 20, 'e'));
  fake_->add_fault(fake::Fault("POST /api/uploads/url-pre-assinada").gate("presign"));
  ASSERT_NO_FATAL_FAILURE(start_system());
  ASSERT_TRUE(fake_->wait_for_requests("POST /api/uploads/url-pre-assinada", 1, kLimit));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string half = bytes_of(1 << 19, 'w');
  ASSERT_EQ(::pwrite(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  fake_->release_gate("presign");
  ASSERT_TRUE(test::eventually([&] { return status_of(path) != "uploading"; }, kLimit));
  ASSERT_EQ(::pwrite(fd, half.data(), half.size(), 1 << 19), static_cast<ssize_t>(half.size()));
  ::close(fd);
  expect_uploaded_as_it_ends(path);
}

}  // namespace
}  // namespace tovrel::actors::upload
