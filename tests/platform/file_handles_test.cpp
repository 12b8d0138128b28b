/*
 * Tests opening a file through a retry that rides out some errors, and the cap on file handles
 * held at once. The fixture puts a filesystem with scripted refusals under the real open and
 * replaces sleeping with a list of requested waits, so the tests read back open counts, delays and
 * log events without real delay. The permit test uses the process-wide semaphore directly and must
 * leave it full.
 */
#include "platform/file_handles.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/platform/erroring_filesystem.hpp"
#include "support/telemetry/layers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::platform {
namespace {

// A file sure to exist in the source tree, so an open that gets past the scripted refusals
// succeeds.
const std::string kExisting = TOVREL_SOURCE_DIR "/CMakeLists.txt";

class OpenRetry : public ::testing::Test {
 protected:
  // The filter lets every level through, so the capture sees the Info event of a late success as
  // well as the warnings.
  void SetUp() override {
    telemetry::set_filter([](telemetry::Level, std::string_view) { return true; });
    id_ = telemetry::add_layer(capture_);
  }
  void TearDown() override {
    telemetry::remove_layer(id_);
    telemetry::set_filter(nullptr);
  }

  // Refuses with the given errnos in turn, then opens for real.
  OpenRetryDeps deps(const std::vector<int>& refusals) {
    // Each call starts a new filesystem, so opens() counts from zero again. The returned deps hold
    // a raw pointer into fs_ and are valid until the next call.
    fs_ = std::make_unique<ErroringFileSystem>();
    // Refusal i hits one open, after i earlier ones: with {EACCES, EACCES} the first two opens
    // fail and the third reaches the real file.
    for (std::size_t i = 0; i < refusals.size(); ++i)
      fs_->fail(FsCall::open, refusals[i], {}, i, 1);
    OpenRetryDeps d;
    d.fs = fs_.get();
    // Records the delay and returns at once; the full series of 500, 2000 and 5000 ms would
    // otherwise cost 7.5 seconds.
    d.sleep = [this](std::chrono::milliseconds ms) { waits_.push_back(ms.count()); };
    return d;
  }

  std::string field(const telemetry::Event& e, std::string_view name) {
    const auto* f = e.find(name);
    return f ? telemetry::value_text(f->value) : "<missing>";
  }

  std::shared_ptr<telemetry::CaptureLayer> capture_ = std::make_shared<telemetry::CaptureLayer>();
  std::uint64_t id_ = 0;
  std::size_t opens() const { return fs_->calls(FsCall::open); }
  std::unique_ptr<ErroringFileSystem> fs_;
  std::vector<std::int64_t> waits_;
};

TEST_F(OpenRetry, MissingFileFailsAtOnce) {
  auto file = open_file_with_lock_retry(kExisting + ".absent", "multipart upload", deps({}));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            "Erro ao abrir arquivo para multipart upload: No such file or directory (os error 2)");
  EXPECT_EQ(opens(), 1u);
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(capture_->events().empty());
}

TEST_F(OpenRetry, RefusedTwiceThenGranted) {
  auto file =
      open_file_with_lock_retry(kExisting, "streaming direto pro S3", deps({EACCES, EACCES}));
  ASSERT_TRUE(file);
  char byte = 0;
  // Reading a byte shows that the descriptor belongs to a file really opened, not just to a
  // success value.
  EXPECT_EQ(::read(file->fd(), &byte, 1), 1);
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{500, 2000}));

  const auto warns =
      capture_->matching("[IO] acesso local ao arquivo falhou, vai esperar e tentar de novo");
  ASSERT_EQ(warns.size(), 2u);
  // The second warning describes the second failed attempt and the wait that follows it, hence
  // attempt 2 with 2000 ms. The Info event below carries the attempt that succeeded, 3.
  EXPECT_EQ(warns[1].level, telemetry::Level::Warn);
  EXPECT_EQ(warns[1].target, "app::shared::file_handles");
  EXPECT_EQ(field(warns[1], "file_path"), kExisting);
  EXPECT_EQ(field(warns[1], "context"), "streaming direto pro S3");
  EXPECT_EQ(field(warns[1], "attempt"), "2");
  EXPECT_EQ(field(warns[1], "max_attempts"), "3");
  EXPECT_EQ(field(warns[1], "delay_ms"), "2000");
  EXPECT_EQ(field(warns[1], "os_error"), "13");
  EXPECT_EQ(field(warns[1], "error"), "Permission denied (os error 13)");
  const auto infos =
      capture_->matching("[IO] arquivo abriu depois de nova tentativa de acesso local");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].level, telemetry::Level::Info);
  EXPECT_EQ(field(infos[0], "attempt"), "3");
}

