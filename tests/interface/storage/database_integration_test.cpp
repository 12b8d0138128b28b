// The database commands on real user databases under the build tree: the bootstrap raced
// against its deadline, joined, queued behind another user's and behind a reset, and the
// location record.
#include "interface/storage/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "database/repositories/notifications.hpp"
#include "modules/notifications/notify.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/storage_rows.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::interface::storage {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<std::string, std::string>;
using Strings = std::vector<std::string>;

// A step that stops every bootstrap passing it until released.
class Hold {
 public:
  // Counts the caller in and announces it before waiting, so a test blocked in wait_entered wakes
  // while the bootstrap is still stopped here. Once released_ is true it stays true, so later
  // callers go through without stopping.
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    // The predicate covers a release that came before this wait as well as spurious wakeups; a
    // bare wait would miss the first and end early on the second.
    cv_.wait(lock, [&] { return released_; });
  }
  // May be called again on a hold that is already open: a test releases its hold and TearDown
  // releases it once more.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Gives up with false after 20 s, so a bootstrap that never arrives fails the test instead of
  // hanging it. entered_ is never lowered, so this also answers true after the step has been left.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// Runs the commands on a gate whose bootstrap is the real one, writing files below a fresh root.
// The published pool and DATABASE_READY belong to the whole process, so they are cleared before
// and after each test; holds, events and threads belong to one test.
class DatabaseCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)database::take_global_pool();
    database::DATABASE_READY.store(false);
  }
  void TearDown() override {
    // Every hold opens before any join: a thread running a held bootstrap itself would otherwise
    // never return. Tests that joined their threads have cleared the vector, since joining a
    // thread twice throws.
    for (auto& [user, hold] : holds) hold->release();
    for (auto& t : threads) t.join();
    // A job queued last ends after every other one.
    (void)gate.reset("teardown")->wait_for(20s);
    (void)database::take_global_pool();
    // Comes after the queued reset was waited for, so a bootstrap that was still running cannot
    // raise the flag again for the next test.
    database::DATABASE_READY.store(false);
  }

  // Spells the folder layout out instead of asking the code under test for it, so a command that
  // puts the file elsewhere fails the comparison.
  std::filesystem::path db_file(const std::string& user) const {
    return root / "data" / "com.tovrel.desktop-uploader" / "users" / user / "tovrel.db";
  }

  // The real bootstrap, with an extra step (held for the users in `holds`) and a record of
  // when each one started and ended.
  DatabaseGate::Steps steps() {
    // Only the bootstrap and the watcher stop are replaced. The steps not set here keep what the
    // gate gives them, and the reset tests below rely on that to see real files deleted.
    DatabaseGate::Steps s;
    s.bootstrap = [this](const std::string& id, const std::optional<std::string>& name,
                         const std::optional<std::string>& email) {
      record("start " + id);
      auto real = database::default_bootstrap_steps();
      // Takes the place of the real maintenance. At this point the database file exists but
      // DATABASE_READY is still false, which is the half-finished state the tests with a held user
      // look at.
      real.run_maintenance = [this, id]() -> std::expected<void, std::string> {
        // Looks the user up with find, which adds no entry, because this runs on the bootstrap's
        // thread. A user without a hold, such as u2, goes straight through.
        if (auto it = holds.find(id); it != holds.end()) it->second->pass();
        return {};
      };
      auto answer = database::init_user_database_blocking(real, id, name, email);
      // Written once the blocking bootstrap has returned, so a "start" between another user's
      // "start" and "end" would show two bootstraps overlapping.
      record("end " + id);
      return answer;
    };
    s.stop_watchers = [this] { record("stop watchers"); };
    return s;
  }

  void record(std::string event) {
    // Events come from the gate's jobs while the test thread reads them, so both sides take this
    // lock; recorded() hands out a copy that can be compared after the lock is gone.
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
  }
  Strings recorded() {
    std::lock_guard lock(events_mutex);
    return events;
  }

  // Runs `fn` on a thread of its own, joined at the end of the test.
  template <class F>
  void in_thread(F fn) {
    threads.emplace_back(std::move(fn));
  }

  // True once the flag is up and the open pool belongs to this user. Comparing the path matters
  // after a switch, when a pool is open either way and only the file tells u1 from u2.
  bool published(const std::string& user) {
    auto pool = database::get_pool();
    return database::DATABASE_READY.load() && pool && (*pool)->path() == db_file(user);
  }

  // Declaration order matters from here on: both environment variables are built from root, and
  // they are set before the gate exists, so no bootstrap can resolve a path outside the test's
  // folder.
  std::filesystem::path root = test::fresh_dir("db");
  test::ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").string()};
  test::ScopedEnv home{"HOME", (root / "home").string()};
  std::map<std::string, std::shared_ptr<Hold>> holds{{"u1", std::make_shared<Hold>()}};
  std::mutex events_mutex;
  Strings events;
  // Declared after the holds, the mutex and the events its steps use, so it is built after them
  // and destroyed before them.
  DatabaseGate gate{steps()};
  std::vector<std::thread> threads;
  // What the calls on those threads answered (members, so a failed check never leaves a thread
  // writing into a finished test's frame).
  Answer first;
  Answer second;
};

