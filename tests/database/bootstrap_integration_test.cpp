#include "database/bootstrap.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/management.hpp"
#include "database/schema.hpp"
#include "support/database/pool_slot.hpp"
#include "support/telemetry/layers.hpp"
#include "support/test_dirs.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {
namespace {

using Strings = std::vector<std::string>;

struct BootstrapTest : ::testing::Test {
  std::filesystem::path root = test::fresh_dir("bootstrap");
  test::ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").string()};
  test::ScopedEnv home{"HOME", (root / "home").string()};
  std::shared_ptr<telemetry::CaptureLayer> capture = std::make_shared<telemetry::CaptureLayer>();
  std::uint64_t layer = 0;
  BootstrapSteps steps = default_bootstrap_steps();
  Strings calls;  // the late steps, in the order they ran, with the ready flag seen then
  int resets = 0;

  void SetUp() override {
    (void)take_global_pool();
    DATABASE_READY.store(false);
    telemetry::set_filter([](telemetry::Level, std::string_view) { return true; });
    layer = telemetry::add_layer(capture);
    auto flag = [] { return std::string(DATABASE_READY.load() ? ":ready" : ":not-ready"); };
    steps.run_maintenance = [this, flag]() -> std::expected<void, std::string> {
      calls.push_back("maintenance" + flag());
      return {};
    };
    steps.report_user = [this, flag](const std::string& id, const std::optional<std::string>& name,
                                     const std::optional<std::string>& email) {
      calls.push_back("user " + id + "/" + name.value_or("-") + "/" + email.value_or("-") + flag());
    };
    steps.force_recover = [this, flag]() -> std::expected<std::uint64_t, std::string> {
      calls.push_back("recover" + flag());
      return 0;
    };
    auto real_reset = steps.reset_database;
    steps.reset_database = [this, real_reset](const std::string& id) {
      ++resets;
      return real_reset(id);
    };
  }
  void TearDown() override {
    telemetry::remove_layer(layer);
    telemetry::set_filter(nullptr);
    (void)take_global_pool();
    DATABASE_READY.store(false);
  }

  std::filesystem::path db_file(const std::string& user = "u1") {
    return root / "data" / "com.tovrel.desktop-uploader" / "users" / user / "tovrel.db";
  }

  // A database left by an earlier version: its recorded versions and one row to recognise it by.
  void write_old_database(const std::vector<std::string>& versions,
                          bool with_migrations_table = true) {
    std::filesystem::create_directories(db_file().parent_path());
    auto c = Connection::open(db_file());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"));
    ASSERT_TRUE(create_all_tables(*c));
    if (!with_migrations_table) {
      ASSERT_TRUE(c->execute_batch("DROP TABLE schema_migrations"));
    }
    for (const auto& v : versions) {
      ASSERT_TRUE(c->execute("INSERT INTO schema_migrations (version) VALUES (?1)", {v}));
    }
    ASSERT_TRUE(c->execute("INSERT INTO preferences (key, value) VALUES ('marker', 'old')"));
  }

  bool marker_survived() {
    auto c = Connection::open(db_file(), false);
    if (!c) return false;
    auto n = c->query_scalar<std::int64_t>("SELECT count(*) FROM preferences WHERE key = 'marker'");
    return n && *n == 1;
  }