TEST_F(OpenRetry, WhichErrorsAreRiddenOut) {
  struct Case {
    int err;
    bool retried;
  };
  const std::vector<Case> cases = {{EPERM, true},   {EIO, true},     {EACCES, true},
                                   {ENFILE, true},  {EMFILE, true},  {ENOENT, false},
                                   {EISDIR, false}, {ENOSPC, false}, {ELOOP, false}};
  // Each error is injected once. A retried one gives one wait and then an open file; any other
  // ends the call at the first open, with no wait. waits_ is cleared because it accumulates over
  // the loop.
  for (const auto& c : cases) {
    waits_.clear();
    auto file = open_file_with_lock_retry(kExisting, "ctx", deps({c.err}));
    EXPECT_EQ(file.has_value(), c.retried) << c.err;
    EXPECT_EQ(waits_.size(), c.retried ? 1u : 0u) << c.err;
  }
}

// Three waits mean up to four opens: the warnings' max_attempts of 3 counts the retries, not the
// first try.
TEST_F(OpenRetry, ThirdWaitIsFollowedByAFourthAttempt) {
  auto granted = open_file_with_lock_retry(kExisting, "ctx", deps({EMFILE, EMFILE, EMFILE}));
  ASSERT_TRUE(granted);
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{500, 2000, 5000}));
  EXPECT_EQ(field(capture_->matching("[IO] arquivo abriu")[0], "attempt"), "4");

  waits_.clear();
  capture_->clear();
  // The fourth refusal ends the call without a wait or a warning, so there are four opens but
  // three of each of those, and the error gains the "Failed after 3 retries" prefix.
  auto refused = open_file_with_lock_retry(kExisting, "ctx", deps({EPERM, EPERM, EPERM, EPERM}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed after 3 retries (ctx): Erro ao abrir arquivo para ctx: Operation not permitted "
            "(os error 1)");
  EXPECT_EQ(opens(), 4u);
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_EQ(capture_->matching("[IO] acesso local").size(), 3u);

  // A different failure on the last attempt is reported as itself.
  auto missing = open_file_with_lock_retry(kExisting, "ctx", deps({EIO, EIO, EIO, ENOENT}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Erro ao abrir arquivo para ctx: No such file or directory (os error 2)");
}

TEST(FileHandlePermits, HundredTwentyEightHoldersThenWait) {
  // The semaphore is shared by the whole process, so this also requires that no earlier test still
  // holds a permit.
  ASSERT_EQ(SEMAPHORE().available(), kFileHandlePermits);
  {
    std::vector<runtime::Semaphore::Permit> held;
    for (std::size_t i = 0; i < kFileHandlePermits; ++i)
      held.push_back(acquire_file_handle_permit());
    EXPECT_EQ(SEMAPHORE().available(), 0u);
    EXPECT_FALSE(SEMAPHORE().try_acquire_for(std::chrono::milliseconds(1)));
    // Destroying one permit returns its slot, so the same short wait that just failed now
    // succeeds.
    held.pop_back();
    EXPECT_TRUE(SEMAPHORE().try_acquire_for(std::chrono::milliseconds(1)));
  }
  EXPECT_EQ(SEMAPHORE().available(), kFileHandlePermits);
}

}  // namespace
}  // namespace tovrel::platform
