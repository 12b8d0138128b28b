// The instance lock: its outcomes with the failing calls injected, the folder it makes, and a
// real second launch of the program that ends at the lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "main/instance_lock.hpp"
#include "support/child_process.hpp"
#include "support/file_modes.hpp"
#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixes the data folder and leaves flock empty, so the lock is really taken on disk; cases that
// need a failing call set flock afterwards. The folder is captured by copy because the lambda
// outlives the argument.
InstanceLockDeps in(const fs::path& dir) {
  return {.data_dir = [dir]() -> std::expected<fs::path, std::string> { return dir; }, .flock = {}};
}

using test::mode_of;

TEST(InstanceLock, OutcomesAndTheirReasons) {
  const auto root = test::fresh_dir("lock");
  // A regular file used as a parent folder: creating "data" under it fails with ENOTDIR, error 20
  // in the expected reason.
  std::ofstream(root / "plain-file") << "x";
  // Fails the way flock(2) does, with -1 and the cause in errno. The inner lambda copies the
  // error, since it runs after this call has returned.
  const auto failing_flock = [](int error) {
    return [error](int, int) {
      errno = error;
      return -1;
    };
  };
  struct Case {
    const char* name;
    InstanceLockDeps deps;
    InstanceLock::State state;
    // Empty unless the state is Unavailable; the reason is also what the log line carries as
    // "motivo".
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({"no data folder",
                   {.data_dir = []() -> std::expected<fs::path, std::string> {
                      return std::unexpected(std::string("sem HOME"));
                    },
                    .flock = {}},
                   InstanceLock::State::Unavailable,
                   "diretório de dados: sem HOME"});
  cases.push_back({"folder not creatable", in(root / "plain-file" / "data"),
                   InstanceLock::State::Unavailable,
                   "criar diretório de dados: Not a directory (os error 20)"});
  // EWOULDBLOCK is flock's answer when someone else has the lock, so it alone means HeldElsewhere
  // here; EIO below says nothing about another instance and gives Unavailable with a reason.
  auto held = in(root / "held");
  held.flock = failing_flock(EWOULDBLOCK);
  cases.push_back({"held elsewhere", held, InstanceLock::State::HeldElsewhere, ""});
  auto broken = in(root / "broken");
  broken.flock = failing_flock(EIO);
  cases.push_back({"lock call fails", broken, InstanceLock::State::Unavailable,
                   "try_lock: Input/output error (os error 5)"});
  cases.push_back({"free", in(root / "free"), InstanceLock::State::Acquired, ""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    const auto lock = acquire_instance_lock(c.deps);
    EXPECT_EQ(lock.state, c.state);
    EXPECT_EQ(lock.reason, c.reason);
    // A guard comes with Acquired and with no other state, so callers must look at the state
    // before using it.
    EXPECT_EQ(lock.guard.has_value(), c.state == InstanceLock::State::Acquired);
    const char* line = nullptr;
    switch (c.state) {
      case InstanceLock::State::Acquired:
        line = "[SingleInstance] lock de instância adquirido";
        break;
      case InstanceLock::State::HeldElsewhere:
        line = "[SingleInstance] já existe uma instância em execução — encerrando esta";
        break;
      case InstanceLock::State::Unavailable:
        line = "[SingleInstance] não foi possível avaliar o lock de instância; seguindo";
        break;
    }
    const auto events = logs->matching(line);
    ASSERT_EQ(events.size(), 1U);
    if (c.state == InstanceLock::State::Unavailable) {
      // The field must exist before the next line dereferences it.
      ASSERT_NE(events[0].find("motivo"), nullptr);
      EXPECT_EQ(telemetry::value_text(events[0].find("motivo")->value), c.reason);
    }
  }
}

// Missing folders are the user's alone whatever the umask; the lock file keeps its content and
// is created 0666 less the umask.
TEST(InstanceLock, FolderAndFile) {
  const auto root = test::fresh_dir("lock");
  const auto dir = root / "share" / "com.tovrel.desktop-uploader";
  fs::create_directories(root / "share");
  // Set explicitly, because the mode given by create_directories depends on the umask the test was
  // started with.
  fs::permissions(root / "share", fs::perms(0755));
  // With no umask bits, the 0700 below can only come from the mode the code asks for, and the
  // file's 0666 shows unreduced.
  const mode_t old = ::umask(0);
  {
    // The guard ends with this block, which frees the lock for the second acquisition further
    // down.
    const auto lock = acquire_instance_lock(in(dir));
    ASSERT_EQ(lock.state, InstanceLock::State::Acquired);
    EXPECT_EQ(lock.guard->path(), dir / "tovrel-uploader.instance.lock");
    EXPECT_EQ(mode_of(dir), 0700U);
    EXPECT_EQ(mode_of(root / "share"), 0755U) << "an existing parent is left alone";
    EXPECT_EQ(mode_of(lock.guard->path()), 0666U);
  }
  ::umask(old);
  // Written while nobody holds the lock; the content survives only if acquiring opens the file
  // without truncating it.
  std::ofstream(dir / "tovrel-uploader.instance.lock") << "left by someone";
  const auto again = acquire_instance_lock(in(dir));
  ASSERT_EQ(again.state, InstanceLock::State::Acquired);
  std::ifstream file(dir / "tovrel-uploader.instance.lock");
  std::string content;
  std::getline(file, content);
  EXPECT_EQ(content, "left by someone");
}

// The lock is on the open file: a file removed under a running instance lets a new launch lock
// a fresh one; a released guard frees the lock.
TEST(InstanceLock, TheLockIsOnTheOpenFile) {
  const auto dir = test::fresh_dir("lock");
  auto first = acquire_instance_lock(in(dir));
  ASSERT_EQ(first.state, InstanceLock::State::Acquired);
  // flock ties a lock to the open file description, so a second open conflicts even within one
  // process.
  EXPECT_EQ(acquire_instance_lock(in(dir)).state, InstanceLock::State::HeldElsewhere);
  // Only the name goes away: the first guard still locks the old inode, while the next call
  // creates a new file under the same name.
  fs::remove(dir / "tovrel-uploader.instance.lock");
  auto fresh = acquire_instance_lock(in(dir));
  EXPECT_EQ(fresh.state, InstanceLock::State::Acquired);
  fresh.guard.reset();
  // Succeeds although the first guard is still alive, because its lock is on the removed file.
  EXPECT_EQ(acquire_instance_lock(in(dir)).state, InstanceLock::State::Acquired);
}

// A real later launch while this process holds the lock (and nothing listens): one info line,
// nothing else started; status 0 without files, 1 with files, which it names.
TEST(InstanceLock, ASecondLaunchEndsAtTheLock) {
  const auto home = test::fresh_dir("home");
  // The child gets home as XDG_DATA_HOME, so this must be the folder it works out for itself;
  // otherwise it would lock another file and start normally.
  const auto data = home / "com.tovrel.desktop-uploader";
  const auto lock = acquire_instance_lock(in(data));
  ASSERT_EQ(lock.state, InstanceLock::State::Acquired);

  for (const bool with_files : {false, true}) {
    SCOPED_TRACE(with_files);
    test::ChildProcess later(
        TOVREL_PROGRAM_BIN,
        with_files ? std::vector<std::string>{"--upload", "/a.jpg"} : std::vector<std::string>{},
        {{"XDG_DATA_HOME", home.string()}, {"TOVREL_LOG", "debug"}, {"SENTRY_DSN", ""}},
        home / "later.log");
    ASSERT_GT(later.pid(), 0);
    EXPECT_EQ(later.wait_exit(20s), with_files ? 1 : 0);
    const auto out = later.output();
    EXPECT_NE(out.find("[SingleInstance] já existe uma instância em execução — encerrando esta"),
              std::string::npos)
        << out;
    // Refused files are listed one per line after two spaces; the line must be there exactly when
    // files were passed.
    EXPECT_EQ(out.find("  /a.jpg\n") != std::string::npos, with_files) << out;
    // This tag would show that startup went on past the lock.
    EXPECT_EQ(out.find("[ActorRegistry]"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tovrel::main