TEST_F(DatabaseCommandsTest, TheDeadlineAnswersTheTimeOutAndTheBootstrapStillOpensTheDatabase) {
  // The hold keeps u1's bootstrap from ending, so the 50 ms deadline is certain to pass first. The
  // answer still says 75s: the text is fixed and does not follow the deadline passed in.
  const Answer answer = init_user_database(gate, "u1", std::string("Ana"), std::nullopt, 50ms);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "Timeout (75s) inicializando banco. Verifique se a pasta de dados não está em uma "
            "sincronização do OneDrive ou bloqueada pelo antivírus.");

  ASSERT_TRUE(holds["u1"]->wait_entered());  // it runs on, detached
  EXPECT_FALSE(database::DATABASE_READY.load());
  holds["u1"]->release();
  ASSERT_TRUE(test::eventually([&] { return published("u1"); }, 20s));
  // A separate wait, because the pool is published inside the blocking bootstrap and "end u1" is
  // recorded only after that returns; checking the events right away could find one of the two.
  ASSERT_TRUE(test::eventually([&] { return recorded().size() == 2; }, 20s));
  EXPECT_EQ(recorded(), (Strings{"start u1", "end u1"}));
  EXPECT_TRUE(std::filesystem::exists(db_file("u1")));
}

TEST_F(DatabaseCommandsTest, ASecondCallForTheSameUserJoinsTheRunningBootstrap) {
  in_thread([&] { first = init_user_database(gate, "u1", std::nullopt, std::nullopt, 20s); });
  // Makes sure the first job is running and stopped before the second call is made, so that call
  // meets a running bootstrap and not a finished one.
  ASSERT_TRUE(holds["u1"]->wait_entered());
  in_thread([&] { second = init_user_database(gate, "u1", std::nullopt, std::nullopt, 20s); });
  // Asks the gate for the job without waiting on it. The handle is therefore not counted in
  // waiters(), and the 2 expected next are the two threads alone.
  auto running = gate.bootstrap("u1", std::nullopt, std::nullopt);  // the same job: it joins too
  ASSERT_TRUE(test::eventually([&] { return running->waiters() == 2; }));
  EXPECT_EQ(gate.waiting_jobs(), 0u);

  holds["u1"]->release();
  // Joining first makes the threads' writes to the two answers visible here; the vector is then
  // emptied so TearDown does not join them again.
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(first, Answer(db_file("u1").string()));
  EXPECT_EQ(second, first);
  // One start and one end for two commands and a bare gate call: all of them shared a single run.
  EXPECT_EQ(recorded(), (Strings{"start u1", "end u1"}));
  EXPECT_TRUE(published("u1"));
}

TEST_F(DatabaseCommandsTest, AnotherUserWaitsForTheRunningBootstrapThenSwitches) {
  in_thread([&] { first = init_user_database(gate, "u1", std::nullopt, std::nullopt, 20s); });
  ASSERT_TRUE(holds["u1"]->wait_entered());

  // Queued behind u1: this call gives up waiting, and its bootstrap still runs after u1's.
  const Answer gave_up = init_user_database(gate, "u2", std::nullopt, std::nullopt, 20ms);
  EXPECT_EQ(gave_up, std::unexpected(bootstrap_timeout_text()));
  // The caller that gave up after 20 ms did not take its job with it: the bootstrap of u2 is still
  // queued.
  EXPECT_EQ(gate.waiting_jobs(), 1u);
  in_thread([&] { second = init_user_database(gate, "u2", std::nullopt, std::nullopt, 20s); });
  auto queued = gate.bootstrap("u2", std::nullopt, std::nullopt);
  // One waiter, the thread: the call that timed out has left the count and this handle never
  // entered it. The queue still holds one job, so all three requests for u2 share it.
  ASSERT_TRUE(test::eventually([&] { return queued->waiters() == 1; }));
  EXPECT_EQ(gate.waiting_jobs(), 1u);
  EXPECT_EQ(recorded(), (Strings{"start u1"}));

  holds["u1"]->release();
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(first, Answer(db_file("u1").string()));
  EXPECT_EQ(second, Answer(db_file("u2").string()));
  // The watchers are stopped between the two bootstraps, when u2's turn comes and u1's database is
  // open, and not when u2 was queued.
  EXPECT_EQ(recorded(), (Strings{"start u1", "end u1", "stop watchers", "start u2", "end u2"}));
  EXPECT_TRUE(published("u2"));
}

