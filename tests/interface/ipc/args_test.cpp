// The argument reader: what each argument type accepts and the shell's texts for what it does
// not.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/repositories/logs_pagination.hpp"
#include "interface/ipc/args.hpp"
#include "shared/json.hpp"
#include "support/ipc.hpp"

namespace tovrel::interface::ipc {
namespace {

using nlohmann::json;

// The reply text of read_arg<T>("k") on the payload: "ok:<value as json>" or the error.
template <class T>
std::string read(const json& payload) {
  const std::optional<std::string> no_error;
  auto value = read_arg<T>(CallArgs{"cmd_name", payload, no_error}, "k");
  if (!value) return value.error();
  // For an optional type, *value is itself an optional and **value its content. The choice is made
  // at compile time because **value does not compile for the plain types.
  if constexpr (args_detail::optional_of<T>::value) {
    return "ok:" + (*value ? json(**value).dump() : std::string("null"));
  } else {
    return "ok:" + json(*value).dump();
  }
}

constexpr const char* kMissing =
    "invalid args `k` for command `cmd_name`: command cmd_name missing required key k";

std::string invalid(const std::string& detail) {
  return "invalid args `k` for command `cmd_name`: " + detail;
}

TEST(ArgReader, RequiredAndOptionalPresence) {
  struct Case {
    json payload;
    std::string required_text;
    std::string optional_text;
  };
  // For an optional argument a missing key and a null both give null, but a wrong type is still an
  // error and is not turned into null. For a required one, null is a type error while an absent
  // key is a missing one. A payload that is not an object, such as a list or a text, is treated as
  // having no keys.
  const std::vector<Case> cases = {
      {json::object(), kMissing, "ok:null"},
      {json{{"k", nullptr}}, invalid("invalid type: null, expected a string"), "ok:null"},
      {json{{"K", "x"}}, kMissing, "ok:null"},  // keys match exactly
      {json{{"k", "x"}, {"other", 1}}, "ok:\"x\"", "ok:\"x\""},
      {json::array({"x"}), kMissing, "ok:null"},
      {json("k"), kMissing, "ok:null"},
      {json{{"k", 5}}, invalid("invalid type: integer `5`, expected a string"),
       invalid("invalid type: integer `5`, expected a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(read<std::string>(c.payload), c.required_text);
    EXPECT_EQ(read<std::optional<std::string>>(c.payload), c.optional_text);
  }
}

TEST(ArgReader, IntegerWidthsAndFractions) {
  struct Case {
    json value;
    std::string i64, i32, u64, u32;
  };
  // This is 2^64 - 1, the largest unsigned 64-bit value, so of the four types only u64 can hold
  // it.
  const std::string big = "18446744073709551615";
  // A whole number outside the range is an invalid value; anything that is not a whole number in
  // the JSON is an invalid type. 4294967296 is 2^32, one more than u32 holds, so only the 64-bit
  // types accept it. 5.0 is refused although nothing would be lost, because its JSON form is
  // floating point. Digits in a text are not converted either.
  const std::vector<Case> cases = {
      {json(5), "ok:5", "ok:5", "ok:5", "ok:5"},
      {json(-1), "ok:-1", "ok:-1", invalid("invalid value: integer `-1`, expected u64"),
       invalid("invalid value: integer `-1`, expected u32")},
      {json(4294967296LL), "ok:4294967296",
       invalid("invalid value: integer `4294967296`, expected i32"), "ok:4294967296",
       invalid("invalid value: integer `4294967296`, expected u32")},
      {json::parse(big), invalid("invalid value: integer `" + big + "`, expected i64"),
       invalid("invalid value: integer `" + big + "`, expected i32"), "ok:" + big,
       invalid("invalid value: integer `" + big + "`, expected u32")},
      {json::parse("1e30"), invalid("invalid type: floating point `1e+30`, expected i64"),
       invalid("invalid type: floating point `1e+30`, expected i32"),
       invalid("invalid type: floating point `1e+30`, expected u64"),
       invalid("invalid type: floating point `1e+30`, expected u32")},
      {json(1.5), invalid("invalid type: floating point `1.5`, expected i64"),
       invalid("invalid type: floating point `1.5`, expected i32"),
       invalid("invalid type: floating point `1.5`, expected u64"),
       invalid("invalid type: floating point `1.5`, expected u32")},
      {json::parse("5.0"), invalid("invalid type: floating point `5.0`, expected i64"),
       invalid("invalid type: floating point `5.0`, expected i32"),
       invalid("invalid type: floating point `5.0`, expected u64"),
       invalid("invalid type: floating point `5.0`, expected u32")},
      {json("10"), invalid("invalid type: string \"10\", expected i64"),
       invalid("invalid type: string \"10\", expected i32"),
       invalid("invalid type: string \"10\", expected u64"),
       invalid("invalid type: string \"10\", expected u32")},
      {json(true), invalid("invalid type: boolean `true`, expected i64"),
       invalid("invalid type: boolean `true`, expected i32"),
       invalid("invalid type: boolean `true`, expected u64"),
       invalid("invalid type: boolean `true`, expected u32")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const json payload{{"k", c.value}};
    EXPECT_EQ(read<std::int64_t>(payload), c.i64);
    EXPECT_EQ(read<std::int32_t>(payload), c.i32);
    EXPECT_EQ(read<std::uint64_t>(payload), c.u64);
    EXPECT_EQ(read<std::uint32_t>(payload), c.u32);
  }
}

TEST(ArgReader, BooleansAndTextLists) {
  // Nothing is converted to a boolean: the text "true" and the number 1 are both refused.
  EXPECT_EQ(read<bool>(json{{"k", false}}), "ok:false");
  EXPECT_EQ(read<bool>(json{{"k", "true"}}),
            invalid("invalid type: string \"true\", expected a boolean"));
  EXPECT_EQ(read<bool>(json{{"k", 1}}), invalid("invalid type: integer `1`, expected a boolean"));
  EXPECT_EQ(read<std::vector<std::string>>(json{{"k", {"a", "b"}}}), "ok:[\"a\",\"b\"]");
  EXPECT_EQ(read<std::vector<std::string>>(json{{"k", json::array()}}), "ok:[]");
  // A single text is not taken as a list of one.
  EXPECT_EQ(read<std::vector<std::string>>(json{{"k", "a"}}),
            invalid("invalid type: string \"a\", expected a sequence"));
  // One element of the wrong type fails the whole list. The error describes the element, here the
  // 2, but not its position.
  EXPECT_EQ(read<std::vector<std::string>>(json{{"k", {"a", 2}}}),
            invalid("invalid type: integer `2`, expected a string"));
  EXPECT_EQ(read<std::optional<std::vector<std::string>>>(json{{"k", nullptr}}), "ok:null");
}

// Records go through their own strict readers, inside lists too.
TEST(ArgReader, RecordsUseTheirStrictReaders) {
  using database::repositories::LogsQueryParams;
  const std::optional<std::string> no_error;
  const json good = json::parse(R"({"k": {"page": 2, "per_page": 10}})");
  auto params = read_arg<LogsQueryParams>(CallArgs{"cmd_name", good, no_error}, "k");
  ASSERT_TRUE(params.has_value()) << params.error();

  // The page is an object where a number belongs. The reader must return an error for it, and the
  // nesting below must do no harm.
  const json nested_garbage = json::parse(R"({"k": {"page": {"deep": [1, [2, {}]]}}})");
  auto garbage = read_arg<LogsQueryParams>(CallArgs{"cmd_name", nested_garbage, no_error}, "k");
  ASSERT_FALSE(garbage.has_value());
  // rfind with position 0 can match only at the start, so it tests for a prefix. The rest of the
  // text is the record reader's own and is left open.
  EXPECT_EQ(garbage.error().rfind("invalid args `k` for command `cmd_name`: ", 0), 0U);

  // The text "x" is no record, so the list as a whole is refused, with the same prefix as for a
  // single record.
  const json list = json::parse(R"({"k": [{"page": 1}, "x"]})");
  auto items = read_arg<std::vector<LogsQueryParams>>(CallArgs{"cmd_name", list, no_error}, "k");
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().rfind("invalid args `k` for command `cmd_name`: ", 0), 0U);
}

// Argument text that does not parse (a key given twice included) stops every command that
// reads an argument, and none that reads nothing.
TEST(ArgReader, UnreadableArgumentTextReachesNoHandler) {
  // The two commands differ in whether they read an argument, and each unreadable text below is
  // sent to both.
  CommandTable t;
  t.add("takes_path", RunMode::Async, {"path"}, [](std::string p) { return p; });
  t.add("takes_nothing", RunMode::Async, [] { return 1; });
  test::IpcHarness ipc(t);
  struct Case {
    std::string text;
    std::string detail_start;
  };
  // Duplicate keys are found inside nested objects too. In the third text the input ends after 9
  // characters, so the error is at column 10. In the fourth, the t and r at columns 15 and 16
  // could still begin the word true, and the a at column 17 breaks it.
  const std::vector<Case> cases = {
      {R"({"path": "a", "path": "b"})", "duplicate field `path`"},
      {R"({"path": {"x": 1, "x": 2}})", "duplicate field `x`"},
      {R"({"path": )", "parse error at line 1, column 10"},
      {R"({"path": "a"} trailing)", "parse error at line 1, column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Reply> reply;
    // The result is true even though the call is refused: the failure is told through the reply.
    // The reply is expected by the time dispatch_text returns, although the command is registered
    // as Async.
    EXPECT_TRUE(ipc.dispatcher().dispatch_text("takes_path", c.text, [&](Reply r) { reply = r; }));
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    // The error is itself a JSON string, so it is parsed to remove the quotes and escapes before
    // its start is compared.
    const auto text = json::parse(reply->json).get<std::string>();
    EXPECT_EQ(text.rfind("invalid args `path` for command `takes_path`: " + c.detail_start, 0), 0U)
        << text;
    // Cleared so that the next check cannot pass on the reply left over from the first command.
    reply.reset();
    EXPECT_TRUE(
        ipc.dispatcher().dispatch_text("takes_nothing", c.text, [&](Reply r) { reply = r; }));
    ASSERT_TRUE(reply.has_value());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*reply, (Reply{true, "1"}));
  }
  // One harness serves all the cases, so this count covers each of the unreadable texts.
  EXPECT_EQ(ipc.handler_starts("takes_path"), 0U);
}

}  // namespace
}  // namespace tovrel::interface::ipc
