/*
 * Checks which events db_log_entry turns into a database entry and what such an entry holds. The
 * event helper builds each input with a fixed time, and the optional result is inspected directly,
 * where an empty one means that the event is not stored. The first test covers the choice by
 * level, target and message. The second covers the columns of an entry and the JSON metadata into
 * which the remaining fields are sorted.
 */
#include "telemetry_stack/db_layer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tovrel::telemetry_stack {
namespace {

using telemetry::DebugValue;
using telemetry::error_field;
using telemetry::Event;
using telemetry::Field;
using telemetry::Level;
using telemetry::level_name;
using namespace std::chrono;

Event event(Level level, std::string target, std::string message, std::vector<Field> fields = {}) {
  Event e;
  e.level = level;
  e.target = std::move(target);
  e.message = std::move(message);
  e.fields = std::move(fields);
  // sys_days counts from midnight UTC, so the sum is 10:00:00.250 UTC and the tests can compare
  // the timestamp as literal text.
  e.time = sys_days{2025y / 3 / 1} + 10h + milliseconds(250);
  return e;
}

TEST(DbLogLayer, SkipRulesAreExactAndSecurityScopeIsWarnOnly) {
  struct Case {
    Level level;
    std::string target;
    std::string message;
    bool stored;
  };
  // Near misses fix the exact rules. "xhttp::uploadx" is skipped because the target only has to
  // contain the upload part, while "[http]" or a leading space keeps the entry, so the message
  // prefix is case-sensitive and tested at the first character. The security scope rows come in
  // pairs, where Warn is dropped and Error is stored, and "[SecurityScope" without its closing
  // bracket does not count as the prefix.
  const std::vector<Case> cases = {
      {Level::Info, "app::x", "qualquer", false},
      {Level::Debug, "app::x", "qualquer", false},
      {Level::Warn, "app::x", "qualquer", true},
      {Level::Error, "app::http::upload::multipart", "falhou", false},
      {Level::Warn, "xhttp::uploadx", "falhou", false},
      {Level::Warn, "app::worker", "[Worker] Upload falhou: timeout", false},
      {Level::Error, "app::http", "[HTTP] - upload falhou", false},
      {Level::Error, "app::http", "[HTTP] - upload direto falhou com 500", false},
      {Level::Error, "app::http", "[http] - upload falhou", true},
      {Level::Error, "app::http", " [HTTP] - upload falhou", true},
      {Level::Warn, "app::shared::security_scope", "acesso negado", false},
      {Level::Error, "app::shared::security_scope", "acesso negado", true},
      {Level::Warn, "app::x", "[SecurityScope]x", false},
      {Level::Error, "app::x", "[SecurityScope]x", true},
      {Level::Warn, "app::x", "[SecurityScope", true},
      {Level::Warn, "app::x", "\"[Worker] Upload falhou\"", false},  // quotes go before the test
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_log_entry(event(c.level, c.target, c.message)).has_value(), c.stored)
        << level_name(c.level) << " " << c.target << " " << c.message;
  }
}

TEST(DbLogLayer, EntryCarriesTypedContext) {
  // worker_id is 2^32 + 7, which does not fit in 32 bits: only the low 32 bits are kept, so 7 is
  // expected below. The "category" and "target" fields try to replace values derived from the
  // event itself.
  auto entry = db_log_entry(event(Level::Warn, "upload.worker", "[Worker] arquivo \"a.jpg\" falhou",
                                  {{"worker_id", std::uint64_t{(1ull << 32) + 7}},
                                   {"retries", 2u},
                                   {"duration_ms", 1500u},
                                   {"file_id", -5},
                                   {"file_size", 1024},
                                   {"target_id", "album:9"},
                                   {"status", "failed"},
                                   {"file_name", DebugValue{"\"abc\""}},
                                   {"ok", true},
                                   {"ratio", 0.5},
                                   {"whole", 2.0},
                                   {"worker_id_text", "x"},
                                   {"category", "forjada"},
                                   {"target", "forjado"},
                                   {"monitoring_id", 3u},
                                   error_field("error", "Erro de \"rede\""),
                                   {"message", "ignorado no extra"}}));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->level, 2);
  EXPECT_EQ(entry->timestamp, "2025-03-01T10:00:00.250+00:00");
  // A later "message" field replaces the event's message, as any field of the same name would.
  EXPECT_EQ(entry->message, "ignorado no extra");
  // The "error" field given above does not fill the error column; it ends up in the metadata, as
  // checked further down.
  EXPECT_FALSE(entry->correlation_id || entry->user_id || entry->error || entry->context);
  const auto& m = *entry->metadata;
  EXPECT_EQ(m["target"], "upload.worker");
  // The category is the target up to its first dot, and the field with the forged value does not
  // replace it.
  EXPECT_EQ(m["category"], "upload");
  EXPECT_EQ(m["worker_id"], 7);
  EXPECT_TRUE(m["worker_id"].is_number_unsigned());
  EXPECT_EQ(m["retries"], 2);
  EXPECT_EQ(m["duration_ms"], 1500);
  EXPECT_EQ(m["file_id"], -5);
  EXPECT_EQ(m["file_size"], 1024);
  EXPECT_EQ(m["target_id"], "album:9");
  EXPECT_EQ(m["status"], "failed");
  EXPECT_EQ(m["file_name"], "abc");
  EXPECT_EQ(m["ok"], true);
  // Floating-point values are stored as text, and a whole number keeps its decimal part, so 2.0
  // becomes "2.0" and not "2".
  EXPECT_EQ(m["ratio"], "0.5");
  EXPECT_EQ(m["whole"], "2.0");
  EXPECT_EQ(m["error"], "Erro de rede");
  EXPECT_EQ(m["monitoring_id"], 3u);  // unsigned: no slot, kept in extra as it came
  EXPECT_FALSE(m.contains("message"));
  const std::string text = m.dump();
  EXPECT_LT(text.find("\"category\""), text.find("\"duration_ms\""));  // keys sorted

  // A target without a dot is its own category.
  auto plain = db_log_entry(event(Level::Error, "monitoring", "[Monitor] \"x\""));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->level, 3);
  EXPECT_EQ(plain->message, "[Monitor] x");
  EXPECT_EQ((*plain->metadata)["category"], "monitoring");
  EXPECT_EQ(plain->timestamp, "2025-03-01T10:00:00.250+00:00");

  // An empty message is replaced by a placeholder text, and "a.b.c" is cut at the first dot, not
  // the last.
  auto nameless = db_log_entry(event(Level::Warn, "a.b.c", "", {{"file_id", 1}}));
  ASSERT_TRUE(nameless.has_value());
  EXPECT_EQ(nameless->message, "Sem mensagem");
  EXPECT_EQ((*nameless->metadata)["category"], "a");
}

}  // namespace
}  // namespace tovrel::telemetry_stack
