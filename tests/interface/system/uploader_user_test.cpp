// The version check of the start-up reply and the strict reading of that reply.
#include "interface/system/uploader_user.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"

namespace tovrel::interface::system {
namespace {

using nlohmann::json;

// Checks two steps that handle the start-up reply: normalize_version_info, which settles
// update_required from the minimum version, and read_startup_response, which turns the reply text
// into a VersionInfo or an error. block and reply build the inputs, one as a finished structure
// and one as JSON text, and the table tests run one input after another through the function under
// test. Warnings count as part of the result, so the version tests hold a log capture open while
// they call. Accepted replies are compared through to_json, which fixes the written form as well
// as the values.
VersionInfo block(std::string min_version, bool update_required, bool force_update = false) {
  VersionInfo v = neutral_version_info("2.6.2");
  v.min_version = std::move(min_version);
  v.update_required = update_required;
  v.force_update = force_update;
  return v;
}

// A missing field comes back as a marker text, so the comparison fails with a readable message
// instead of following a null pointer.
std::string field(const telemetry::Event& e, std::string_view name) {
  const auto* f = e.find(name);
  return f ? telemetry::value_text(f->value) : "<absent>";
}

TEST(NormalizeVersionInfo, TheMinimumDecidesUnlessForcedOrUnreadable) {
  struct Case {
    std::string current, min;
    bool received, forced, expected;
    const char* warning;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"2.6.2", "2.7.0", false, false, true, "Corrigindo flag update_required"},
      {"2.6.2", "2.6.2", true, false, false, "Corrigindo flag update_required"},
      {"2.6.2", "2.6.1", false, false, false, nullptr},
      {"2.6.2", "3", false, false, true, "Corrigindo"},
      {"2.6.2", "2.7.0-beta.1", true, false, true, nullptr},
      {"2.6.2", "2.7.0+build5", true, false, true, nullptr},
      {"2.6.2", "2.6.10", false, false, true, "Corrigindo"},  // numbers, not text
      {"2.6.2", "10.0.0", false, false, true, "Corrigindo"},
      {"2.6.2", "18446744073709551615.0.0", false, false, true, "Corrigindo"},
      {"2.6.2", "v2.7.0", false, false, false, "interpretar versão mínima"},
      {"2.6.2", "2.7.0.1", true, false, true, "interpretar versão mínima"},
      {"2.6.2", "2..0", false, false, false, "interpretar versão mínima"},
      {"2.6.2", "", true, false, true, "interpretar versão mínima"},
      {"dev", "9.0.0", false, false, false, "interpretar versão atual"},
      {"2.6.2", "1.0.0", true, true, true, nullptr},
      {"2.6.2", "9.0.0", false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the warning of one case out of the count of the next.
    test::LogCapture logs;
    const auto out = normalize_version_info(block(c.min, c.received, c.forced), c.current);
    EXPECT_EQ(out.update_required, c.expected) << c.current << " / " << c.min;
    // Built from the same inputs with just the flag replaced, so comparing the whole structure
    // also catches a change to some other field.
    auto expected = block(c.min, c.expected, c.forced);
    EXPECT_EQ(out, expected) << "only update_required changes";
    const auto warnings = logs->matching("[UploaderUser]");
    if (c.warning == nullptr) {
      // The text after << is evaluated only when the check fails, which means the list is not
      // empty, so front() is never called on an empty list.
      EXPECT_TRUE(warnings.empty()) << c.min << ": " << warnings.front().message;
      continue;
    }
    // Must be an ASSERT: the lines below index the first warning and need it to exist.
    ASSERT_EQ(warnings.size(), 1u) << c.min;
    EXPECT_EQ(warnings[0].level, telemetry::Level::Warn);
    EXPECT_NE(warnings[0].message.find(c.warning), std::string::npos) << warnings[0].message;
  }
}

// The received flag is logged as backend_update_required and the result as
// computed_update_required. Here 2.6.2 is below 2.7.0, so a received false is corrected to true
// and both values must appear.
TEST(NormalizeVersionInfo, TheCorrectionNamesBothFlags) {
  test::LogCapture logs;
  (void)normalize_version_info(block("2.7.0", false), "2.6.2");
  const auto w = logs->matching("Corrigindo flag update_required inconsistente com min_version");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(field(w[0], "current_version"), "2.6.2");
  EXPECT_EQ(field(w[0], "min_version"), "2.7.0");
  EXPECT_EQ(field(w[0], "backend_update_required"), "false");
  EXPECT_EQ(field(w[0], "computed_update_required"), "true");
}

// A bare pair without outer braces, so that reply can put other pairs before it. FLAGS stands
// outside quotes and can be replaced by any kind of JSON value.
const char* kVersion =
    R"("version_info": {"min_version": "2.0.0", "recommended_version": "2.6.2",
        "latest_version": "2.7.0", "update_required": false, "update_available": true,
        "force_update": false, "store_url": "https://x/dl", "release_notes": "notas",
        "feature_flags": FLAGS})";

