/*
 * Follows JSON from text to typed records and back: parse_strict yields a document or an error
 * text, ObjectReader and RecordFields take typed fields out of it, and dump_json writes a
 * document. Failures travel as strings in std::expected, and their wording is compared. Two small
 * readers stand in for real records: read_record returns at the first error, read_item chains its
 * fields and gets the outcome from finish.
 */
#include "shared/json.hpp"

#include <gtest/gtest.h>

namespace tovrel::shared {
namespace {

// Key names are compared within one object only, so siblings and nested objects may reuse them.
// The library's plain parse accepts a repeated key and keeps just one of the values; here it is an
// error at whatever depth it occurs.
TEST(JsonTest, ParseStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // nullopt: parses
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"c":[1,{"d":2}]}})", std::nullopt},
      {" \n{\"a\":1}\t ", std::nullopt},
      {R"([{"a":1},{"a":2}])", std::nullopt},  // the same key in sibling objects
      {R"({"a":{"a":1}})", std::nullopt},      // and in a nested one
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"a":[{"x":1,"y":2,"x":3}]})", "duplicate field `x`"},
      {R"({"a":{"b":1},"a":{"c":2}})", "duplicate field `a`"},
      {R"({"a":null,"a":null})", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_strict(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
      // An accepted text must give the same document as the plain parser, so strictness changes
      // nothing else.
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
    }
  }
}

TEST(JsonTest, ParseStrictRefusesMalformedTextWithPosition) {
  for (const std::string text : {"{\"a\":1} x", "", "{\"a\":\n tru}", "{\"a\":\"\xFF\"}", "[1,]"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("line"), std::string::npos) << parsed.error();
    // The position stays in the message, but the library's own exception tag must be gone.
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
  }
}

// Reads {"name", "size", "count", "note"} the way a record reader does, first error wins.
std::expected<std::string, std::string> read_record(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  auto reader = ObjectReader::from(*doc, "struct Log");
  if (!reader) return std::unexpected(reader.error());
  auto name = reader->required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto size = reader->required<std::int64_t>("size");
  if (!size) return std::unexpected(size.error());
  auto count = reader->optional<std::uint32_t>("count");
  if (!count) return std::unexpected(count.error());
  auto note = reader->optional<std::string>("note");
  if (!note) return std::unexpected(note.error());
  // count is an expected around an optional: *count tells whether a number was given, **count is
  // the number. Absent and null both end as "-".
  return *name + "|" + std::to_string(*size) + "|" + (*count ? std::to_string(**count) : "-") +
         "|" + note->value_or("-");
}

// Unknown keys are ignored, and null is accepted for optional fields only. A number written with a
// point or an exponent is a float even when whole, so 1.0 and 1e3 are a wrong type.
// 9223372036854775808 is one above the i64 maximum and counts as a wrong value instead.
TEST(JsonTest, RecordReadingRules) {
  struct Case {
    std::string text;
    std::string expected;  // the record, or the start of the error
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","size":-3})", "a|-3|-|-"},
      {R"({"name":"a","size":0,"count":null,"note":null})", "a|0|-|-"},
      {R"({"name":"a","size":1,"count":4294967295,"note":"n","extra":[1,{}]})", "a|1|4294967295|n"},
      {R"({"name":"a","size":9223372036854775807})", "a|9223372036854775807|-|-"},
      {R"({"name":"a","size":-9223372036854775808})", "a|-9223372036854775808|-|-"},
      {R"({"fileName":"a","size":1})", "missing field `name`"},
      {R"({})", "missing field `name`"},  // the first missing field in field order
      {R"({"name":"a"})", "missing field `size`"},
      {R"({"name":"a","size":1,"name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","size":10.5})", "invalid type: floating point `10.5`, expected i64"},
      {R"({"name":"a","size":1.0})", "invalid type: floating point"},
      {R"({"name":"a","size":1e3})", "invalid type: floating point"},
      {R"({"name":"a","size":"10"})", "invalid type: string \"10\", expected i64"},
      {R"({"name":"a","size":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"name":"a","size":null})", "invalid type: null, expected i64"},
      {R"({"name":"a","size":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"a","size":1,"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","size":1,"count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":5,"size":1})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","size":1,"note":[]})", "invalid type: sequence, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Log"},
      {R"(null)", "invalid type: null, expected struct Log"},
      {R"([1])", "invalid type: sequence, expected struct Log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = read_record(c.text);
    const std::string got = result ? *result : result.error();
    // Only the beginning is compared, because some rows give just the start of a longer error.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    // A document of the wrong type has no field to name, so the rows ending in "struct Log" are
    // left out.
    if (!result && c.expected.starts_with("invalid type: ") &&
        !c.expected.ends_with("struct Log")) {
      EXPECT_NE(got.find("field `"), std::string::npos) << got;  // names the field
    }
  }
}

