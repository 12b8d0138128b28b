/*
 * Checks how the photo, video and stats records are read from JSON and which keys, in which order,
 * the cached records are written with; no database is involved. Each reader test sends a table of
 * texts through one shared loop, which expects either acceptance or a refusal starting with a
 * given text. It then parses one good text and looks at the resulting fields. The refusal texts
 * matter as much as the outcome, since they show which problem is reported when a text has
 * several.
 */
#include "database/repositories/target_midias.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/repositories/sync/stats_sync.hpp"

namespace tovrel::database::repositories {
namespace {

struct ReaderCase {
  std::string text;
  std::string error;  // empty: accepted; else the start of the refusal
};

// Parse is any callable whose result tests as true on success and otherwise has a text in error(),
// so one loop serves the different record types. Only as many characters as the case gives are
// compared, which lets a case leave out the rest of a long message. A text that parses when it
// should be refused ends the loop, as there is no error to read then.
template <typename Parse>
void check_cases(const std::vector<ReaderCase>& cases, Parse parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().substr(0, c.error.size()), c.error) << parsed.error();
    }
  }
}

// The required fields without their braces, so that a case can add keys behind them, even a second
// copy of one that is already here.
constexpr std::string_view kPhoto =
    R"("id":1,"nome":"a.jpg","mini_url":"m","med_url":"d","preco_cents":100,"capa_album":true,)"
    R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z")";

// extra has to bring its own leading comma, since it is placed between the last field and the
// closing brace.
std::string photo(std::string_view extra = "") {
  return "{" + std::string(kPhoto) + std::string(extra) + "}";
}