TEST_F(DatabaseCommandsTest, AResetWaitsForTheBootstrapInsteadOfDeletingTheFileUnderIt) {
  in_thread([&] { first = init_user_database(gate, "u1", std::nullopt, std::nullopt, 20s); });
  ASSERT_TRUE(holds["u1"]->wait_entered());

  in_thread([&] { second = reset_database_command(gate, "u1"); });
  // Only once the reset is known to be queued does the file check below mean anything; before that
  // the file would be there simply because no reset had been asked for.
  ASSERT_TRUE(test::eventually([&] { return gate.waiting_jobs() == 1; }));
  EXPECT_TRUE(std::filesystem::exists(db_file("u1")));

  holds["u1"]->release();
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(first, Answer(db_file("u1").string()));  // the bootstrap ended whole
  EXPECT_EQ(second, Answer("Banco de dados resetado com sucesso"));
  for (const char* name : {"tovrel.db", "tovrel.db-wal", "tovrel.db-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(db_file("u1").parent_path() / name)) << name;
  }
  EXPECT_EQ(database::get_pool().error(), database::NOT_INITIALIZED_TEXT);
  EXPECT_FALSE(database::DATABASE_READY.load());
}

TEST_F(DatabaseCommandsTest, AnIdThatIsNotOneFolderNameIsRefusedAndTheOpenDatabaseStays) {
  // Emptied before the first bootstrap starts, so u1 runs to its end without stopping and no job
  // reads the map while it changes.
  holds.clear();
  ASSERT_EQ(init_user_database(gate, "u1", std::nullopt, std::nullopt),
            Answer(db_file("u1").string()));
  const auto users = db_file("u1").parent_path().parent_path();

  // Longer than one file name: refused before the open user's watchers are stopped.
  for (const std::string& id :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"),
        std::string("../u1"), std::string("/abs"), std::string(256, 'u')}) {
    SCOPED_TRACE("id: " + id);
    // The expected text is taken from the path function itself, so the sign-in and the location
    // command must pass it on unchanged, while the reset puts its own prefix before it.
    const std::string refusal = database::get_user_db_path(id).error();
    EXPECT_EQ(init_user_database(gate, id, std::nullopt, std::nullopt), std::unexpected(refusal));
    EXPECT_EQ(get_database_path(id).error(), refusal);
    EXPECT_EQ(reset_database_command(gate, id),
              std::unexpected("Caminho do banco de dados inválido: " + refusal));
    EXPECT_TRUE(published("u1"));
    EXPECT_TRUE(std::filesystem::exists(db_file("u1")));
  }
  Strings folders;
  for (const auto& entry : std::filesystem::directory_iterator(users)) {
    folders.push_back(entry.path().filename().string());
  }
  // An id such as "a/b" would have left a folder "a" here if its directories had been created
  // before the check.
  EXPECT_EQ(folders, Strings{"u1"});
  // No "stop watchers" and no further "start": the refused ids reached neither the watchers nor
  // the bootstrap.
  EXPECT_EQ(recorded(), (Strings{"start u1", "end u1"}));
}

