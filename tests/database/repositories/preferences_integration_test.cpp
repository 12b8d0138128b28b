/*
 * Covers the key-value preferences table: writing, overwriting, reading back, and the strict
 * reading of booleans. get_preference keeps "no such row" (success with an empty optional) apart
 * from a failed query, whereas read_bool_preference folds both into false.
 */
#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "database/repositories/preferences.hpp"
#include "support/database/pool_slot.hpp"
#include "support/user_db.hpp"

namespace tovrel::database::repositories {
namespace {

using Preferences = test::UserDbTest;

TEST_F(Preferences, ReadsBackWhatWasWritten) {
  EXPECT_EQ(get_preference("uploads_paused").value(), std::optional<std::string>());
  ASSERT_TRUE(set_preference("uploads_paused", "true"));
  ASSERT_TRUE(set_preference("uploads_paused", "false"));
  ASSERT_TRUE(set_preference("auto_folder_path", ""));
  // The second write replaced the first. The empty text below is a stored value, distinct from
  // having no row, and keys are case sensitive.
  EXPECT_EQ(get_preference("uploads_paused").value(), std::optional<std::string>("false"));
  EXPECT_EQ(get_preference("auto_folder_path").value(), std::optional<std::string>(""));
  EXPECT_EQ(get_preference("Uploads_Paused").value(), std::optional<std::string>());

  auto conn = db->conn();
  // Exactly one row means the overwrite did not add a second one.
  EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM preferences WHERE key = "
                                             "'uploads_paused' AND updated_at IS NOT NULL"),
            1);
}

TEST_F(Preferences, KeysAreBoundNotSpliced) {
  // Spliced into SQL, the quote would end the literal and the rest would run as a statement.
  // Bound, it is merely an odd key that reads back unchanged.
  const std::string key = "x'); DROP TABLE preferences; --";
  ASSERT_TRUE(set_preference(key, "v"));
  EXPECT_EQ(get_preference(key).value(), std::optional<std::string>("v"));
}

TEST_F(Preferences, OnlyTheExactTextTrueIsTrue) {
  struct Case {
    std::optional<const char*> stored;
    bool value;
  };
  const std::vector<Case> cases{
      {"true", true}, {"True", false},  {"1", false},
      {"", false},    {" true", false}, {std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh key for each case, so no earlier row can answer for the nullopt case, which writes
    // nothing.
    const std::string key = "flag_" + std::to_string(n++);
    if (c.stored) {
      ASSERT_TRUE(set_preference(key, *c.stored));
    }
    EXPECT_EQ(read_bool_preference(key), c.value) << (c.stored ? *c.stored : "(no row)");
  }
}

TEST_F(Preferences, FailuresNameTheKey) {
  {
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute_batch("DROP TABLE preferences;"));
  }
  auto read = get_preference("uploads_paused");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "Erro ao buscar preferência 'uploads_paused': no such table: preferences");
  auto write = set_preference("uploads_paused", "true");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(),
            "Erro ao salvar preferência 'uploads_paused': no such table: preferences");
  // The caller gets false and no error, even though the table is gone.
  EXPECT_FALSE(read_bool_preference("uploads_paused"));
}

TEST(PreferencesWithoutPool, FailWithThePoolText) {
  // Removes the shared pool for this test; the last line has to restore it for those that follow.
  auto taken = take_global_pool();
  EXPECT_EQ(get_preference("k").error(), "Database não inicializado. Faça login primeiro.");
  EXPECT_EQ(set_preference("k", "v").error(), "Database não inicializado. Faça login primeiro.");
  EXPECT_FALSE(read_bool_preference("k"));
  if (taken) set_global_pool(*taken);
}

}  // namespace
}  // namespace tovrel::database::repositories
