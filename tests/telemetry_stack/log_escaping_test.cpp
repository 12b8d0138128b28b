// A logged value never forges a line: the console, the daily file and the database copy write
// control characters escaped, whatever field or message carries them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/telemetry/layers.hpp"
#include "support/test_dirs.hpp"
#include "telemetry/console.hpp"
#include "telemetry_stack/db_layer.hpp"
#include "telemetry_stack/file_layer.hpp"

namespace tovrel::telemetry_stack {
namespace {

using telemetry::add_layer;
using telemetry::ConsoleLayer;
using telemetry::DebugValue;
using telemetry::error_field;
using telemetry::remove_layer;
using telemetry::warn;
using namespace std::chrono_literals;

std::string read_log(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One warning per case goes to the console layer, the file layer and a capture. Console and file
// text are checked directly, while the captured events are passed to db_log_entry to obtain the
// database copy.
TEST(LogEscaping, EveryLayerWritesControlCharactersEscaped) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  // The third text has an explicit length of 15 because the embedded zero byte would otherwise end
  // it. The c1 and ls rows hold the UTF-8 forms of U+0085, U+009B, U+2028 and U+2029, which are
  // escaped by code point and not byte by byte. The last row shows that ordinary accented letters
  // pass unchanged.
  const std::vector<Case> cases = {
      {"x\n2026-12-17T00:00:00.000000Z ERROR app::main: FORGED LINE",
       "x\\n2026-12-17T00:00:00.000000Z ERROR app::main: FORGED LINE"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("esc\x1b[31mred\0nul", 15), "esc\\u001b[31mred\\u0000nul"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"del\x7f", "del\\u007f"},
      {"c1\xc2\x85\xc2\x9b", "c1\\u0085\\u009b"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"fotos/São João/ç.jpg", "fotos/São João/ç.jpg"},
  };
  const auto dir = test::fresh_dir("logs");
  auto file =
      FileLayer::open({.folder = dir, .clock = [] { return std::chrono::system_clock::now(); }});
  ASSERT_TRUE(file.has_value()) << file.error();
  std::string console;
  // The callback appends to a local string by reference, so this layer has to be removed before
  // that string goes out of scope.
  auto console_layer =
      std::make_shared<ConsoleLayer>(false, [&](std::string_view line) { console += line; });
  const auto console_id = add_layer(console_layer);
  const auto file_id = add_layer(*file);
  test::LogCapture captured;

  for (const auto& c : cases) {
    // The same raw text travels in the message, a plain string field, an error field and a
    // DebugValue, so that each kind of value is checked for escaping.
    warn("app::single_instance", "[Teste] " + c.raw,
         {{"argv", c.raw}, error_field("error", c.raw), {"cwd", DebugValue{c.raw}}});
  }
  ASSERT_TRUE((*file)->wait_idle(5s));
  remove_layer(console_id);
  remove_layer(file_id);

  const std::string file_text = read_log(dir / log_file_name(std::chrono::system_clock::now()));
  const std::string& console_text = console;
  for (const std::string* text : {&console_text, &file_text}) {
    // A raw line feed in any value would raise this count above one line per case.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), static_cast<long>(cases.size()))
        << *text;
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
    // The search is for a single zero character; a string literal here would be an empty text,
    // which is found everywhere.
    EXPECT_EQ(text->find('\0'), std::string::npos);
  }
  const auto events = captured->events();
  // The sizes must agree before events and cases are paired by index below.
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.escaped);
    // Fields follow the message in the order they were passed, and the closing line feed proves
    // that nothing comes after them.
    const std::string fields =
        " argv=" + c.escaped + " error=" + c.escaped + " cwd=" + c.escaped + "\n";
    EXPECT_NE(console.find("[Teste] " + c.escaped + fields), std::string::npos) << console;
    EXPECT_NE(file_text.find("[Teste] " + c.escaped + fields), std::string::npos) << file_text;
    // The database copy: the message column and every field of its context.
    const auto entry = db_log_entry(events[i]);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->message, "[Teste] " + c.escaped);
    for (const char* key : {"argv", "error", "cwd"}) {
      ASSERT_TRUE(entry->metadata.has_value());
      EXPECT_EQ(entry->metadata->at(key), c.escaped) << key;
    }
  }
}

}  // namespace
}  // namespace tovrel::telemetry_stack