TEST_F(DatabaseCommandsTest,
       SigningInAgainToTheOpenDatabaseLeavesItOpenAndAnotherUserStopsTheWatchers) {
  holds.clear();
  database::set_report_user_hook(
      [this](const std::string& id, const std::optional<std::string>&,
             const std::optional<std::string>&) { record("report " + id); });
  ASSERT_EQ(init_user_database(gate, "u1", std::nullopt, std::nullopt),
            Answer(db_file("u1").string()));
  // Keeps the first pool alive for the comparison below, so a newly opened pool could not happen
  // to sit at the same address and pass as the old one.
  const auto opened = *database::get_pool();

  // A page loaded again: the same pool stays published, nothing is stopped or run again.
  EXPECT_EQ(init_user_database(gate, "u1", std::nullopt, std::nullopt),
            Answer(db_file("u1").string()));
  EXPECT_EQ(database::get_pool()->get(), opened.get());
  // ... but the error reports name the user who signed in.
  EXPECT_EQ(recorded(), (Strings{"start u1", "report u1", "end u1", "report u1"}));

  ASSERT_EQ(init_user_database(gate, "u2", std::nullopt, std::nullopt),
            Answer(db_file("u2").string()));
  ASSERT_EQ(reset_database_command(gate, "u2"), Answer("Banco de dados resetado com sucesso"));
  // After the reset nothing is open: the same user's sign-in bootstraps again.
  ASSERT_EQ(init_user_database(gate, "u2", std::nullopt, std::nullopt),
            Answer(db_file("u2").string()));
  // Nothing was open, so nothing was stopped.
  EXPECT_EQ(recorded(),
            (Strings{"start u1", "report u1", "end u1", "report u1", "stop watchers", "start u2",
                     "report u2", "end u2", "start u2", "report u2", "end u2"}));
  EXPECT_TRUE(published("u2"));
  // The hook is process-wide and its lambda captures this fixture, so it must be gone before the
  // fixture is.
  database::set_report_user_hook(nullptr);
}

// A damaged database thrown away at the sign-in is kept aside and the photographer is told once:
// a "system" notification, stored in the new database and sent to the interface.
TEST_F(DatabaseCommandsTest, ADamagedDatabaseReplacedAtTheSignInIsToldOnce) {
  holds.clear();
  auto app = std::make_shared<platform::RecordingAppHandle>();
  // Published before the sign-in, because the notice is raised during that call and needs a
  // manager to carry it.
  ASSERT_TRUE(modules::notifications::publish_notification_manager(
      modules::notifications::NotificationManager::create(app)));
  std::filesystem::create_directories(db_file("u1").parent_path());
  // 8 KiB of 'x' lack the header every SQLite file begins with, so opening this one as a database
  // fails.
  std::ofstream(db_file("u1")) << std::string(8192, 'x');

  ASSERT_EQ(init_user_database(gate, "u1", std::nullopt, std::nullopt),
            Answer(db_file("u1").string()));
  ASSERT_EQ(init_user_database(gate, "u1", std::nullopt, std::nullopt),
            Answer(db_file("u1").string()));
  auto stored = database::repositories::get_notifications(10, false);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().type, "system");
  // The stored row holds its data as JSON text and has to be parsed, while the event sent to the
  // interface carries it as an object.
  const auto data = nlohmann::json::parse(stored->front().data);
  EXPECT_EQ(data.at("message"), std::string(kDatabaseRecreated));
  const auto sent = app->events_named("notification:batch");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().payload.at("type"), "system");
  EXPECT_EQ(sent.front().payload.at("data").at("message"), std::string(kDatabaseRecreated));
  ASSERT_TRUE(modules::notifications::publish_notification_manager(nullptr));
}

// ---- through the command table, on the process's own gate ----

class DatabaseRowsTest : public DatabaseCommandsTest {
 protected:
  test::IpcHarness ipc{test::storage_rows()};
  // Filled by a thread and kept as a member for the same reason as the two answers; empty means
  // the call never replied.
  std::optional<test::IpcReply> written;
};

TEST_F(DatabaseRowsTest, SignInLocateAndResetThroughTheRows) {
  auto opened = ipc.call("init_user_database",
                         {{"userId", "u7"}, {"userName", "Ana"}, {"userEmail", nullptr}});
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->ok) << opened->text;
  EXPECT_EQ(opened->value, db_file("u7").string());
  EXPECT_TRUE(published("u7"));

  auto where = ipc.call("get_database_path", {{"userId", "u7"}});
  ASSERT_TRUE(where.has_value() && where->ok) << where->text;
  EXPECT_EQ(where->value["exists"], true);
  EXPECT_GT(where->value["size_bytes"].get<std::uint64_t>(), 0u);

  for (int round = 0; round < 2; ++round) {  // the second finds no pool and no file
    auto reset = ipc.call("reset_database_command", {{"userId", "u7"}});
    ASSERT_TRUE(reset.has_value());
    EXPECT_TRUE(reset->ok) << reset->text;
    EXPECT_EQ(reset->value, "Banco de dados resetado com sucesso");
    EXPECT_FALSE(std::filesystem::exists(db_file("u7")));
  }
  auto pref = ipc.call("get_preference", {{"key", "app_locale"}});
  ASSERT_TRUE(pref.has_value());
  EXPECT_EQ(pref->text, R"({"Database":"Database não inicializado. Faça login primeiro."})");
}

