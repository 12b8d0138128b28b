/*
 * Runs the reset of a user's database on real files in a fresh data folder: with a pool in use,
 * idle, replaced or absent, with another user's pool published, and with deletions that are
 * refused. A reset retires the pools on that file, waits a limited time for their connections, and
 * only then deletes the database and its side files. Each test checks both the answer and what is
 * left on disk. Pauses go through a replaceable sleep function, so their lengths are compared
 * without being spent.
 */
#include "database/management.hpp"

#include <cerrno>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/log_capture.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/test_dirs.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data folder of the test's own and the user's database path inside it.
struct UserDb {
  fs::path data = test::fresh_dir("data");
  // Must stay above db: members are set up in the order they are declared, and the path lookup has
  // to see this folder, not the real one.
  test::ScopedEnv xdg{"XDG_DATA_HOME", data.string()};
  std::string user = "user-1";
  fs::path db = *get_user_db_path(user);
  // SQLite keeps its write-ahead log and shared memory beside the database under these suffixes.
  fs::path wal = fs::path(db.string() + "-wal");
  fs::path shm = fs::path(db.string() + "-shm");

  // The published pool is shared by the whole process, so it is cleared on both sides of a test.
  UserDb() { set_global_pool(nullptr); }
  ~UserDb() { set_global_pool(nullptr); }
};

// The stream is a temporary, so the file is closed when the statement ends. One byte is enough
// where a reset only has to delete it.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

struct Recorder {
  // Shared with the sleep function, so the settings stay usable after a temporary Recorder is
  // gone.
  std::shared_ptr<std::vector<std::int64_t>> sleeps = std::make_shared<std::vector<std::int64_t>>();
  // retire_wait limits how long a reset waits for connections still in use. Tests that expect a
  // refusal pass 20ms to get it quickly.
  ResetSettings settings(std::chrono::milliseconds retire_wait = 1s) const {
    ResetSettings s;
    auto out = sleeps;
    s.sleep = [out](std::chrono::milliseconds d) { out->push_back(d.count()); };
    s.retire_wait = retire_wait;
    return s;
  }
};

// Short limits keep a checkout that cannot succeed from stalling the test.
PoolSettings quick_pool() {
  PoolSettings s;
  s.checkout_timeout = 200ms;
  s.verify_timeout = 200ms;
  return s;
}

TEST(ResetDatabase, RefusesToDeleteWhileAConnectionIsCheckedOut) {
  UserDb u;
  auto pool = init_database(u.db, quick_pool());
  ASSERT_TRUE(pool) << pool.error();
  DATABASE_READY = true;
  auto held = (*pool)->get();
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (7);"));
  // Drops the test's own pointer to the pool; the connection in held stays checked out and is what
  // blocks the reset.
  pool->reset();

  Recorder rec;
  auto refused = reset_database(u.user, rec.settings(20ms));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DatabaseManagementError::Kind::PoolClose);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "Erro ao fechar pool de conexões: banco ainda em uso"))
      << refused.error().to_string();
  EXPECT_TRUE(fs::exists(u.db));
  // The refusal comes before the 200 ms pause that precedes deletion.
  EXPECT_TRUE(rec.sleeps->empty());
  // A refused reset still takes the database out of service: the flag is down and no pool is
  // published, even though the file remains.
  EXPECT_FALSE(DATABASE_READY);
  EXPECT_FALSE(get_pool());
  // The holder's data is intact and still readable.
  EXPECT_EQ((*held)->query_scalar<std::int64_t>("SELECT n FROM t"), 7);

  { auto released = std::move(*held); }
  auto done = reset_database(u.user, rec.settings());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(fs::exists(u.db));
  EXPECT_FALSE(fs::exists(u.wal));
  EXPECT_FALSE(fs::exists(u.shm));
  // One pause of 200 ms and no retry delays, since each file went at the first try.
  EXPECT_EQ(*rec.sleeps, std::vector<std::int64_t>{200});
}

