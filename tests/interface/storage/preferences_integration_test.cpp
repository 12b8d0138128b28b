// The preference rows on a real user database: text in, text out, compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "modules/tray/state.hpp"
#include "support/log_capture.hpp"
#include "support/storage_rows.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::storage {
namespace {

using nlohmann::json;

// `get` and `set` go through the commands and check that the call itself succeeded, while `rows`
// counts the table directly. A key stored twice or under a changed spelling therefore shows up
// even when reading it back looks right.
class PreferenceRowsTest : public test::UserDbTest {
 protected:
  json get(const std::string& key) {
    auto r = ipc.call("get_preference", {{"key", key}});
    EXPECT_TRUE(r.has_value() && r->ok) << (r ? r->text : "no reply");
    // Without a reply this returns null, the same as for a key that was never written; the
    // expectation above is what tells the two apart.
    return r ? r->value : json();
  }
  void set(const std::string& key, const std::string& value) {
    auto r = ipc.call("set_preference", {{"key", key}, {"value", value}});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok) << r->text;
    EXPECT_EQ(r->text, "null");
  }
  std::size_t rows() { return db->texts("SELECT key FROM preferences").size(); }

  test::IpcHarness ipc{test::storage_rows()};
};

TEST_F(PreferenceRowsTest, ValuesRoundTripAsTextAndAMissingKeyIsNull) {
  EXPECT_EQ(get("never_written"), json(nullptr));
  set("auto_folder_path", "");
  EXPECT_EQ(get("auto_folder_path"), json(""));  // the empty text, not null
  set("app_locale", "pt");
  set("app_locale", "en");
  EXPECT_EQ(get("app_locale"), json("en"));
  // Two rows for three writes: the second `app_locale` replaced the first, and asking for the
  // unknown key created nothing.
  EXPECT_EQ(rows(), 2u);
}

TEST_F(PreferenceRowsTest, KeysAreComparedByteForByte) {
  // The keys differ by case, a trailing space or an embedded NUL, or contain quotes and SQL. The
  // explicit length of 8 is needed because a plain C string would end at the NUL after "nul".
  const std::string keys[] = {
      "uploads_paused",
      "Uploads_paused",
      "UPLOADS_PAUSED",
      "uploads_paused ",
      "",
      "chave com espaço",
      "ключ",
      "📷",
      "it's \"quoted\"",
      std::string("nul\0byte", 8),
      "'; DROP TABLE preferences; --",
  };
  // All writes come before the first read so that keys treated as equal would overwrite each
  // other: if case were ignored, `uploads_paused` would read "v2" instead of "v0".
  for (std::size_t i = 0; i < std::size(keys); ++i) set(keys[i], "v" + std::to_string(i));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(get(keys[i]), json("v" + std::to_string(i)));
  }
  // Null here proves that the key with the NUL was not cut down to its first three characters.
  EXPECT_EQ(get("nul"), json(nullptr));
  EXPECT_EQ(rows(), std::size(keys));
}

TEST_F(PreferenceRowsTest, WritingAPreferenceChangesOnlyTheRow) {
  // The flag is shared by the whole process, so it is set to a known state first. Storing the text
  // "true" must leave this live flag alone.
  modules::tray::UPLOADS_PAUSED.store(false);
  set("uploads_paused", "true");
  EXPECT_FALSE(modules::tray::UPLOADS_PAUSED.load());

  auto not_text = ipc.call("set_preference", {{"key", "uploads_paused"}, {"value", false}});
  ASSERT_TRUE(not_text.has_value());
  EXPECT_FALSE(not_text->ok);
  EXPECT_EQ(not_text->value.get<std::string>().rfind(
                "invalid args `value` for command `set_preference`: ", 0),
            0u);
  // The JSON boolean was refused before anything was written, so the earlier text is still there.
  EXPECT_EQ(get("uploads_paused"), json("true"));

  // A null key is a value of the wrong type, not a missing one.
  auto null_key = ipc.call("get_preference", {{"key", nullptr}});
  ASSERT_TRUE(null_key.has_value());
  EXPECT_FALSE(null_key->ok);
  const std::string text = null_key->value.get<std::string>();
  EXPECT_EQ(text.rfind("invalid args `key` for command `get_preference`: ", 0), 0u) << text;
  EXPECT_EQ(text.find("missing required key"), std::string::npos) << text;
}

TEST_F(PreferenceRowsTest, ClearAllEmptiesTheTableAndLogsFirst) {
  test::LogCapture logs;
  auto empty = ipc.call("clear_all_preferences");
  ASSERT_TRUE(empty.has_value() && empty->ok);
  EXPECT_EQ(empty->text, "null");
  set("a", "1");
  set("b", "2");
  ASSERT_TRUE(ipc.call("clear_all_preferences")->ok);
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(get("a"), json(nullptr));
  const auto warned = logs->matching("[Interface] - limpando TODAS as preferências");
  // One warning per call, including the first call, which had nothing to delete.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, telemetry::Level::Warn);
}

TEST_F(PreferenceRowsTest, FailuresAreDatabaseErrors) {
  // With the table gone, each command fails on its own SQL with the same SQLite message, so only
  // the prefix tells which operation failed. The error is an object keyed by its kind, not a bare
  // string.
  ASSERT_TRUE(db->conn()->execute_batch("DROP TABLE preferences"));
  struct Case {
    const char* command;
    json args;
    const char* expected;
  };
  const Case cases[] = {
      {"get_preference",
       {{"key", "k"}},
       R"({"Database":"Erro ao buscar preferência 'k': no such table: preferences"})"},
      {"set_preference",
       {{"key", "k"}, {"value", "v"}},
       R"({"Database":"Erro ao salvar preferência 'k': no such table: preferences"})"},
      {"clear_all_preferences", json::object(),
       R"({"Database":"Erro ao limpar preferências: no such table: preferences"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = ipc.call(c.command, c.args);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->text, c.expected);
  }
}

}  // namespace
}  // namespace tovrel::interface::storage
