// Bad input, generated from the command table: for every row with a required key, a call
// without it answers the exact missing-key text and a call with a wrongly typed value the
// argument error, and neither reaches the handler. The real table's rows join as they land.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "shared/json.hpp"
#include "support/ipc.hpp"

namespace tovrel::interface::ipc {
namespace {

using nlohmann::json;

// A value of the wrong JSON type for each kind; none for an argument that takes anything.
std::optional<json> wrong_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return json(12.5);
    case ArgKind::Integer: return json(1.5);
    case ArgKind::Boolean: return json("true");
    case ArgKind::TextList: return json("a,b");
    case ArgKind::Record: return json(7);
    case ArgKind::RecordList: return json::object();
    case ArgKind::Any: return std::nullopt;
  }
  return std::nullopt;
}

// Commands with no argument legitimately run on {} (exit_app would end the run): skipped.
void expect_bad_input_refused(const CommandTable& table) {
  test::IpcHarness ipc(table);
  for (const auto& row : table.commands()) {
    const ArgSpec* first = nullptr;
    for (const auto& spec : row.args) {
      if (spec.required) {
        first = &spec;
        break;
      }
    }
    if (first == nullptr) continue;
    SCOPED_TRACE(row.name);

    const auto missing = ipc.call(row.name, json::object());
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->value, json(invalid_args_text(row.name, first->key,
                                                     missing_key_detail(row.name, first->key))));

    const auto not_object = ipc.call(row.name, json::array({1, 2}));
    ASSERT_TRUE(not_object.has_value());
    EXPECT_EQ(not_object->value, missing->value);

    if (const auto wrong = wrong_value(first->kind)) {
      const auto typed = ipc.call(row.name, json{{first->key, *wrong}});
      ASSERT_TRUE(typed.has_value());
      EXPECT_FALSE(typed->ok);
      ASSERT_TRUE(typed->value.is_string()) << typed->text;
      const std::string prefix =
          "invalid args `" + first->key + "` for command `" + row.name + "`: ";
      EXPECT_EQ(typed->value.get<std::string>().rfind(prefix, 0), 0U) << typed->text;
    }
    EXPECT_EQ(ipc.handler_starts(row.name), 0U);
  }
}

TEST(BadInput, ProgramTableRefusesBadArguments) { expect_bad_input_refused(build_command_table()); }

struct Point {
  std::int64_t x = 0;
  static std::expected<Point, std::string> from_json(const json& value) {
    auto reader = shared::ObjectReader::from(value, "struct Point");
    if (!reader) return std::unexpected(reader.error());
    auto x = reader->required<std::int64_t>("x");
    if (!x) return std::unexpected(x.error());
    return Point{*x};
  }
};

// One row per argument kind, with optional keys before the required one.
CommandTable every_kind_table() {
  CommandTable t;
  t.add("takes_text", RunMode::Sync, {"note", "path"},
        [](std::optional<std::string>, std::string) {});
  t.add("takes_integer", RunMode::Async, {"limit", "start"},
        [](std::optional<std::uint32_t>, std::uint64_t) {});
  t.add("takes_boolean", RunMode::Async, {"flag"}, [](bool) {});
  t.add("takes_text_list", RunMode::Async, {"uploadIds"}, [](std::vector<std::string>) {});
  t.add("takes_record", RunMode::Async, {"params"}, [](Point) {});
  t.add("takes_record_list", RunMode::Async, {"items"}, [](std::vector<Point>) {});
  t.add("takes_anything", RunMode::Async, {"value"}, [](json) {});
  t.add("takes_context", RunMode::Sync, {"targetId"}, [](const CallContext&, std::string) {});
  return t;
}

TEST(BadInput, EveryArgumentKindIsRefusedBeforeItsHandler) {
  expect_bad_input_refused(every_kind_table());
}

}  // namespace
}  // namespace tovrel::interface::ipc
