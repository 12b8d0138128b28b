/*
 * Checks the readers that turn single JSON values into photo, video, pagination and media name
 * records, and the conversions that follow. Reading is strict about types and refuses the whole
 * item on one bad field, while a missing key takes a default. Conversion then changes a few
 * values: prices become whole cents and folder ids that are not positive become nullopt. Tables
 * hold the accepted and refused inputs, and separate tests check the converted fields.
 */
#include "http/targets/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tovrel::http::targets {
namespace {

using nlohmann::json;

// Throws on malformed text, so the inputs in this file must be valid JSON; what the tables call
// unreadable is well-formed JSON of the wrong shape.
json j(const char* text) { return json::parse(text); }

TEST(PhotoApiItemTest, ReadableAndUnreadableValues) {
  struct Case {
    const char* item;
    bool readable;
  };
  // Null and a missing key are not the same: null is accepted for arquivo_url, preco and id_pasta,
  // but refused for created_at, nome and capa_album. Integers must be written as integers, so 7.0
  // fails, and 9223372036854775808 is one above the int64 maximum. Keys are case sensitive: "ID"
  // counts as an unknown key and is ignored. An array is read by position, where a short one takes
  // defaults for the rest and an eleventh element is refused.
  const std::vector<Case> cases = {
      {R"({"id": 7})", true},
      {R"({"id": 7, "arquivo_url": null, "preco": null, "id_pasta": null})", true},
      {R"({"id": 7, "created_at": null})", false},
      {R"({"id": 7, "nome": null})", false},
      {R"({"id": 7, "capa_album": null})", false},
      {R"({"id": "7"})", false},
      {R"({"id": 7.0})", false},
      {R"({"id": 9223372036854775808})", false},
      {R"({"id": 7, "preco": 12.5})", false},
      {R"({"id": 7, "preco": {"default": "12.5"}})", false},
      {R"({"id": 7, "preco": {"default": null}})", false},
      {R"({"id": 7, "preco": [19.9]})", true},
      {R"({"id": 7, "capa_album": 1})", false},
      {R"({"id": 7, "id_pasta": 12.0})", false},
      {R"({"ID": "x", "extra": [1, 2]})", true},
      {R"([7, "a.jpg", "m", "d", null, {"default": 1}, true, 3, "c", "u"])", true},
      {R"([7, "a.jpg"])", true},
      {R"([7, "a.jpg", "m", "d", null, null, true, 3, "c", "u", "extra"])", false},
      {"7", false},
      {"null", false},
      {R"("a.jpg")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_photo_item(j(c.item)).has_value(), c.readable) << c.item;
  }
}

TEST(PhotoApiItemTest, DefaultsAndConversion) {
  // A lone id shows the defaults: empty text for the name, nullopt for the optional fields, and a
  // price of 0 cents from a missing price.
  auto bare = read_photo_item(j(R"({"id": 7})"));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  const auto photo = to_photo_sync(*bare);
  EXPECT_EQ(photo.id, 7);
  EXPECT_EQ(photo.nome, "");
  EXPECT_EQ(photo.arquivo_url, std::nullopt);
  EXPECT_EQ(photo.preco_cents, 0);
  EXPECT_FALSE(photo.capa_album);
  EXPECT_EQ(photo.id_pasta, std::nullopt);

  auto full = read_photo_item(j(R"({"id": 8, "nome": " a.jpg ", "mini_url": "m", "med_url": "d",
      "arquivo_url": "f", "preco": {"default": 19.9}, "capa_album": true, "id_pasta": 12,
      "created_at": "c", "updated_at": "u"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  const auto converted = to_photo_sync(*full);
  EXPECT_EQ(converted.nome, " a.jpg ") << "texts pass untrimmed";
  EXPECT_EQ(converted.mini_url, "m");
  EXPECT_EQ(converted.med_url, "d");
  EXPECT_EQ(converted.arquivo_url, "f");
  EXPECT_EQ(converted.preco_cents, 1990);
  EXPECT_TRUE(converted.capa_album);
  EXPECT_EQ(converted.id_pasta, 12);
  EXPECT_EQ(converted.created_at, "c");
  EXPECT_EQ(converted.updated_at, "u");
}

TEST(VideoApiItemTest, ReadableValuesAndConversion) {
  // Unlike a photo, a video refuses a null arquivo_url; a missing one becomes empty text, as
  // checked below.
  EXPECT_FALSE(read_video_item(j(R"({"id": 1, "arquivo_url": null})")).has_value());
  EXPECT_FALSE(read_video_item(j(R"({"id": 1, "tamanho": null})")).has_value());
  EXPECT_FALSE(read_video_item(j(R"({"id": 1, "processing": "yes"})")).has_value());
  EXPECT_TRUE(read_video_item(j(R"({"id": 1, "thumbnail_url": null, "duracao": null})")));

  auto bare = read_video_item(j(R"({"id": 1})"));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->arquivo_url, "");

  // The size 5000000000 does not fit in 32 bits, so it would fail or wrap if the field were
  // narrowed.
  auto full = read_video_item(j(R"({"id": 2, "nome": "v.mp4", "arquivo_url": "f",
      "thumbnail_url": "t", "preco": {}, "duracao": -4, "tamanho": 5000000000, "id_pasta": -3,
      "processing": true, "created_at": "c", "updated_at": "u"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  const auto video = to_video_sync(*full);
  EXPECT_EQ(video.id, 2);
  EXPECT_EQ(video.thumbnail_url, "t");
  EXPECT_EQ(video.preco_cents, 0) << "an empty price object is 0";
  EXPECT_EQ(video.duracao, -4) << "durations pass unchanged";
  EXPECT_EQ(video.tamanho, 5000000000);
  EXPECT_EQ(video.id_pasta, std::nullopt);
  EXPECT_TRUE(video.processing);
}

TEST(PriceCentsTest, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    double price;
    std::int64_t cents;
  };
  // The price is multiplied by 100 and rounded, with halves going away from zero: 0.125 gives 12.5
  // and then 13, and -0.125 gives -13. The last row is stored as the double 92233720368547760,
  // whose hundredfold is above the int64 maximum, so it must be clamped before the cast;
  // converting an out-of-range double to an integer is undefined.
  const std::vector<Case> cases = {
      {12.5, 1250},
      {19.9, 1990},
      {0.125, 13},
      {1.005, 100},  // 100.49999999999999 in double precision
      {-0.125, -13},
      {0, 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {92233720368547758.07, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(price_cents(MoneyResource{c.price}), c.cents) << c.price;
  }
  // A missing price and a price of zero cannot be told apart after conversion.
  EXPECT_EQ(price_cents(std::nullopt), 0);
}

TEST(FolderIdTest, OnlyPositiveIdsNameAFolder) {
  using Case = std::pair<const char*, std::optional<std::int64_t>>;
  // The items carry no "id", which the reader accepts; only the conversion step drops 0 and -3.
  for (const auto& [text, expected] : std::vector<Case>{
           {R"({"id_pasta": 0})", std::nullopt},
           {R"({"id_pasta": -3})", std::nullopt},
           {R"({"id_pasta": 12})", 12},
       }) {
    auto item = read_photo_item(j(text));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(to_photo_sync(*item).id_pasta, expected) << text;
  }
}

TEST(PaginationMetaTest, Table) {
  struct Case {
    const char* meta;
    std::optional<PaginationMeta> expected;
  };
  // last_page may be null or missing, but total may only be missing. The array form is read as
  // last_page and then total, so [2, 7] means page 2 of a total of 7 items. The total is 32 bits
  // wide, and 3000000000 is refused, not wrapped. A refusal here does not fail a page:
  // read_media_page then reports a total of 0.
  const std::vector<Case> cases = {
      {R"({"last_page": null, "total": 40})", PaginationMeta{std::nullopt, 40}},
      {R"({"last_page": 3, "total": 40, "per_page": 50})", PaginationMeta{3, 40}},
      {R"({})", PaginationMeta{std::nullopt, 0}},
      {R"([2, 7])", PaginationMeta{2, 7}},
      {R"({"total": 3000000000})", std::nullopt},
      {R"({"total": "7"})", std::nullopt},
      {R"({"total": null})", std::nullopt},
      {R"({"last_page": 1.5})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto meta = read_pagination_meta(j(c.meta));
    ASSERT_EQ(meta.has_value(), c.expected.has_value()) << c.meta;
    if (meta) {
      EXPECT_EQ(meta->last_page, c.expected->last_page) << c.meta;
      EXPECT_EQ(meta->total, c.expected->total) << c.meta;
    }
  }
}

TEST(MediaItemTest, NameUnderEitherKeyButNotBoth) {
  struct Case {
    const char* item;
    std::optional<std::string> name;
  };
  // "nome" and "nome_arquivo" fill the same field, so having both is refused as a repeat instead
  // of one winning. The array form must hold exactly one element, and an extra one is an error.
  const std::vector<Case> cases = {
      {R"({"nome": "a.jpg"})", "a.jpg"},
      {R"({"nome_arquivo": "b.jpg", "id": 3})", "b.jpg"},
      {R"({"nome": "a.jpg", "nome_arquivo": "b.jpg"})", std::nullopt},
      {R"({"arquivo": "a.jpg"})", std::nullopt},
      {R"({"nome": null})", std::nullopt},
      {R"(["c.jpg"])", "c.jpg"},
      {R"(["c.jpg", 1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto item = read_media_item(j(c.item));
    ASSERT_EQ(item.has_value(), c.name.has_value()) << c.item;
    if (item) {
      // The ASSERT above guarantees that c.name holds a value here.
      EXPECT_EQ(item->nome, *c.name);
    }
  }
}

}  // namespace
}  // namespace tovrel::http::targets