TEST(ResetDatabase, AnOlderPoolOnTheFileStillHeldIsRetiredToo) {
  UserDb u;
  auto older = init_database(u.db, quick_pool());
  ASSERT_TRUE(older) << older.error();
  auto held = (*older)->get();
  ASSERT_TRUE(held);
  auto current = init_database(u.db, quick_pool());  // a second sign-in replaced it
  ASSERT_TRUE(current) << current.error();

  // The blocking connection belongs to the replaced pool, so looking at the published one alone
  // would miss it and delete a file in use.
  auto refused = reset_database(u.user, Recorder{}.settings(20ms));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DatabaseManagementError::Kind::PoolClose);
  EXPECT_TRUE(fs::exists(u.db));
  // The current pool is retired too, although nobody held a connection from it, and it now answers
  // as if never initialized.
  EXPECT_TRUE((*current)->status().retired);
  EXPECT_EQ((*current)->get().error(), NOT_INITIALIZED_TEXT);

  { auto released = std::move(*held); }
  // With the connection returned, a second reset succeeds although both pools were already retired
  // or replaced.
  ASSERT_TRUE(reset_database(u.user, Recorder{}.settings()));
  EXPECT_TRUE((*older)->status().retired);
  EXPECT_FALSE(fs::exists(u.db));
}

// Resetting another user's file leaves the signed-in user's database published and ready.
TEST(ResetDatabase, AnotherUsersPublishedPoolStaysPublishedAndReady) {
  UserDb a;
  auto pool_a = init_database(a.db, quick_pool());
  ASSERT_TRUE(pool_a) << pool_a.error();
  DATABASE_READY = true;
  auto held = (*pool_a)->get();
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (3);"));
  const std::string user_b = "user-2";
  // Resolved under the same data folder as user A, so only the user id tells the two files apart.
  const fs::path db_b = *get_user_db_path(user_b);
  touch(db_b);

  Recorder rec;
  auto done = reset_database(user_b, rec.settings(5s));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*rec.sleeps, std::vector<std::int64_t>{200});  // no wait for A's connection
  EXPECT_FALSE(fs::exists(db_b));
  auto published = get_pool();
  ASSERT_TRUE(published);
  // Compares pointers: it must be the very same pool, not a new one on the same file.
  EXPECT_EQ(*published, *pool_a);
  EXPECT_TRUE(DATABASE_READY);
  // UserDb clears the pool but not this flag, so the test lowers it itself.
  DATABASE_READY = false;
  // A's holders keep working on A's file.
  EXPECT_FALSE((*pool_a)->status().retired);
  EXPECT_EQ((*held)->query_scalar<std::int64_t>("SELECT n FROM t"), 3);
  // A second checkout while the first is still held shows that the pool goes on handing out
  // connections.
  auto another = (*pool_a)->get();
  ASSERT_TRUE(another) << another.error();
  EXPECT_TRUE(fs::exists(a.db));
}

TEST(ResetDatabase, CheckpointsAndRetiresAnIdlePool) {
  UserDb u;
  auto pool = init_database(u.db, quick_pool());
  ASSERT_TRUE(pool);
  {
    // The block returns the connection, which leaves the pool idle for the reset.
    auto c = (*pool)->get();
    ASSERT_TRUE(c && (*c)->execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);"));
  }
  // Makes sure there is a log on disk, otherwise its absence after the reset would prove nothing.
  ASSERT_TRUE(fs::exists(u.wal));
  test::LayerCapture cap;
  Recorder rec;
  // The test still holds a pointer to the pool here. That does not block a reset; only a
  // checked-out connection does.
  ASSERT_TRUE(reset_database(u.user, rec.settings()));
  EXPECT_TRUE(cap.has("   ✅ Checkpoint concluído"));
  EXPECT_TRUE(cap.has("   ✅ Pool fechado"));
  EXPECT_TRUE((*pool)->status().retired);
  EXPECT_FALSE((*pool)->get());
  EXPECT_FALSE(fs::exists(u.db) || fs::exists(u.wal) || fs::exists(u.shm));
  EXPECT_TRUE(cap.has("   ✅ Banco resetado completamente (arquivos deletados)"));
  EXPECT_TRUE(cap.has("   ℹ️  Próxima inicialização do banco criará um SQLite vazio."));
}

TEST(ResetDatabase, WithoutAPoolDeletesWhatIsThere) {
  UserDb u;
  touch(u.db);
  test::LayerCapture cap;
  Recorder rec;
  ASSERT_TRUE(reset_database(u.user, rec.settings()));
  EXPECT_TRUE(cap.has("🔄 [reset_database] Resetando banco para user_id: user-1"));
  EXPECT_TRUE(cap.has("   Caminho do banco: " + u.db.string()));
  EXPECT_FALSE(cap.has("   ✅ Checkpoint concluído"));
  EXPECT_TRUE(cap.has("   ✅ Deletado: tovrel.db (tentativa 1)"));
  // Missing -wal and -shm files are neither counted nor treated as errors.
  EXPECT_TRUE(cap.has("   ✅ 1 arquivo(s) deletado(s)"));
  EXPECT_FALSE(fs::exists(u.db));

  // Cleared so that the next check sees only the second reset, which has nothing to delete and
  // still succeeds.
  cap.layer->clear();
  ASSERT_TRUE(reset_database(u.user, rec.settings()));
  EXPECT_TRUE(cap.has("   ℹ️ Nenhum arquivo de banco encontrado para deletar"));
}

