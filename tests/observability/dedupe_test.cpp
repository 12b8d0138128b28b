#include "observability/dedupe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::observability {
namespace {

TEST(NormalizeDynamic, ReplacesVariablePartsInOrder) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"upload_id=ab12-cd34 url=https://s3.example.com/b/k?X-Amz-Signature=abc parte 3 de 10",
       "upload_id=<id> url=<url> parte <n> de 10"},
      {"id 550E8400-E29B-41D4-A716-446655440000 x", "id UUID x"},
      {"hash 550e8400e29b41d4a716446655440000", "hash 550e8400e29b41d4a716446655440000"},
      {"demorou 2,5 segundos após 30s", "demorou <n> segundos após <n>s"},
      {"1 segundo", "<n> segundos"},
      {"arquivo de 12.5 MB e 10MB", "arquivo de <size> e <size>"},
      {"id 1234567890123 e 123456789", "id NUM e 123456789"},
      {"file_name=IMG 0001 final.jpg folder_id=Some(42)", "file_name=<file> folder_id=Some(<id>)"},
      {"file_name=a b.jpg | erro 7", "file_name=<file> | erro 7"},
      {"falhou file_name=foto.jpg", "falhou file_name=<file>"},
      {"file_name=x.jpg  retries=3", "file_name=<file>  retries=3"},
      // `$` is the end of the text only, not the place before a final newline.
      {"file_name=a.jpg\n", "file_name=a.jpg\n"},
      {"body {\"a\":{\"b\":{\"c\":1}}} fim", "body {\"a\":<json>} fim"},
      {"resposta {\"erro\":{\"codigo\":7},\"ok\":false}", "resposta <json>"},
      {"Pasta 'Fotos 2024' não encontrada", "Pasta '<folder>' não encontrada"},
      {"pasta 'Fotos' sem P maiúsculo", "pasta 'Fotos' sem P maiúsculo"},
      {"no grupo de pasta 'Casamento'", "no grupo de pasta '<folder>'"},
      {"GET /api/x?page=2&per_page=50 falhou", "GET /api/x?Q falhou"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><RequestId>AB12</RequestId>"
       "<HostId>xyz==</HostId></Error>",
       "<xml-decl><Error><RequestId><id></RequestId><HostId><id></HostId></Error>"},
      {"target_id=abc-123 status=500", "target_id=<id> status=500"},
      {"mytarget_id=abc", "mytarget_id=abc"},
      {"key=uploads/a/b.jpg parts=12 upload_part_7", "key=<key> parts=<n> upload_part_<n>"},
      {"request_id=Some(\"r-1\") x", "request_id=Some(<id>) x"},
      {"elapsed_secs=12.75 fim", "elapsed_secs=<n> fim"},
      // Word boundaries are Unicode-aware: a letter with an accent is a word character.
      {"Ré1234567890123", "Ré1234567890123"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_dynamic(c.input), c.expected) << c.input;
  }
}

TEST(NormalizeDynamic, InvalidUtf8IsRepairedNotRejected) {
  EXPECT_EQ(normalize_dynamic("id 1234567890123 \xff"), "id NUM \xEF\xBF\xBD");
}

TEST(NormalizeDynamic, PathologicalBracesFinish) {
  std::string text(20000, '{');
  text += "x";
  EXPECT_EQ(normalize_dynamic(text).size(), text.size());
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EventSource, FirstPresentEvenWhenEmpty) {
  ReportEvent e;
  EXPECT_EQ(event_source(e), "unknown");
  e.culprit = "c";
  EXPECT_EQ(event_source(e), "c");
  e.transaction = "";
  EXPECT_EQ(event_source(e), "");
  e.logger = "app::x";
  EXPECT_EQ(event_source(e), "app::x");
}

TEST(EventFullMessage, ExceptionThenExtraThenMessage) {
  ReportEvent e;
  EXPECT_EQ(event_full_message(e), std::nullopt);
  e.message = "msg";
  EXPECT_EQ(event_full_message(e), "msg");
  e.extra["message_full"] = 5;  // not a string: falls through to the message
  EXPECT_EQ(event_full_message(e), "msg");
  e.extra["message_full"] = "full";
  EXPECT_EQ(event_full_message(e), "full");
  e.exceptions.push_back({"T", std::nullopt});
  EXPECT_EQ(event_full_message(e), "full");
  e.exceptions.front().value = "";
  EXPECT_EQ(event_full_message(e), "");
}

TEST(ReportIdentity, FormulasAndDistinctKeys) {
  ReportEvent e;
  e.logger = "app::worker";
  e.exceptions.push_back({"Worker", "falhou após 3s id 1234567890123"});
  const auto a = report_identity(e);
  EXPECT_EQ(a.user, "anonymous");
  EXPECT_EQ(a.type, "Worker");
  EXPECT_EQ(a.signature, sha256("Worker|app::worker|falhou após <n>s id NUM"));
  EXPECT_EQ(a.key, sha256("anonymous|app::worker|" + a.signature));
  EXPECT_EQ(a.first_message, "falhou após 3s id 1234567890123");

  e.user = User{"u1", std::nullopt, std::nullopt};
  e.exceptions.front().value = "falhou após 9s id 9999999999999";
  const auto b = report_identity(e);
  EXPECT_EQ(b.signature, a.signature);
  EXPECT_NE(b.key, a.key);
  e.logger = "app::other";
  EXPECT_NE(report_identity(e).key, b.key);

  ReportEvent empty;
  const auto none = report_identity(empty);
  EXPECT_EQ(none.type, "LogEvent");
  EXPECT_EQ(none.source, "unknown");
  EXPECT_EQ(none.first_message, std::nullopt);
  EXPECT_EQ(none.signature, sha256("LogEvent|unknown|unknown"));
  empty.message = "";
  EXPECT_EQ(report_identity(empty).signature, sha256("LogEvent|unknown|"));
}

TEST(Claim, FallsBackToMemoryWithoutDatabase) {
  const std::string key = sha256("claim-fallback-test");
  EXPECT_TRUE(claim(key, "u", "s", "sig", std::nullopt));
  EXPECT_FALSE(claim(key, "u", "s", "sig", std::nullopt));
  EXPECT_FALSE(claim(key, "u", "s", "sig", std::nullopt));
}

}  // namespace
}  // namespace tovrel::observability
