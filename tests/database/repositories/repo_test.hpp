#pragma once
// Repository tests: the published user database plus seeding and reading helpers.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/user_db.hpp"

namespace tovrel::test {

class RepoTest : public UserDbTest {
 protected:
  void exec(std::string_view sql, const database::Params& params = {}) {
    auto conn = db->conn();
    auto done = conn->execute(sql, params);
    ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
  }

  // First column of the first row; the type's default (and a test failure) when it fails.
  template <typename T>
  T scalar(std::string_view sql, const database::Params& params = {}) {
    auto conn = db->conn();
    auto v = conn->query_scalar<T>(sql, params);
    EXPECT_TRUE(v.has_value()) << v.error().text() << "\n" << sql;
    return v.value_or(T{});
  }
};

}  // namespace tovrel::test
