// What the window decides without a display: which documents are the app's own, which links
// leave for the browser, the paths of a drop, the picker's case-blind globs and how a call's
// text is read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/shell/ipc_call.hpp"
#include "main/shell/window_dialogs.hpp"
#include "main/shell/window_shell.hpp"

namespace tovrel::main::shell {
namespace {

// Each side is capped on its own, not scaled in proportion: 1400x900 on a 1920x720 screen keeps
// its width and becomes 1400x720. A 0x0 screen means the size is unknown and must leave the window
// alone, since taking it as a real limit would give an empty window.
TEST(WindowRules, TheWindowIsShrunkToItsScreenOnly) {
  struct Case {
    WindowSize size, screen, fitted;
  };
  const Case cases[] = {
      {{1400, 900}, {1920, 1080}, {1400, 900}},  // fits
      {{1400, 900}, {1280, 720}, {1280, 720}},   // 2560x1440 at 2x
      {{1400, 900}, {1920, 720}, {1400, 720}},   // one side only
      {{1400, 900}, {0, 0}, {1400, 900}},        // no screen known
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_window_size(c.size, c.screen), c.fitted)
        << c.size.width << "x" << c.size.height << " on " << c.screen.width << "x"
        << c.screen.height;
  }
}

TEST(WindowRules, AppOriginIsExactlyAppLocalhost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"app://localhost/index.html", true},
      {"app://localhost/albums?x=1#y", true},
      {"app://localhost", true},
      {"APP://localhost/", true},
      {"app://localhost:8080/", false},
      {"app://user@localhost/", false},
      {"app://localhost.evil/", false},
      {"app://other/", false},
      {"http://localhost/", false},
      {"https://app.tovrel.com/", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"", false},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(is_app_origin_uri(uri), expected) << uri;
}

// The answer depends on the scheme, so http passes even for a loopback host with a port. The app's
// own address is false as well: false means "not for the browser", which is not the same as "may
// not be shown".
TEST(WindowRules, OnlyWebAndMailLinksLeaveForTheBrowser) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://tovrel.com/ajuda", true},  {"http://127.0.0.1:3000/", true},
      {"mailto:suporte@tovrel.com", true}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},      {"app://localhost/", false},
      {"tovrel://upload?files=/a", false}, {"not a url", false},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(is_external_link(uri), expected) << uri;
}

// An entry that is no local file, or no URI, is skipped without failing the rest, and the order is
// kept. Percent escapes are decoded as UTF-8 bytes: %C3%A9 becomes é and %20 a space.
TEST(WindowRules, DroppedPathsAreTheLocalFilesOfTheUriList) {
  EXPECT_EQ(dropped_paths({"file:///home/ana/IMG_0001.JPG", "https://example.com/a.jpg",
                           "file:///home/ana/f%C3%A9rias/v%C3%ADdeo%201.mov", "not a uri"}),
            (std::vector<std::string>{"/home/ana/IMG_0001.JPG", "/home/ana/férias/vídeo 1.mov"}));
  EXPECT_TRUE(dropped_paths({}).empty());
}

TEST(WindowRules, ExtensionGlobsIgnoreLetterCaseAndQuoteGlobCharacters) {
  // Each letter turns into a class of its two cases, while a digit stays as it is, so MP4 ends in
  // a bare 4. The characters *, ?, [ and ] are put in a class of their own, so that they match
  // themselves instead of acting as wildcards.
  EXPECT_EQ(case_insensitive_glob("jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(case_insensitive_glob("MP4"), "*.[mM][pP]4");
  EXPECT_EQ(case_insensitive_glob("a*b?[c]"), "*.[aA][*][bB][?][[][cC][]]");
}

TEST(WindowRules, CallTextIsReadOnceForBothTransports) {
  auto call = parse_ipc_call(R"({"id":3,"cmd":"get_queue_items","args":{"targetId":"7"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->cmd, "get_queue_items");
  EXPECT_EQ(call->args, nlohmann::json({{"targetId", "7"}}));
  EXPECT_FALSE(call->args_error);

  // A repeated key inside the arguments does not fail the parse: the command is still known and
  // the fault is carried in args_error. The outer error is kept for calls that name no usable
  // command.
  auto twice = parse_ipc_call(R"({"cmd":"store_token","args":{"token":"a","token":"b"}})");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->args_error);

  for (const auto* bad : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":1})"}) {
    auto refused = parse_ipc_call(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("invalid IPC request: ")) << refused.error();
  }
  // The padding alone is as long as the limit, so the text around it takes the call past it
  // whatever value kMaxCallBytes has.
  const std::string huge =
      R"({"cmd":"x","args":{"p":")" + std::string(kMaxCallBytes, 'a') + R"("}})";
  auto too_big = parse_ipc_call(huge);
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("exceed the limit"), std::string::npos);
}

// What both transports refuse before any handler sees the call, and what they let through.
TEST(WindowRules, DeepOrAmbiguousCallsAreRefusedWhole) {
  const auto nested = [](std::size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  // This wrapper adds two levels of its own, the call object and the args object, which count
  // towards the nesting limit.
  const auto call_with = [](const std::string& value) {
    return R"({"cmd":"save_system_logs","args":{"logs":)" + value + "}}";
  };
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> refusal;  // none: read, with the arguments as given
  };
  // The limit is 128 levels in all. nested(126) plus the two objects of call_with gives exactly
  // 128 and is read; one call object, 127 arrays and the inner {} make 129 and are refused. In the
  // text case the escaped quote must not end the string, or the bracket after it would be counted.
  const std::vector<Case> cases = {
      {"50,000 nested arrays", call_with(nested(50000)), std::string(kNestingTooDeepText)},
      {"nested objects one past the limit",
       R"({"cmd":"x","args":)" + std::string(127, '[') + "{}" + std::string(127, ']') + "}",
       std::string(kNestingTooDeepText)},
      {"deep and with a repeated key (the lenient reading)",
       R"({"cmd":"x","cmd":"y","args":)" + nested(200) + "}", std::string(kNestingTooDeepText)},
      {"exactly at the limit", call_with(nested(126)), std::nullopt},
      {"brackets inside a text do not count",
       call_with(R"([")" + std::string(300, '[') + R"(\"["])"), std::nullopt},
      {"a repeated command name", R"({"cmd":"get_preference","cmd":"get_unread_count","args":{}})",
       "invalid IPC request: duplicate field `cmd`"},
      {"repeated arguments", R"({"cmd":"x","args":{"a":1},"args":{"b":2}})",
       "invalid IPC request: duplicate field `args`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = parse_ipc_call(c.text);
    if (c.refusal) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.refusal);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_FALSE(read->args_error);
    }
  }
  // A huge repeated key is named, but cut.
  auto long_key = parse_ipc_call(R"({"cmd":"x",")" + std::string(100000, 'k') + R"(":1,")" +
                                 std::string(100000, 'k') + R"(":2})");
  // The key is 100000 bytes long, yet the message has to stay under 1200 and close with the key's
  // full length.
  ASSERT_FALSE(long_key);
  EXPECT_LT(long_key.error().size(), 1200U);
  EXPECT_TRUE(long_key.error().ends_with("… (100000 bytes)`")) << long_key.error().substr(1000);
}

}  // namespace
}  // namespace tovrel::main::shell