TEST(ResetDatabase, DeletionRetriesPermissionRefusals) {
  struct Case {
    const char* name;
    int refusals;  // EPERM answers for the "-wal" file before it goes
    bool wal_is_directory;
    std::string error;  // empty: success
    std::vector<std::int64_t> sleeps;
  };
  // The first 200 is the fixed pause. After refusal n the wait is 500 * n, so three refusals give
  // 500, 1000 and 1500 and the fourth try works. A lasting refusal ends in the error after the
  // 3000 wait. A directory is not a passing condition and fails without any retry.
  const std::vector<Case> cases = {
      {"three_refusals", 3, false, "", {200, 500, 1000, 1500}},
      {"always_refused",
       99,
       false,
       "Erro no sistema de arquivos: Erro ao deletar tovrel.db-wal: Operation not permitted (os error 1)",
       {200, 500, 1000, 1500, 2000, 2500, 3000}},
      {"directory",
       0,
       true,
       "Erro no sistema de arquivos: Erro ao deletar tovrel.db-wal: Is a directory (os error 21)",
       {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserDb u;
    touch(u.db);
    touch(u.shm);
    if (c.wal_is_directory) {
      fs::create_directory(u.wal);
    } else {
      touch(u.wal);
    }
    Recorder rec;
    auto settings = rec.settings();
    platform::ErroringFileSystem files;
    // Only the -wal path is refused. The directory case asks for no refusals, so its error comes
    // from the real deletion.
    files.fail(platform::FsCall::unlink, EPERM, u.wal.string(), 0, c.refusals);
    settings.fs = &files;
    test::LayerCapture cap;
    auto result = reset_database(u.user, settings);
    EXPECT_EQ(*rec.sleeps, c.sleeps);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_TRUE(cap.has("   ✅ Deletado: tovrel.db-wal (tentativa 4)"));
      EXPECT_TRUE(cap.has("   ✅ 3 arquivo(s) deletado(s)"));
      EXPECT_FALSE(fs::exists(u.db) || fs::exists(u.shm));
      auto warns = cap.layer->matching("[Database] - delete bloqueado por handle externo");
      ASSERT_EQ(warns.size(), 3u);
      // The third warning announces the wait after attempt 3, 500 * 3.
      EXPECT_EQ(telemetry::value_text(warns[2].find("delay_ms")->value), "1500");
      EXPECT_EQ(telemetry::value_text(warns[2].find("attempt")->value), "3");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
      // The first failure stops the reset: the other files stay.
      EXPECT_TRUE(fs::exists(u.shm));
      // Both other files survive, so -wal is tried before them and a failed reset does not take
      // the main database.
      EXPECT_TRUE(fs::exists(u.db));
    }
  }
}

TEST(ResetDatabase, RefusesAUserIdThatIsNotOneFolderName) {
  const auto data = test::fresh_dir("data");
  test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  // None of these is a plain folder name: they are empty, point at the current or parent folder,
  // or contain a separator.
  for (const std::string id : {"", ".", "..", "a/b", "../escape"}) {
    auto result = reset_database(id, Recorder{}.settings());
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().kind, DatabaseManagementError::Kind::InvalidPath);
    EXPECT_TRUE(result.error().to_string().starts_with("Caminho do banco de dados inválido: "));
  }
  // The id is refused before any folder is created for it.
  EXPECT_FALSE(fs::exists(data / "com.tovrel.desktop-uploader" / "users"));
  EXPECT_FALSE(fs::exists(data / "escape"));
}

TEST(DatabaseManagementError, TextFormsCarryTheirPrefix) {
  using K = DatabaseManagementError::Kind;
  const std::vector<std::pair<K, std::string>> cases = {
      {K::FileSystem, "Erro no sistema de arquivos: x"},
      {K::PoolClose, "Erro ao fechar pool de conexões: x"},
      {K::Init, "Erro ao inicializar banco de dados: x"},
      {K::CreateTables, "Erro ao criar tabelas: x"},
      {K::InvalidPath, "Caminho do banco de dados inválido: x"},
  };
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  for (const auto& [kind, text] : cases)
    EXPECT_EQ((DatabaseManagementError{kind, "x"}.to_string()), text);
}

}  // namespace
}  // namespace tovrel::database