TEST(JsonTest, IntegerWidths) {
  const auto v = [](const char* text) { return nlohmann::json::parse(text); };
  EXPECT_EQ(read_value<std::int32_t>(v("-2147483648")), -2147483648LL);
  EXPECT_FALSE(read_value<std::int32_t>(v("-2147483649")));
  EXPECT_FALSE(read_value<std::int32_t>(v("2147483648")));
  EXPECT_EQ(read_value<std::uint64_t>(v("18446744073709551615")), 18446744073709551615ULL);
  EXPECT_FALSE(read_value<std::uint64_t>(v("18446744073709551616")));  // beyond: a float
  EXPECT_FALSE(read_value<std::uint64_t>(v("-1")));
  EXPECT_FALSE(read_value<std::uint8_t>(v("256")));
  // An integer is accepted where a double is wanted, though a float is refused for an integer
  // type.
  EXPECT_EQ(read_value<double>(v("3")), 3.0);
  EXPECT_FALSE(read_value<double>(v("\"3\"")));
  EXPECT_EQ(read_value<std::vector<std::int64_t>>(v("[1,2]")), (std::vector<std::int64_t>{1, 2}));
  // One wrong element fails the whole array.
  EXPECT_FALSE(read_value<std::vector<std::int64_t>>(v("[1,2.5]")));
}

// ordered_json keeps the order of insertion, z before a, while the plain json below sorts its
// keys. The library's default dump throws on invalid UTF-8; here the lone C3 becomes U+FFFD and
// the "." after it survives.
TEST(JsonTest, WritingKeepsOrderAndNeverThrows) {
  nlohmann::ordered_json record;
  record["z"] = 1;
  record["a"] = nullable(std::optional<std::string>{});
  record["m"] = nullable(std::optional<std::int64_t>{7});
  record["name"] = std::string("foto\xC3.jpg");
  EXPECT_EQ(dump_json(record), "{\"z\":1,\"a\":null,\"m\":7,\"name\":\"foto\xEF\xBF\xBD.jpg\"}");
  nlohmann::json plain = {{"b", "\xFF"}, {"a", 1}};
  EXPECT_EQ(dump_json(plain), "{\"a\":1,\"b\":\"\xEF\xBF\xBD\"}");
}

// A small record with every kind of field the record reader offers.
struct Item {
  std::int64_t id = 0;
  std::string nome;
  std::optional<std::string> url;
  // defaulted() leaves this value when the field is absent, so a 7 in the results below marks a
  // missing nivel.
  std::int32_t nivel = 7;
  std::vector<std::int64_t> parents;
};

std::expected<Item, std::string> read_item(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  auto f = RecordFields::from(*doc, "struct Item");
  if (!f) return std::unexpected(f.error());
  Item item;
  // The order of these calls is also the order of values when the record comes as an array, so
  // moving one changes which element it reads. Problems are not returned here but by finish.
  f->required("id", item.id)
      .required({"nome", "nome_arquivo"}, item.nome)
      .optional("url", item.url)
      .defaulted("nivel", item.nivel)
      .defaulted("parents", item.parents);
  return f->finish(std::move(item));
}

// A field given under two names is reported as a duplicate of the first one, "nome". A null url is
// the same as none, but a null nivel is an error, since a default covers only absence. An array
// may stop early once the required values are there; with five fields, a sixth element is refused.
TEST(JsonTest, RecordFieldsAliasesDefaultsAndArrays) {
  struct Case {
    std::string text;
    std::string expected;  // "id|nome|url|nivel|parents count" or the error
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"nome":"a"})", "1|a|-|7|0"},
      {R"({"id":1,"nome_arquivo":"b","extra":true})", "1|b|-|7|0"},
      {R"({"id":1,"nome":"a","nome_arquivo":"b"})", "duplicate field `nome`"},
      {R"({"id":1,"nome_arquivo":"b","nome":"a"})", "duplicate field `nome`"},
      {R"({"id":1})", "missing field `nome`"},
      {R"({"nome":"a","id":"1"})", "invalid type: string \"1\", expected i64 for field `id`"},
      {R"({"id":1,"nome":"a","nivel":null})", "invalid type: null, expected i32 for field `nivel`"},
      {R"({"id":1,"nome":"a","nivel":2,"parents":[3,4],"url":null})", "1|a|-|2|2"},
      {R"({"id":1,"nome":"a","url":"u"})", "1|a|u|7|0"},
      // A wrong value wins over an absent field, whatever their order.
      {R"({"url":5})", "invalid type: integer `5`, expected a string for field `url`"},
      // The same record as its values in field order.
      {R"([1,"a","u",3,[9]])", "1|a|u|3|1"},
      {R"([1,"a"])", "1|a|-|7|0"},
      {R"([1])", "missing field `nome`"},
      {R"([1,"a",null,3,[],"more"])", "invalid length 6, expected fewer elements in array"},
      {R"([1,"a",null,null])", "invalid type: null, expected i32 for field `nivel`"},
      {R"("x")", "invalid type: string \"x\", expected struct Item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto item = read_item(c.text);
    const std::string got = item ? std::to_string(item->id) + "|" + item->nome + "|" +
                                       item->url.value_or("-") + "|" + std::to_string(item->nivel) +
                                       "|" + std::to_string(item->parents.size())
                                 : item.error();
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace tovrel::shared
