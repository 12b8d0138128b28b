/*
 * Feeds literal JSON reply bodies to the two album reply parsers and compares the outcome with one
 * expected string. Both tests are tables: describe() flattens a parsed album into a line, so a
 * parsed reply and a parser's error text go through the same comparison. Error texts are matched
 * whole, so rewording a parser message breaks rows here.
 */
#include "http/albums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::http::albums {
namespace {

// An absent optional prints as "-", so a missing title and a null one look alike: id "1" with slug
// "s" alone gives "1|-|s|-|-".
std::string describe(const AlbumApiResponse& a) {
  return a.id + "|" + a.title.value_or("-") + "|" + a.slug + "|" + a.type.value_or("-") + "|" +
         a.categoria.value_or("-");
}

TEST(AlbumReplies, Create) {
  // An album may also come as an array, filled by position: ["1","T","s"] sets id, title and slug
  // and leaves the rest absent. Unknown keys such as created_at are skipped, but a repeated known
  // key is an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data":{"id":"12","title":"Festa","slug":"festa","type":"album","categoria":"c"}})",
       "12|Festa|festa|album|c"},
      {R"({"success":true,"message":"ok","data":{"id":"1","slug":"s","created_at":"x"}})",
       "1|-|s|-|-"},
      {R"({"data":{"id":"1","slug":"s","title":null,"type":null,"categoria":null}})", "1|-|s|-|-"},
      {R"({"data":["1","T","s"]})", "1|T|s|-|-"},
      {R"({"success":true})", "missing field `data`"},
      {R"({"data":null})", "invalid type: null, expected struct AlbumApiResponse for field `data`"},
      {R"({"data":{"id":12,"slug":"s"}})",
       "invalid type: integer `12`, expected a string for field `id` for field `data`"},
      {R"({"data":{"slug":"s"}})", "missing field `id` for field `data`"},
      {R"({"data":{"id":"1"}})", "missing field `slug` for field `data`"},
      {R"({"data":{"id":"1","slug":"s","slug":"t"}})", "duplicate field `slug`"},
      {R"({"data":{"id":"1","slug":"s"}} x)", ""},
      {"", ""},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    const auto r = parse_create_album_response(body);
    if (expected.empty()) {
      EXPECT_FALSE(r);  // not one JSON value: the reader's own syntax message
      continue;
    }
    EXPECT_EQ(r ? describe(r->data) : r.error(), expected);
  }
}

TEST(AlbumReplies, CloneUnderEitherKey) {
  // Both keys fill one field. Giving both is therefore a duplicate even when each is null, and an
  // error inside "data" is still reported for field `album`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"album":{"id":"5","title":"A","slug":"a"}})", "5|A|a|-|-"},
      {R"({"success":true,"message":"Clonado","data":{"id":"5","title":"A","slug":"a"}})",
       "5|A|a|-|-"},
      {R"({"data":null})", "none"},
      {R"({"album":null,"success":true})", "none"},
      {R"({"success":true})", "none"},
      {R"({"album":{"id":"5","slug":"a"},"data":{"id":"5","slug":"a"}})",
       "duplicate field `album`"},
      {R"({"album":null,"data":null})", "duplicate field `album`"},
      {R"({"Album":{"id":"5","slug":"a"}})", "none"},  // keys compared exactly
      {R"({"data":{"id":5,"slug":"a"}})",
       "invalid type: integer `5`, expected a string for field `id` for field `album`"},
      {R"([])", "none"},
      {R"([{"id":"5","slug":"a"},1])", "invalid length 2, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct ApiResponse"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    const auto r = parse_clone_response(body);
    // A reply without an album is a successful parse, shown as "none", and not an error.
    EXPECT_EQ(r ? (r->album ? describe(*r->album) : "none") : r.error(), expected);
  }
}

}  // namespace
}  // namespace tovrel::http::albums
