/*
 * Feeds literal JSON bodies to the two folder reply parsers and checks the outcome: a list of
 * folders, one created folder, or an error text. Both parsers take a reply wrapped in "data" or
 * bare, and both read objects written as arrays by position. A body that fits no shape must give a
 * parse error that ends with the body itself, while a subscription state in a tree reply gives the
 * plain word AccessDenied. The table tests compare a count or an id, and a separate test looks at
 * the folder fields.
 */
#include "http/folders/dto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::http::folders {
namespace {

TEST(ParseFolderListResponseTest, Readings) {
  struct Case {
    std::string name;
    std::string body;
    std::expected<std::size_t, std::string> folders;  // count, or the error's start
  };
  // The count leaves out the root, so a bare root gives 0. In array form [7, "A", "A", 0] is one
  // folder, and a fifth item is refused. A repeated key breaks a tree but not a subscription
  // state, and "name" beside "nome" fails like a repeat because both fill one field. A
  // subscription state with "children" next to it no longer counts as one and ends as a parse
  // error.
  const std::vector<Case> cases = {
      {"wrapped tree", R"({"data": {"id": 1, "nome": "root", "parents": [{"id": 7, "nome": "A",
        "parent_id": 0}]}})",
       1u},
      {"bare tree without lists", R"({"id": 1, "nome": "root"})", 0u},
      {"wrapped tree as arrays", R"({"data": [1, "root", null, 0, [[7, "A", "A", 0]], []]})", 1u},
      {"subscription state in data",
       R"({"data": {"is_subscribed": false, "subscription_status": "inactive"}})",
       std::unexpected(std::string("AccessDenied"))},
      {"subscription state at the top", R"({"is_subscribed": false})",
       std::unexpected(std::string("AccessDenied"))},
      {"subscription state with a repeated key",
       R"({"data": {"is_subscribed": false, "is_subscribed": true}})",
       std::unexpected(std::string("AccessDenied"))},
      {"subscription state with children",
       R"({"data": {"is_subscribed": false, "subscription_status": "x", "children": []}})",
       std::unexpected(std::string("JSON parse error: "))},
      {"empty data object", R"({"data": {}})", std::unexpected(std::string("JSON parse error: "))},
      {"repeated key in the tree", R"({"data": {"id": 1, "id": 2, "nome": "r"}})",
       std::unexpected(std::string("JSON parse error: "))},
      {"id as text", R"({"id": "1", "nome": "r"})",
       std::unexpected(std::string("JSON parse error: "))},
      {"id as 12.0", R"({"id": 12.0, "nome": "r"})",
       std::unexpected(std::string("JSON parse error: "))},
      {"folder array too long", R"({"id": 1, "nome": "r", "parents": [[7, "A", "", 0, 9]]})",
       std::unexpected(std::string("JSON parse error: "))},
      {"name and nome together",
       R"({"id": 1, "nome": "r", "parents": [{"name": "a", "nome": "b"}]})",
       std::unexpected(std::string("JSON parse error: "))},
      {"cut body", R"({"data": {"id": 1, "nome")",
       std::unexpected(std::string("JSON parse error: "))},
      {"trailing text", R"({"id": 1, "nome": "r"} x)",
       std::unexpected(std::string("JSON parse error: "))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folders = parse_folder_list_response(c.body);
    // Success and failure are compared first, so the branches below read the expected count or the
    // expected error only from the side that is there.
    ASSERT_EQ(folders.has_value(), c.folders.has_value())
        << (folders ? std::string("ok") : folders.error());
    if (folders) {
      EXPECT_EQ(folders->size(), *c.folders);
    } else {
      EXPECT_TRUE(folders.error().starts_with(c.folders.error())) << folders.error();
      // AccessDenied is returned bare for callers to compare; the parse errors also quote the body
      // they failed on.
      if (c.folders.error() != "AccessDenied") {
        EXPECT_TRUE(folders.error().ends_with(". Resposta: " + c.body)) << folders.error();
      }
    }
  }
}

TEST(ParseFolderListResponseTest, FolderFieldsAndAliases) {
  // The three entries differ on purpose: the first has no path, the second uses the other names
  // "name" and "id_pai", and the third has nothing but a name.
  auto folders = parse_folder_list_response(R"({"data": {"id": 1, "nome": "root", "parents": [
      {"id": 7, "nome": "A", "parent_id": 0},
      {"id": 8, "name": "B", "path": "A/B", "id_pai": 7},
      {"name": "C"}]}})");
  ASSERT_TRUE(folders.has_value()) << folders.error();
  ASSERT_EQ(folders->size(), 3u);
  EXPECT_EQ((*folders)[0].name, "A");
  EXPECT_EQ((*folders)[0].path, "");
  // A parent id of 0 stays 0 and is not turned into "no parent"; only an absent key gives nullopt,
  // as for the third folder below. An absent path, in contrast, becomes an empty string.
  EXPECT_EQ((*folders)[0].parent_id, 0);
  EXPECT_EQ((*folders)[1].name, "B");
  EXPECT_EQ((*folders)[1].path, "A/B");
  EXPECT_EQ((*folders)[1].parent_id, 7);
  EXPECT_EQ((*folders)[2].id, std::nullopt);
  EXPECT_EQ((*folders)[2].parent_id, std::nullopt);
}

TEST(ParseCreatedFolderResponseTest, ThreeShapesInOrder) {
  struct Case {
    std::string name;
    std::string body;
    std::expected<std::int64_t, std::string> id;
  };
  // The shapes are tried in turn: an object in "data", then a list in "data", whose first folder
  // is taken (32, not 33), then a bare folder. An empty list does not end the search: alone it is
  // an error, but with a folder's keys beside it the bare reading still yields 36. A null
  // "success" does no harm to the envelope.
  const std::vector<Case> cases = {
      {"envelope", R"({"success": true, "data": {"id": 31, "nome": "A", "id_pai": 7}})", 31},
      {"envelope, success null", R"({"success": null, "data": {"id": 31, "nome": "A"}})", 31},
      {"list", R"({"data": [{"id": 32, "nome": "A"}, {"id": 33, "nome": "B"}]})", 32},
      {"bare", R"({"id": 34, "nome": "A", "id_pai": null})", 34},
      {"bare as array", R"([35, "A"])", 35},
      {"empty list", R"({"data": []})", std::unexpected(std::string("JSON parse error: "))},
      {"empty list beside a bare folder", R"({"data": [], "id": 36, "nome": "A"})", 36},
      {"id as text", R"({"data": {"id": "31", "nome": "A"}})",
       std::unexpected(std::string("JSON parse error: "))},
      {"repeated key", R"({"id": 1, "nome": "A", "nome": "B"})",
       std::unexpected(std::string("JSON parse error: "))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = parse_created_folder_response(c.body);
    ASSERT_EQ(created.has_value(), c.id.has_value()) << (created ? "ok" : created.error());
    if (created) {
      EXPECT_EQ(created->id, *c.id);
    } else {
      EXPECT_TRUE(created.error().starts_with(c.id.error())) << created.error();
      // Unlike the tree parser, no case here gives a bare word, so the body is expected at the end
      // of every error.
      EXPECT_TRUE(created.error().ends_with(". Resposta: " + c.body)) << created.error();
    }
  }
}

}  // namespace
}  // namespace tovrel::http::folders