TEST_F(DatabaseRowsTest, AWriteWhileTheNewFileHasNoTablesYetWaitsForThemAndIsStored) {
  // Before any sign-in a write is refused cleanly.
  EXPECT_EQ(ipc.call("set_preference", {{"key", "app_locale"}, {"value", "es"}})->text,
            R"({"Database":"Database não inicializado. Faça login primeiro."})");

  // The bootstrap stopped after it opened and published the file, before the migrations.
  auto& tables = holds["tables"] = std::make_shared<Hold>();
  // Starts from the default steps, not the fixture's, so only the table creation is altered and
  // none of this run lands in the events.
  auto steps = database::default_bootstrap_steps();
  // The capture copies the original step before the assignment overwrites it; calling
  // steps.init_all_tables inside the lambda would call the lambda itself.
  steps.init_all_tables = [hold = tables, real = steps.init_all_tables](
                              const database::PoolHandle& pool, const std::string& id,
                              const database::ResetFn& reset) {
    hold->pass();
    return real(pool, id, reset);
  };
  in_thread([this, steps] {
    first = database::init_user_database_blocking(steps, "u8", "Ana", std::nullopt);
  });
  ASSERT_TRUE(tables->wait_entered());
  ASSERT_TRUE(std::filesystem::exists(db_file("u8")));

  in_thread([this] {
    written = ipc.call("set_preference", {{"key", "app_locale"}, {"value", "es"}});
  });
  // One schema waiter proves the write is parked until the tables exist. Releasing the hold
  // earlier could let the migrations finish first, and the test would pass without any waiting.
  ASSERT_TRUE(test::eventually([] { return database::schema_waiters() == 1; }));
  tables->release();
  for (auto& t : threads) t.join();
  threads.clear();

  ASSERT_EQ(first, Answer(db_file("u8").string()));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->ok) << written->text;
  EXPECT_EQ(ipc.call("get_preference", {{"key", "app_locale"}})->value, "es");
  EXPECT_EQ(database::schema_waiters(), 0u);
}

TEST_F(DatabaseRowsTest, TheLocationRecordWithItsKeysInNameOrder) {
  const auto data_dir = root / "data";
  // An absent userId and an explicit null must give the same empty record.
  for (const nlohmann::json& args :
       {nlohmann::json::object(), nlohmann::json{{"userId", nullptr}}}) {
    auto r = ipc.call("get_database_path", args);
    ASSERT_TRUE(r.has_value() && r->ok);
    EXPECT_EQ(
        r->text,
        R"({"dir_exists":false,"directory":null,"exists":false,"path":null,"size_bytes":0,"size_mb":0.0})");
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir));  // nothing touched without a user

  auto fresh = ipc.call("get_database_path", {{"userId", "new"}});
  ASSERT_TRUE(fresh.has_value() && fresh->ok);
  const std::string dir = db_file("new").parent_path().string();
  // For a named user the folder is created by the lookup itself, so dir_exists is true although no
  // database has been opened and the file is still missing.
  EXPECT_EQ(fresh->text, R"({"dir_exists":true,"directory":")" + dir +
                             R"(","exists":false,"path":")" + db_file("new").string() +
                             R"(","size_bytes":0,"size_mb":0.0})");
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  // 10 MiB, a 1 MiB log and a 32 KiB index: the sum, and MiB with its fraction.
  const auto file = db_file("sized");
  std::filesystem::create_directories(file.parent_path());
  // 10,485,760 + 1,048,576 + 32,768 = 11,567,104 bytes, and divided by 1,048,576 that is 11.03125,
  // a fraction a double holds exactly, so equality can be checked.
  const std::pair<const char*, std::uintmax_t> sizes[] = {
      {"tovrel.db", 10u << 20}, {"tovrel.db-wal", 1u << 20}, {"tovrel.db-shm", 32u << 10}};
  for (const auto& [name, size] : sizes) {
    // resize_file works only on an existing file, so one byte is written to create it; the stream
    // is a temporary and is closed before the size changes.
    std::ofstream(file.parent_path() / name).put('x');
    std::filesystem::resize_file(file.parent_path() / name, size);
  }
  auto sized = ipc.call("get_database_path", {{"userId", "sized"}});
  ASSERT_TRUE(sized.has_value() && sized->ok);
  EXPECT_EQ(sized->value["exists"], true);
  EXPECT_EQ(sized->value["size_bytes"], 11567104u);
  EXPECT_EQ(sized->value["size_mb"], 11.03125);
  EXPECT_NE(sized->text.find(R"("size_bytes":11567104,"size_mb":11.03125})"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::interface::storage