  Strings versions() {
    auto c = Connection::open(db_file(), false);
    EXPECT_TRUE(c.has_value());
    auto v = c->query_map<std::string>("SELECT version FROM schema_migrations ORDER BY version", {},
                                       [](const Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(v.has_value());
    return v ? *v : Strings{};
  }

  std::string detected_version() {
    auto events = capture->matching("[Database] Banco anterior ao corteDb, resetando");
    if (events.empty()) events = capture->matching("[Database] Banco dentro do corteDb");
    if (events.empty()) return "";
    const auto* f = events.front().find("detected_version");
    return f ? telemetry::value_text(f->value) : "";
  }

  std::expected<std::string, std::string> run(const std::string& user = "u1") {
    return init_user_database_blocking(steps, user, std::string("Ana"), std::nullopt);
  }
};

TEST_F(BootstrapTest, FirstLoginCreatesEverythingAndEndsReady) {
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, db_file().string());
  EXPECT_TRUE(DATABASE_READY.load());
  EXPECT_EQ(versions(), Strings{"2.6.2"});
  EXPECT_EQ(detected_version(), "novo");
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(calls,
            (Strings{"maintenance:not-ready", "user u1/Ana/-:not-ready", "recover:not-ready"}));
  EXPECT_FALSE(
      capture
          ->matching("[Sentry] - contexto do usuário configurado (id: u1, name: Ana, email: N/A)")
          .empty());
  auto pool = get_pool();
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->path(), db_file());
}

TEST_F(BootstrapTest, VersionCutOffAppliesOnlyToDatabasesThatExisted) {
  struct Case {
    std::string name;
    std::vector<std::string> versions;
    bool migrations_table;
    bool kept;
    std::string detected;
  };
  const std::vector<Case> cases = {
      {"2.5.8 only", {"2.5.8"}, true, false, "2.5.8"},
      {"2.5.9 and 2.4.0", {"2.4.0", "2.5.9"}, true, true, "2.5.9"},
      {"newer with build part", {"2.6.1+7"}, true, true, "2.6.1+7"},
      {"letters only", {"abc"}, true, false, "sem versão"},
      {"no version row", {}, true, false, "sem versão"},
      {"no schema_migrations table", {}, false, false, "sem versão"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(db_file().parent_path());
    capture->clear();
    write_old_database(c.versions, c.migrations_table);
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(marker_survived(), c.kept);
    EXPECT_EQ(detected_version(), c.detected);
    auto v = versions();
    EXPECT_NE(std::find(v.begin(), v.end(), "2.6.2"), v.end());
    EXPECT_TRUE(DATABASE_READY.load());
    (void)take_global_pool();
  }
}

TEST_F(BootstrapTest, OnlyAWriteAheadLogCountsAsAnExistingDatabase) {
  std::filesystem::create_directories(db_file().parent_path());
  std::ofstream(db_file().string() + "-wal") << "";
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(detected_version(), "sem versão");
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(versions(), Strings{"2.6.2"});
}

TEST_F(BootstrapTest, DamagedFileIsResetAndCreatedAgain) {
  std::filesystem::create_directories(db_file().parent_path());
  std::ofstream(db_file()) << std::string(8192, 'x');
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(
      capture->matching("[Database] bootstrap falhou; resetando banco local e tentando novamente")
          .empty());
  EXPECT_EQ(versions(), Strings{"2.6.2"});
  EXPECT_TRUE(DATABASE_READY.load());
}

// A damaged database is kept beside the new one under a UTC stamp; the three newest copies stay
// (an older one goes with its write-ahead log), the log names the copy and it is told once.
TEST_F(BootstrapTest, ADamagedDatabaseIsMovedAsideAndTheNewestThreeCopiesStay) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      {"garbage", [](const auto& f) { std::ofstream(f) << std::string(8192, 'x'); }},
      {"header zeroed",
       [this](const auto& f) {
         write_old_database({"2.6.2"});
         std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
         out.write(std::string(100, '\0').data(), 100);
       }},
  };
  const auto dir = db_file().parent_path();
  const auto copies = [&] {
    Strings names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const auto name = e.path().filename().string();
      if (name.starts_with("tovrel.db.corrupt-") && !name.ends_with("-wal")) names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
  };
  std::filesystem::create_directories(dir);
  // Older copies left by earlier resets: the oldest two go.
  for (const char* stamp : {"20240101T000000Z", "20240102T000000Z", "20240103T000000Z"}) {
    std::ofstream(dir / (std::string("tovrel.db.corrupt-") + stamp)) << "velho";
  }
  std::ofstream(dir / "tovrel.db.corrupt-20240101T000000Z-wal") << "velho";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)take_global_pool();
    (void)take_moved_aside();
    std::filesystem::remove(db_file());
    c.damage(db_file());
    const std::string before = [&] {
      std::ifstream in(db_file(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(versions(), Strings{"2.6.2"});

    const auto aside = take_moved_aside();
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(aside->parent_path(), dir);
    EXPECT_TRUE(aside->filename().string().starts_with("tovrel.db.corrupt-2"));
    std::ifstream kept(*aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), before);
    EXPECT_FALSE(take_moved_aside().has_value()) << "told once";
    const auto named =
        capture->matching("[Database] banco danificado movido para o lado antes do reset");
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(telemetry::value_text(named.back().find("path")->value), aside->string());
    EXPECT_EQ(copies().size(), 3u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "tovrel.db.corrupt-20240101T000000Z"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tovrel.db.corrupt-20240101T000000Z-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tovrel.db.corrupt-20240102T000000Z"));
  EXPECT_TRUE(std::filesystem::exists(dir / "tovrel.db.corrupt-20240103T000000Z"));
}

TEST_F(BootstrapTest, TooOldUploadsConstraintIsWipedAndRecreated) {
  write_old_database({"2.6.0"});
  {
    auto c = Connection::open(db_file());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute_batch(
        "DROP TABLE uploads;"
        "CREATE TABLE uploads (id TEXT PRIMARY KEY, target_id TEXT NOT NULL, file_id INTEGER, file_name TEXT NOT "
        "NULL, file_path TEXT NOT NULL, file_size INTEGER NOT NULL, file_mime TEXT, file_extension TEXT, media_type "
        "TEXT, checksum TEXT, folder_id INTEGER, folder_name TEXT, monitoring_id INTEGER, subfolder TEXT, remote_id "
        "INTEGER, status TEXT NOT NULL CHECK (status IN ('pending', 'uploading', 'retrying', 'done', 'failed', "
        "'cancelled')), progress INTEGER NOT NULL DEFAULT 0, retries INTEGER NOT NULL DEFAULT 0, error TEXT, "
        "retryable_error INTEGER NOT NULL DEFAULT 1, discovered_at DATETIME, upload_started_at DATETIME, "
        "uploaded_at DATETIME, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME NOT "
        "NULL DEFAULT CURRENT_TIMESTAMP);"));
  }
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(marker_survived());
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(capture->matching("[Database] bootstrap falhou").empty());
  EXPECT_FALSE(capture->matching("✅ [AUTO-RECOVERY] Banco re-inicializado com sucesso").empty());
  EXPECT_EQ(versions(), Strings{"2.6.2"});
  EXPECT_TRUE(DATABASE_READY.load());
}

TEST_F(BootstrapTest, TransientFailuresKeepTheFile) {
  const Strings failures = {
      "database is locked",
      "Erro ao obter conexão: timed out waiting for connection",
      "Erro ao criar logs: database or disk is full",
      "Erro ao criar uploads: disk I/O error",
      "Erro na migration: Erro ao buscar definição da tabela: database is busy",
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure);
    std::filesystem::remove_all(db_file().parent_path());
    write_old_database({"2.6.2"});
    resets = 0;
    calls.clear();
    steps.init_all_tables = [&](const PoolHandle&, const std::string&,
                                const ResetFn&) -> std::expected<void, std::string> {
      return std::unexpected(failure);
    };
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Erro ao criar tabelas: " + failure);
    EXPECT_EQ(resets, 0);
    EXPECT_TRUE(marker_survived());
    EXPECT_FALSE(DATABASE_READY.load());
    EXPECT_TRUE(calls.empty());
    (void)take_global_pool();
  }
}