// Joins head, the version block and the braces into one object. head must end with a comma, as the
// version_info pair follows it directly. The default flags list "b" before "a", which lets
// AcceptedReplies see the keys come out sorted.
std::string reply(std::string flags = "{\"b\": [1, {\"c\": null}], \"a\": true}",
                  std::string head = R"("success": true, "message": "ok", )") {
  std::string version = kVersion;
  version.replace(version.find("FLAGS"), 5, flags);
  return "{" + head + version + "}";
}

TEST(StartupResponse, AcceptedReplies) {
  // White space before and after the object is allowed, while any other trailing text is refused
  // in RefusedReplies.
  auto v = read_startup_response(" \n" + reply() + "\n\t ");
  ASSERT_TRUE(v) << v.error();
  // Comparing the dumped text also fixes key order: the block's own fields keep the order written
  // here, while the keys inside feature_flags come out sorted.
  EXPECT_EQ(v->to_json().dump(),
            R"({"min_version":"2.0.0","recommended_version":"2.6.2","latest_version":"2.7.0",)"
            R"("update_required":false,"update_available":true,"force_update":false,)"
            R"("store_url":"https://x/dl","release_notes":"notas",)"
            R"("feature_flags":{"a":true,"b":[1,{"c":null}]}})");

  // feature_flags takes any JSON value unchanged, null included; leaving the key out is still an
  // error.
  for (const char* flags : {"null", "[1,\"x\"]", "\"on\"", "3.5", "false"}) {
    auto with = read_startup_response(reply(flags));
    ASSERT_TRUE(with) << flags << ": " << with.error();
    EXPECT_EQ(with->feature_flags, json::parse(flags));
  }

  // Optional texts absent or null, "success" false, unknown keys at both levels.
  const std::string sparse =
      R"({"extra": {"deep": [1]}, "success": false, "message": "",
          "version_info": {"min_version": "1", "recommended_version": "1", "latest_version": "1",
          "update_required": true, "update_available": false, "force_update": false,
          "release_notes": null, "feature_flags": {}, "novo": 1}})";
  auto s = read_startup_response(sparse);
  ASSERT_TRUE(s) << s.error();
  // An absent store_url and a null release_notes both end as an empty optional.
  EXPECT_EQ(s->store_url, std::nullopt);
  EXPECT_EQ(s->release_notes, std::nullopt);
  EXPECT_TRUE(s->update_required);
  EXPECT_EQ(s->to_json()["store_url"], nullptr);
}

TEST(StartupResponse, RefusedReplies) {
  // The flags are the plain number 1, so that without can cut feature_flags like any other pair.
  const std::string good = reply("1");
  // The pair of `key` (a plain value) and the comma that follows it or goes before it.
  const auto without = [&](std::string_view key) {
    std::string text = good;
    const auto at = text.find("\"" + std::string(key) + "\"");
    const auto end = text.find_first_of(",}", at);
    // For a pair followed by a comma, the pair and that comma go. The last pair of an object ends
    // at the brace instead, so the cut runs from the comma before it up to the brace, which stays.
    // Both ways leave valid JSON, so the refusal comes from the missing field and not from broken
    // syntax.
    if (text[end] == ',') {
      text.erase(at, end + 1 - at);
    } else {
      const auto comma = text.rfind(',', at);
      text.erase(comma, end - comma);
    }
    return text;
  };
  struct Case {
    std::string body, error_part;
  };
  // Duplicate keys are refused at every level tried here: at the top, inside feature_flags, and
  // inside the otherwise ignored "extra", even when both values are equal. message may be empty
  // but not null, and success must be a boolean, not the text "true".
  const Case cases[] = {
      {without("success"), "missing field `success`"},
      {without("message"), "missing field `message`"},
      {R"({"success": true, "message": "ok"})", "missing field `version_info`"},
      {without("min_version"), "missing field `min_version`"},
      {without("force_update"), "missing field `force_update`"},
      {without("feature_flags"), "missing field `feature_flags`"},
      {reply("{}", R"("success": true, "message": null, )"), "message"},
      {reply("{}", R"("success": "true", "message": "ok", )"), "success"},
      {reply("{}", R"("success": true, "success": true, "message": "ok", )"),
       "duplicate field `success`"},
      {reply(R"({"x": 1, "x": 2})"), "duplicate field `x`"},
      {reply("{}", R"("extra": {"k": 1, "k": 1}, "success": true, "message": "ok", )"),
       "duplicate field `k`"},
      {good + " x", "line"},
      {good + "{}", "line"},
      {"<html><body>502 Bad Gateway</body></html>", "line 1"},
      {"Unknown error", "line 1"},
      {"", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    auto v = read_startup_response(c.body);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(v) << c.body;
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << c.body << " -> " << v.error();
  }
}

TEST(StartupResponse, NeutralBlock) {
  // The neutral block repeats the given version three times, so it never asks for an update. Its
  // missing texts are written as null rather than left out.
  EXPECT_EQ(neutral_version_info("2.6.2").to_json().dump(),
            R"({"min_version":"2.6.2","recommended_version":"2.6.2","latest_version":"2.6.2",)"
            R"("update_required":false,"update_available":false,"force_update":false,)"
            R"("store_url":null,"release_notes":null,"feature_flags":{}})");
}

}  // namespace
}  // namespace tovrel::interface::system
