#pragma once
// The user database of repository tests: a fresh folder, a pool on a file there with the full
// schema, published process-wide with the ready flag set, and cleared again afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/schema.hpp"
#include "support/database/pool_slot.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::test {

class UserDb {
 public:
  // Opens `<fresh dir>/tovrel.db`, creates every table and publishes the pool.
  static std::expected<UserDb, std::string> open(std::string_view name = "user_db",
                                                 database::PoolSettings settings = {}) {
    UserDb db;
    db.dir_ = fresh_dir(name);
    db.file_ = db.dir_ / std::string(database::DB_FILE_NAME);
    auto pool = database::Pool::open(db.file_, std::move(settings));
    if (!pool) return std::unexpected(pool.error());
    {
      auto conn = (*pool)->get();
      if (!conn) return std::unexpected(conn.error());
      if (auto r = database::create_all_tables(conn->get()); !r) return std::unexpected(r.error());
    }
    db.pool_ = *pool;
    database::set_global_pool(db.pool_);
    database::DATABASE_READY.store(true);
    return db;
  }

  UserDb(UserDb&& other) noexcept
      : dir_(std::move(other.dir_)), file_(std::move(other.file_)), pool_(std::move(other.pool_)) {}
  UserDb& operator=(UserDb&&) = delete;
  UserDb(const UserDb&) = delete;
  UserDb& operator=(const UserDb&) = delete;

  // Unpublishes the pool, if it is still the published one.
  ~UserDb() {
    if (!pool_) return;
    database::DATABASE_READY.store(false);
    if (auto current = database::get_pool(); current && *current == pool_) {
      (void)database::take_global_pool();
    }
  }

  const database::PoolHandle& pool() const { return pool_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& file() const { return file_; }

  // Column 0 of every row of `sql` as text ("NULL" for null); the test fails on an error.
  std::vector<std::string> texts(std::string_view sql) const {
    auto rows = conn()->query_map<std::string>(
        sql, {}, [](const database::Row& r) -> std::expected<std::string, database::SqlError> {
          auto v = r.get<std::optional<std::string>>(0);
          if (!v) return std::unexpected(v.error());
          return v->value_or("NULL");
        });
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
    return rows ? *rows : std::vector<std::string>{};
  }

  // A checked-out connection; the test fails when none can be had.
  database::PooledConnection conn() const {
    auto c = pool_->get();
    if (!c) {
      ADD_FAILURE() << "no connection: " << c.error();
      std::abort();
    }
    return std::move(*c);
  }

 private:
  UserDb() = default;
  std::filesystem::path dir_;
  std::filesystem::path file_;
  database::PoolHandle pool_;
};

// Fixture: `db` is open and published for the duration of each test.
class UserDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = UserDb::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db.emplace(std::move(*opened));
  }
  void TearDown() override { db.reset(); }

  std::optional<UserDb> db;
};

}  // namespace tovrel::test