TEST(PhotoSyncTest, ReadsAndRefuses) {
  // Optional fields may be null or left out and unknown keys are passed over, but a repeated key
  // is refused even when it is optional. id_pasta is a signed 64-bit integer: 9223372036854775807
  // is the largest value accepted and one more is refused, as is 1.5. The number 1 does not pass
  // for true.
  check_cases(
      {
          {photo(), ""},
          {photo(R"(,"arquivo_url":null,"id_pasta":null,"unknown":[1])"), ""},
          {photo(R"(,"id_pasta":9223372036854775807)"), ""},
          {photo(R"(,"nome":"b.jpg")"), "duplicate field `nome`"},
          {photo(R"(,"id_pasta":1,"id_pasta":2)"), "duplicate field `id_pasta`"},
          {R"({"id":1,"nome":"a"})", "missing field `mini_url`"},
          // A wrong value is reported before a missing key.
          {R"({"nome":"a","id_pasta":"3"})", "invalid type: string \"3\", expected i64"},
          {photo(R"(,"id_pasta":"3")"),
           "invalid type: string \"3\", expected i64 for field `id_pasta`"},
          {photo(R"(,"id_pasta":1.5)"), "invalid type: floating point `1.5`"},
          {photo(R"(,"id_pasta":9223372036854775808)"),
           "invalid value: integer `9223372036854775808`"},
          {R"({"id":1,"nome":"a","mini_url":"m","med_url":"d","preco_cents":1,"capa_album":1,)"
           R"("created_at":"c","updated_at":"u"})",
           "invalid type: integer `1`, expected a boolean for field `capa_album`"},
          {R"([1,2])", "invalid type: sequence, expected struct PhotoSync"},
          {R"("photo")", "invalid type: string \"photo\", expected struct PhotoSync"},
      },
      [](const std::string& t) { return PhotoSync::parse(t); });

  const auto p = PhotoSync::parse(photo(R"(,"arquivo_url":"f","id_pasta":12)"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, 1);
  EXPECT_EQ(p->nome, "a.jpg");
  EXPECT_EQ(p->arquivo_url, "f");
  EXPECT_EQ(p->id_pasta, 12);
  EXPECT_EQ(p->preco_cents, 100);
  EXPECT_TRUE(p->capa_album);
  EXPECT_EQ(p->updated_at, "2024-01-02T00:00:00Z");
}

TEST(VideoSyncTest, ReadsAndRefuses) {
  // tamanho is left out so that one case can show it is required; the accepted texts add it.
  const std::string base =
      R"("id":2,"nome":"v.mp4","arquivo_url":"f","preco_cents":0,"processing":false,)"
      R"("created_at":"c","updated_at":"u")";
  // A size of -1.0 is refused for being written as a floating point number, although its value is
  // whole.
  check_cases(
      {
          {"{" + base + R"(,"tamanho":10})", ""},
          {"{" + base + R"(,"tamanho":10,"duracao":null,"thumbnail_url":null})", ""},
          {"{" + base + "}", "missing field `tamanho`"},
          {"{" + base + R"(,"tamanho":10,"processing":true})", "duplicate field `processing`"},
          {"{" + base + R"(,"tamanho":-1.0})", "invalid type: floating point"},
          {"null", "invalid type: null, expected struct VideoSync"},
      },
      [](const std::string& t) { return VideoSync::parse(t); });
  const auto v = VideoSync::parse("{" + base + R"(,"tamanho":10})");
  ASSERT_TRUE(v);
  // An optional key that was left out reads as absent, not as 0.
  EXPECT_EQ(v->duracao, std::nullopt);
  EXPECT_EQ(v->tamanho, 10);
}

TEST(StatsSyncTest, ReadsAndRefuses) {
  // Lacks has_comissao, for the same reason as tamanho in the video test, and the two folder
  // totals, which are optional.
  const std::string base =
      R"("total_fotos":1,"total_videos":2,"total_vendas":3,"numero_fotos_vendidas":4,)"
      R"("numero_videos_vendidos":5,"total_visitas":6,"venda_total_cents":7,)"
      R"("venda_total_geral_cents":8,"ticket_medio_cents":9)";
  check_cases(
      {
          {"{" + base + R"(,"has_comissao":true})", ""},
          {"{" + base +
               R"(,"has_comissao":false,"total_pastas_fotos":null,"total_pastas_videos":3})",
           ""},
          {"{" + base + "}", "missing field `has_comissao`"},
          {"{" + base + R"(,"has_comissao":true,"total_fotos":1})",
           "duplicate field `total_fotos`"},
          {"{" + base + R"(,"has_comissao":"yes"})",
           "invalid type: string \"yes\", expected a boolean"},
          {"[]", "invalid type: sequence, expected struct StatsSync"},
      },
      [](const std::string& t) { return sync::StatsSync::parse(t); });
  const auto s =
      sync::StatsSync::parse("{" + base + R"(,"has_comissao":true,"total_pastas_videos":3})");
  ASSERT_TRUE(s);
  // The one total that was left out stays absent while its neighbour is read, so the two do not
  // depend on each other.
  EXPECT_EQ(s->total_pastas_fotos, std::nullopt);
  EXPECT_EQ(s->total_pastas_videos, 3);
  EXPECT_EQ(s->ticket_medio_cents, 9);
  EXPECT_TRUE(s->has_comissao);
}

TEST(CachedRecordsTest, JsonKeysInOrder) {
  // These records are filled by position, so moving or adding a field in the struct shifts the
  // values here. Whole strings are compared to fix the key order and to show that an absent
  // optional is written as null and not dropped.
  CachedPhotoItem p{0, "a", "", "", std::nullopt, 0, false, 0, "c", "u"};
  EXPECT_EQ(p.to_json().dump(),
            R"({"id":0,"nome":"a","mini_url":"","med_url":"","arquivo_url":null,"preco_cents":0,)"
            R"("capa_album":false,"id_pasta":0,"created_at":"c","updated_at":"u"})");
  // The numbers differ so that swapped fields would show: price 5, duration 12, size 99, folder 7.
  CachedVideoItem v{3, "v", "f", std::nullopt, 5, 12, 99, 7, true, "c", "u"};
  EXPECT_EQ(
      v.to_json().dump(),
      R"({"id":3,"nome":"v","arquivo_url":"f","thumbnail_url":null,"preco_cents":5,)"
      R"("duracao":12,"tamanho":99,"id_pasta":7,"processing":true,"created_at":"c","updated_at":"u"})");
  TargetMidia m{"t", "n", std::nullopt, 0, std::nullopt, "s"};
  EXPECT_EQ(
      m.to_json().dump(),
      R"({"target_id":"t","file_name":"n","file_size":null,"folder_id":0,"media_type":null,"synced_at":"s"})");
}

}  // namespace
}  // namespace tovrel::database::repositories