// A file that cannot be written (query_only answers as a read-only file does), or whose locks
// or access rules fail, is kept: only damage and a lasting schema failure wipe.
TEST_F(BootstrapTest, ReadOnlyAndProtocolFailuresKeepTheFile) {
  struct Case {
    std::string name;
    int code;  // 0: a real read-only connection
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"read-only", 0, "attempt to write a readonly database"},
      {"locking protocol", SQLITE_PROTOCOL, "locking protocol"},
      {"authorization", SQLITE_AUTH, "authorization denied"},
      {"permission", SQLITE_PERM, "access permission denied"},
  };
  const auto real_open = steps.open_database;
  const auto real_tables = steps.init_all_tables;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(db_file().parent_path());
    write_old_database({"2.6.2"});
    resets = 0;
    steps.open_database = real_open;
    steps.init_all_tables = real_tables;
    if (c.code == 0) {
      steps.open_database = [](const std::filesystem::path& p) {
        PoolSettings settings;
        settings.preferred_setup = std::string(PREFERRED_PRAGMA_BATCH) + "\nPRAGMA query_only=1;";
        return init_database(p, settings);
      };
    } else {
      steps.init_all_tables = [&c](const PoolHandle&, const std::string&,
                                   const ResetFn&) -> std::expected<void, std::string> {
        SqlFailureLog::note(SqlError{c.code, c.code, c.cause});
        return std::unexpected("Erro ao criar logs: " + c.cause);
      };
    }
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.cause), std::string::npos) << r.error();
    EXPECT_EQ(resets, 0);
    EXPECT_FALSE(capture->matching("[Database] bootstrap falhou; banco local mantido").empty());
    EXPECT_FALSE(DATABASE_READY.load());
    (void)take_global_pool();
    EXPECT_TRUE(marker_survived());
  }
}

