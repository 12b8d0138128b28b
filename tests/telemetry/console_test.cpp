/*
 * Pins down the exact text of a console log line and checks that the layer hands its sink one
 * finished line per event. `sample` varies just the level, so the expected strings can be written
 * out in full.
 */
#include "telemetry/console.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tovrel::telemetry {
namespace {

using namespace std::chrono;

Event sample(Level level) {
  Event e;
  e.level = level;
  e.target = "app::database::helpers";
  e.message = "[Database] - erro SQL";
  e.fields = {{"error", "disk I/O error"}, {"retries", 2u}, {"ok", false}};
  e.time = sys_days{2025y / 3 / 1} + 12h + 5min + 7s + microseconds(42);
  // The printed location starts at `src/`; the build folder in front of it is cut off.
  e.file = "/home/build/tovrel/src/database/helpers.cpp";
  e.line = 88;
  return e;
}

TEST(LineFormat, PlainLineCarriesEveryPartInOrder) {
  EXPECT_EQ(
      format_line(sample(Level::Warn), false),
      "2025-03-01T12:05:07.000042Z  WARN app::database::helpers: src/database/helpers.cpp:88: "
      "[Database] - erro SQL error=disk I/O error retries=2 ok=false\n");
  auto e = sample(Level::Error);
  e.fields.clear();
  // Without a file the whole location part goes, although `line` is still 88.
  e.file = "";
  EXPECT_EQ(format_line(e, false),
            "2025-03-01T12:05:07.000042Z ERROR app::database::helpers: [Database] - erro SQL\n");
}

TEST(LineFormat, ColoursOnlyWhenAsked) {
  const auto coloured = format_line(sample(Level::Error), true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_EQ(format_line(sample(Level::Error), false).find('\x1b'), std::string::npos);

  // Unset and empty both leave colours on; a value such as "1" turns them off.
  EXPECT_TRUE(colours_wanted(nullptr));
  EXPECT_TRUE(colours_wanted(""));
  EXPECT_FALSE(colours_wanted("1"));
}

TEST(ConsoleLayer, WritesEachEventAsOneLine) {
  std::string out;
  ConsoleLayer layer(false, [&](std::string_view line) { out += line; });
  layer.on_event(sample(Level::Info));
  layer.on_event(sample(Level::Debug));
  // Levels are right-aligned to five characters, so INFO gets one more space than DEBUG.
  EXPECT_NE(out.find("  INFO app::database"), std::string::npos);
  EXPECT_NE(out.find(" DEBUG app::database"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

}  // namespace
}  // namespace tovrel::telemetry
