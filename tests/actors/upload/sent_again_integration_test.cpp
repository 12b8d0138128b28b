// A photo written again after it was sent, through the real watcher, intake, workers and the
// fake web service: a copy whose size or modification time changed is sent once more, with the
// replace flag, the first upload staying 'done' and the photographer told; a copy that changed
// neither is never sent twice. The actor system starts once per process, so every case runs in
// a process of its own (CTest runs every case alone).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modules/notifications/manual_scheduler.hpp"
#include "modules/notifications/notify.hpp"
#include "support/actor_system.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tovrel::actors::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
constexpr timespec kOldTime{1'000'000, 0};

std::string bytes_of(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 997) % 61);
  return s;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void set_time(const fs::path& path, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Case {
  const char* name;
  std::size_t first_size;
  // Writes the photo again over its sent copy.
  void (*write_again)(const fs::path& path);
  bool sent_again;
};

// A copy once stopped by a full disk, then copied again in full.
void copied_in_full(const fs::path& path) { write_file(path, bytes_of(400'000, 'f')); }
// The same bytes copied over it, its time kept (cp -p, rsync -t).
void same_copy_time_kept(const fs::path& path) {
  write_file(path, bytes_of(200'000, 's'));
  set_time(path, kOldTime);
}
// An editor's save at the same size: new bytes, a new modification time.
void saved_at_same_size(const fs::path& path) { write_file(path, bytes_of(200'000, 'e')); }
// A new copy written beside it and renamed into its place.
void renamed_into_place(const fs::path& path) {
  const auto temporary = path.parent_path() / ".copia.tmp";
  write_file(temporary, bytes_of(300'000, 'r'));
  fs::rename(temporary, path);
}

const Case kCases[] = {
    {"IMG_cortada.jpg", 151'552, copied_in_full, true},
    {"IMG_igual.jpg", 200'000, same_copy_time_kept, false},
    {"IMG_editada.jpg", 200'000, saved_at_same_size, true},
    {"IMG_renomeada.jpg", 250'000, renamed_into_place, true},
};

class SentAgainTest : public test::ActorSystemTest {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    ASSERT_NO_FATAL_FAILURE(start_service());
    root_ = fs::canonical(test::fresh_dir("folder"));
    modules::notifications::NotificationManagerOptions options;
    options.scheduler = scheduler_;
    ASSERT_TRUE(modules::notifications::publish_notification_manager(
        modules::notifications::NotificationManager::create(app_, std::move(options))));
  }
  void TearDown() override {
    (void)modules::notifications::publish_notification_manager(nullptr);
    if (fake_) fake_->stop();
  }

  std::vector<std::string> statuses(const fs::path& path) {
    return db_->texts(fmt::format(
        "SELECT status FROM uploads WHERE file_path = '{}' ORDER BY rowid", path.string()));
  }

  std::vector<fake::Registration> registered(const fs::path& path) {
    std::vector<fake::Registration> out;
    for (auto& reg : fake_->registrations()) {
      if (reg.original_name == path.filename().string()) out.push_back(std::move(reg));
    }
    return out;
  }

  fs::path root_;
  std::shared_ptr<test::ManualFlushScheduler> scheduler_ =
      std::make_shared<test::ManualFlushScheduler>();
};

TEST_F(SentAgainTest, APhotoChangedAfterItWasSentGoesAgainWithTheReplaceFlagAndOnlyThen) {
  for (const auto& c : kCases) {
    const auto path = root_ / c.name;
    write_file(path, bytes_of(c.first_size, 'a'));
    set_time(path, kOldTime);
  }
  auto settings = test::fast_actor_settings();
  settings.discovery.settle_window = 150ms;
  start_monitoring(std::move(settings), root_, false);
  for (const auto& c : kCases) {
    ASSERT_TRUE(test::eventually(
        [&] { return statuses(root_ / c.name) == std::vector<std::string>{"done"}; }, kLimit))
        << c.name;
  }
  test::LogCapture logs;
  // The unchanged copy first: by the time the changed ones are sent again its write was seen.
  for (const auto& c : kCases) {
    if (!c.sent_again) c.write_again(root_ / c.name);
  }
  for (const auto& c : kCases) {
    if (c.sent_again) c.write_again(root_ / c.name);
  }

  for (const auto& c : kCases) {
    const auto path = root_ / c.name;
    if (!c.sent_again) continue;
    ASSERT_TRUE(test::eventually(
        [&] {
          return statuses(path) == std::vector<std::string>{"done", "done"};
        },
        kLimit))
        << c.name << ": " << fmt::format("{}", fmt::join(statuses(path), ","));
    const auto regs = registered(path);
    ASSERT_EQ(regs.size(), 2u) << c.name;
    EXPECT_FALSE(regs[0].substituir) << c.name;
    EXPECT_TRUE(regs[1].substituir) << c.name;
    const auto object = fake_->object(regs[1].object_key);
    ASSERT_TRUE(object.has_value()) << c.name;
    EXPECT_EQ(object->size, fs::file_size(path)) << c.name;
    EXPECT_EQ(object->sha256, test::file_sha256(path)) << c.name;
  }
  // The unchanged copy was offered again, and nothing was queued for it.
  const auto same = root_ / "IMG_igual.jpg";
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& e :
         logs->matching("[FileDiscovery] Upload já existe, ignorando (deduplicação)")) {
      const auto* file = e.find("file_path");
      if (file != nullptr && telemetry::value_text(file->value) == same.string()) return true;
    }
    return false;
  }));
  EXPECT_EQ(statuses(same), std::vector<std::string>{"done"});
  EXPECT_EQ(registered(same).size(), 1u);

  // One "info" notice names each photo sent again, and no other.
  ASSERT_TRUE(scheduler_->wait_for_scheduled(1, 5s));
  scheduler_->advance(30s);
  std::vector<std::string> named;
  for (const auto& batch : app_->events_named("notification:batch")) {
    if (batch.payload.at("type") != "info") continue;
    for (const auto& f : batch.payload.at("data").at("files")) named.push_back(f.at("name"));
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named,
            (std::vector<std::string>{"IMG_cortada.jpg", "IMG_editada.jpg", "IMG_renomeada.jpg"}));
}

}  // namespace
}  // namespace tovrel::actors::upload
