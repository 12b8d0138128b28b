/*
 * Checks how a filter variable's text decides which events pass, first on the filter alone and
 * then installed in front of the layers. `from_variable` accepts any text and falls back to "info"
 * when it cannot be used, while `parse` reports the refusal. The last test changes the
 * process-wide filter and puts the default back at its end.
 */
#include "telemetry/filter.hpp"
#include "support/telemetry/layers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrel::telemetry {
namespace {

TEST(DirectiveFilter, DecidesByLevelAndMostSpecificTarget) {
  struct Case {
    std::optional<std::string> value;  // nullopt: variable unset
    Level level;
    std::string target;
    bool passes;
  };
  // The longest target prefix that matches decides, wherever it stands in the list. With
  // "app=error,app::database=trace", `app::database::x` matches both and takes trace, so Trace
  // passes; `app::http` matches just `app`, so Warn is stopped. Numbers also name levels: "2" lets
  // Warn through but not Info, and "0" stops even Error.
  const std::vector<Case> cases = {
      {std::nullopt, Level::Info, "app::x", true},
      {std::nullopt, Level::Debug, "app::x", false},
      {std::nullopt, Level::Error, "upload.worker", true},
      {"warn", Level::Info, "app::x", false},
      {"warn", Level::Warn, "app::x", true},
      {"WARN", Level::Warn, "app::x", true},
      {"app=loud", Level::Info, "app::x", true},  // rejected whole: behaves as "info"
      {"app=loud", Level::Debug, "app::x", false},
      {"debug,app=loud", Level::Debug, "other", false},
      {"", Level::Error, "app::x", false},  // no directive: nothing passes
      {" , ", Level::Error, "app::x", false},
      {"\xff\xfe", Level::Info, "app::x", true},  // not UTF-8: "info"
      {"\xff\xfe", Level::Debug, "app::x", false},
      {"app::database=debug", Level::Debug, "app::database::helpers", true},
      {"app::database=debug", Level::Error, "app::http", false},  // no directive matches
      {"app::data=debug", Level::Debug, "app::database", true},   // plain text prefix
      {"info,app::database=debug", Level::Debug, "app::database::pool", true},
      {"info,app::database=debug", Level::Debug, "app::http", false},
      {"app=error,app::database=trace", Level::Trace, "app::database::x", true},
      {"app=error,app::database=trace", Level::Warn, "app::http", false},
      {"app::database=trace,app=error", Level::Trace, "app::database::x",
       true},  // order irrelevant
      {"warn,upload=debug", Level::Debug, "upload.worker", true},
      {"upload.worker=off,info", Level::Error, "upload.worker", false},
      {"upload.worker=off,info", Level::Info, "upload.sync", true},
      {"app::x=info,app::x=error", Level::Warn, "app::x", false},  // later duplicate wins
      {"App::x=error", Level::Error, "app::x", false},             // targets are case-sensitive
      {"2", Level::Warn, "app::x", true},
      {"2", Level::Info, "app::x", false},
      {"0", Level::Error, "app::x", false},
      {"app::x", Level::Trace, "app::x::y", true},      // a bare target enables every level
      {"app[span]=debug", Level::Debug, "app", false},  // unsupported: "info"
      {"=debug", Level::Info, "app", true},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an unset variable, which means "info"; an empty string is a
    // different case and lets nothing pass.
    const auto filter = DirectiveFilter::from_variable(c.value ? c.value->c_str() : nullptr);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << "value=" << (c.value ? *c.value : "<unset>") << " level=" << level_name(c.level)
        << " target=" << c.target;
  }
}

TEST(DirectiveFilter, ParseRefusesAnyBadDirective) {
  // One bad directive spoils the list, even next to a good one. `from_variable` then uses "info",
  // which is why "debug,app=loud" stops a Debug event above.
  EXPECT_FALSE(DirectiveFilter::parse("info,app=loud").has_value());
  // A level must follow `=`, whereas a bare target without `=` is valid.
  EXPECT_FALSE(DirectiveFilter::parse("app=").has_value());
  // An empty list is valid: it is a filter with no directives, not an error.
  EXPECT_TRUE(DirectiveFilter::parse("").has_value());
  EXPECT_TRUE(DirectiveFilter::parse("info, app::x = debug").has_value());
}

TEST(DirectiveFilter, InstalledFilterStopsEventsBeforeLayers) {
  auto capture = std::make_shared<CaptureLayer>();
  const auto id = add_layer(capture);
  // From here Info is stopped and Warn passes; the empty filter below stops Error too.
  install_filter(DirectiveFilter::from_variable("warn"));
  info("app::x", "hidden");
  warn("app::x", "shown");
  install_filter(DirectiveFilter::from_variable(""));
  error("app::x", "hidden too");
  remove_layer(id);
  // The filter is shared by the whole process, so the default must return before another test
  // logs.
  set_filter(nullptr);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "shown");
}

}  // namespace
}  // namespace tovrel::telemetry
