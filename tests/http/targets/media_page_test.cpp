/*
 * Checks how a query for one page of photos or videos becomes a request path, and how the JSON
 * reply is read back. The path table compares whole strings or whole error texts. The reply tests
 * feed bodies to read_media_page, which keeps raw items and a total; photo_records and media_items
 * then turn those raw items into typed records and drop what they cannot read.
 */
#include "http/targets/media_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::http::targets {
namespace {

TEST(MediaPagePathTest, Table) {
  struct Case {
    MediaPageQuery query;
    std::expected<std::string, std::string> path;
  };
  // Only the exact word "evento" selects the events/ path; "event", "Evento" and "" fall to
  // albuns/. The optional fourth value adds a last segment whenever it is present, so 0 and -4 are
  // kept and only nullopt leaves it out.
  const std::vector<Case> cases = {
      {{"123", "evento", MediaKind::Photo, 55, 2, 50},
       "events/123/fotos/listar/55?page=2&perPage=50"},
      {{"7", "album", MediaKind::Photo, std::nullopt, 1, 50},
       "albuns/7/fotos/listar?page=1&perPage=50"},
      {{"7", "event", MediaKind::Video, std::nullopt, 1, 50},
       "albuns/7/videos/listar?page=1&perPage=50"},
      {{"7", "Evento", MediaKind::Photo, std::nullopt, 1, 50},
       "albuns/7/fotos/listar?page=1&perPage=50"},
      {{"7", "", MediaKind::Photo, std::nullopt, 1, 50}, "albuns/7/fotos/listar?page=1&perPage=50"},
      {{"7", "album", MediaKind::Photo, 0, 1, 50}, "albuns/7/fotos/listar/0?page=1&perPage=50"},
      {{"7", "album", MediaKind::Video, -4, -1, 0}, "albuns/7/videos/listar/-4?page=-1&perPage=0"},
      {{"a/b?c", "album", MediaKind::Photo, std::nullopt, 1, 5},
       "albuns/a%2Fb%3Fc/fotos/listar?page=1&perPage=5"},
      {{"..", "album", MediaKind::Photo, std::nullopt, 1, 5},
       std::unexpected("Identificador inválido para URL: '..'")},
      {{"", "album", MediaKind::Photo, std::nullopt, 1, 5},
       std::unexpected("Identificador inválido para URL: ''")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_page_path(c.query), c.path) << c.query.target_id << " " << c.query.target_type;
  }
}

TEST(ReadMediaPageTest, EnvelopeRules) {
  constexpr std::string_view kNoData = "Estrutura de resposta inválida: falta 'data'";
  constexpr std::string_view kNoItems = "Estrutura de resposta inválida: falta 'data' array";
  struct Case {
    const char* body;
    std::expected<std::pair<std::size_t, std::int32_t>, std::string_view> expected;
  };
  // Only a boolean true in "success" moves the reader one level down, to data.data. With the key
  // missing, false, "true" or 1, the array is expected directly under "data". A "meta" that cannot
  // be read gives a total of 0 and does not fail the page.
  const std::vector<Case> cases = {
      {R"({"success": true, "data": {"data": [{"id": 1}], "meta": {"total": 9}}})",
       std::pair{1u, 9}},
      {R"({"data": [], "meta": {"total": 0}})", std::pair{0u, 0}},
      {R"({"data": [1, {"id": 2}]})", std::pair{2u, 0}},
      {R"({"data": [], "meta": {"total": "3"}})", std::pair{0u, 0}},
      {R"({"data": [], "meta": null})", std::pair{0u, 0}},
      {R"({"success": "true", "data": [{"id": 1}]})", std::pair{1u, 0}},
      {R"({"success": 1, "data": [{"id": 1}]})", std::pair{1u, 0}},
      {R"({"success": false, "data": [], "message": "x"})", std::pair{0u, 0}},
      {R"({"data": [1], "data": [1, 2, 3]})", std::pair{3u, 0}},  // the last repeat holds
      {R"({"success": true, "data": [{"id": 1}]})", std::unexpected(kNoItems)},
      {R"({"success": false, "message": "x"})", std::unexpected(kNoItems)},
      {R"({"success": true})", std::unexpected(kNoData)},
      {R"({"success": true, "data": null})", std::unexpected(kNoItems)},
      {R"({"data": null})", std::unexpected(kNoItems)},
      {R"([1, 2])", std::unexpected(kNoItems)},
  };
  for (const auto& c : cases) {
    auto page = read_media_page(c.body);
    // Must be an ASSERT: the branches below read the value or the error of both sides, which is
    // only valid when they agree.
    ASSERT_EQ(page.has_value(), c.expected.has_value()) << c.body;
    if (page) {
      EXPECT_EQ(page->items.size(), c.expected->first) << c.body;
      EXPECT_EQ(page->meta.total, c.expected->second) << c.body;
    } else {
      EXPECT_EQ(page.error(), c.expected.error()) << c.body;
    }
  }
  // Only the prefix is compared, since the rest of the text comes from the JSON parser.
  for (const char* cut : {R"({"data": [{"id": 1})", "", "<html>"}) {
    auto page = read_media_page(cut);
    ASSERT_FALSE(page.has_value()) << cut;
    EXPECT_TRUE(page.error().starts_with("Parse JSON: ")) << page.error();
  }
}

TEST(ReadMediaPageTest, UnreadableItemsAreLeftOutInOrder) {
  auto page = read_media_page(
      R"({"data": [3, {"id": 1, "nome": "a.jpg"}, {"id": "x"}, {"id": 2, "nome_arquivo": "b"}]})");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->items.size(), 4u) << "raw items are all counted";
  // The two readers skip different items for different reasons: {"id": "x"} fails here on its id
  // and fails media_items for having no name, while id 2 passes both although its name is under
  // "nome_arquivo".
  const auto photos = photo_records(*page);
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].id, 1);
  EXPECT_EQ(photos[1].id, 2);
  const auto names = media_items(*page);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].nome, "a.jpg");
  EXPECT_EQ(names[1].nome, "b");
}

}  // namespace
}  // namespace tovrel::http::targets