TEST_F(BootstrapTest, LastingSchemaFailureIsResetAndCreatedAgain) {
  // An activity log from before it had levels: creating its index can never succeed.
  write_old_database({"2.6.0"});
  {
    auto c = Connection::open(db_file());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute_batch(
        "DROP TABLE logs; CREATE TABLE logs (id TEXT PRIMARY KEY, event_type TEXT NOT NULL, "
        "message TEXT NOT NULL, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);"));
  }
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(resets, 1);
  auto warned =
      capture->matching("[Database] bootstrap falhou; resetando banco local e tentando novamente");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(telemetry::value_text(warned[0].find("error")->value),
            "Erro ao criar tabelas: Erro ao criar logs: no such column: level");
  EXPECT_FALSE(marker_survived());
  EXPECT_EQ(versions(), Strings{"2.6.2"});
  EXPECT_TRUE(DATABASE_READY.load());
}

TEST_F(BootstrapTest, FailuresAfterTheResetAreCombined) {
  int opens = 0;
  auto real_open = steps.open_database;
  steps.open_database =
      [&](const std::filesystem::path& p) -> std::expected<PoolHandle, std::string> {
    if (++opens == 1) {
      const std::string damaged = "database disk image is malformed (quick_check): bad";
      SqlFailureLog::note(SqlError{SQLITE_CORRUPT, SQLITE_CORRUPT, damaged});
      return std::unexpected(damaged);
    }
    if (opens == 2) return std::unexpected("Erro de I/O na conexão: disk I/O error");
    return real_open(p);
  };
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error(),
      "Falha ao inicializar banco novo após reset. Erro original: database disk image is malformed "
      "(quick_check): bad. Erro após reset: Erro de I/O na conexão: disk I/O error");
  EXPECT_FALSE(DATABASE_READY.load());

  steps.reset_database = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected("Erro no sistema de arquivos: Erro ao deletar tovrel.db: x");
  };
  opens = 0;
  r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error(),
      "Erro ao resetar banco local após falha no bootstrap. Erro original: database disk image is "
      "malformed (quick_check): bad. Erro do reset: Erro no sistema de arquivos: Erro ao deletar tovrel.db: x");
}

TEST_F(BootstrapTest, FailingMaintenanceDoesNotStopTheBootstrap) {
  steps.run_maintenance = []() -> std::expected<void, std::string> {
    return std::unexpected("quebrou");
  };
  steps.force_recover = []() -> std::expected<std::uint64_t, std::string> {
    return std::unexpected("x");
  };
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(DATABASE_READY.load());
  auto warned = capture->matching("[Maintenance] Erro na manutenção de bootstrap");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(telemetry::value_text(warned[0].find("error")->value), "quebrou");
}

TEST_F(BootstrapTest, SignInAgainRunsEverythingAgain) {
  ASSERT_TRUE(run());
  auto first = get_pool();
  ASSERT_TRUE(first.has_value());
  auto applied = [&] {
    auto c = Connection::open(db_file(), false);
    auto at = c->query_scalar<std::string>(
        "SELECT applied_at FROM schema_migrations WHERE version = '2.6.2'");
    return at ? *at : std::string("?");
  };
  const auto applied_first = applied();
  calls.clear();
  capture->clear();
  ASSERT_TRUE(run());
  auto second = get_pool();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(applied(), applied_first);
  EXPECT_EQ(detected_version(), "2.6.2");
}

TEST_F(BootstrapTest, LegacyDatabaseIsOnlyReported) {
  const auto legacy = root / "home" / ".tovrel" / "users" / "u1" / "tovrel.db";
  std::filesystem::create_directories(legacy.parent_path());
  std::ofstream(legacy) << "old";
  ASSERT_TRUE(run());
  auto info =
      capture->matching("[Database] banco legado ignorado; bootstrap usa somente o path atual");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(telemetry::value_text(info[0].find("legacy")->value), legacy.string());
  EXPECT_TRUE(std::filesystem::exists(legacy));
}

TEST_F(BootstrapTest, RefusedUserIdCreatesNothing) {
  auto r = run("..");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(DATABASE_READY.load());
  EXPECT_FALSE(get_pool().has_value());
}

TEST_F(BootstrapTest, ConcurrentBootstrapsRunOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto real_open = steps.open_database;
  steps.open_database = [&](const std::filesystem::path& p) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto pool = real_open(p);
    --inside;
    return pool;
  };
  steps.run_maintenance = nullptr;
  steps.report_user = nullptr;
  steps.force_recover = nullptr;
  std::vector<std::expected<std::string, std::string>> results(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      results[i] = init_user_database_blocking(steps, "u1", std::nullopt, std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(DATABASE_READY.load());
}

}  // namespace
}  // namespace tovrel::database
