// When a polling tick redraws the tray: something visible changed or uploads run, and the last
// tray interaction lies at least 5 whole seconds back.
#include "modules/tray/polling.hpp"

#include <gtest/gtest.h>

namespace tovrel::modules::tray {
namespace {

// Nothing changed since the last refresh, the last interaction long ago.
TickFacts quiet() {
  return {.total_in_queue = 3,
          .active_now = 0,
          .paused = false,
          .last_queue_count = 3,
          .last_paused = false,
          .locale_version = 7,
          .drawn_locale_version = 7,
          .now = 1'000'000,
          .last_interaction = 0};
}

TEST(TrayTick, RedrawsOnlyForAVisibleChangeOutsideTheHold) {
  struct Case {
    const char* name;
    void (*change)(TickFacts&);
    TickDecision expected;
  };
  const Case cases[] = {
      {"nothing changed", [](TickFacts&) {}, TickDecision::nothing_to_show},
      {"queue total changed", [](TickFacts& f) { f.total_in_queue = 0; }, TickDecision::redraw},
      {"first tick: -1 equals no total",
       [](TickFacts& f) {
         f.last_queue_count = -1;
         f.total_in_queue = 0;
       },
       TickDecision::redraw},
      {"pause switched", [](TickFacts& f) { f.paused = true; }, TickDecision::redraw},
      {"uploads running", [](TickFacts& f) { f.active_now = 1; }, TickDecision::redraw},
      {"language changed", [](TickFacts& f) { f.locale_version = 8; }, TickDecision::redraw},
      {"interaction 4 s ago",
       [](TickFacts& f) {
         f.active_now = 2;
         f.last_interaction = f.now - 4;
       },
       TickDecision::held},
      {"interaction in this second",
       [](TickFacts& f) {
         f.locale_version = 8;
         f.last_interaction = f.now;
       },
       TickDecision::held},
      {"interaction 5 s ago",
       [](TickFacts& f) {
         f.active_now = 2;
         f.last_interaction = f.now - 5;
       },
       TickDecision::redraw},
      {"interaction stamped ahead of the clock",
       [](TickFacts& f) {
         f.paused = true;
         f.last_interaction = f.now + 60;
       },
       TickDecision::held},
      {"held but nothing to show", [](TickFacts& f) { f.last_interaction = f.now; },
       TickDecision::nothing_to_show},
  };
  for (const auto& c : cases) {
    auto facts = quiet();
    c.change(facts);
    EXPECT_EQ(decide_tick(facts), c.expected) << c.name;
  }
}

// A click at some instant within second S holds the tray until the whole-second clock reads
// S + 5: between 4 and 5 real seconds.
TEST(TrayTick, TheHoldEndsBetweenFourAndFiveSecondsAfterAClick) {
  auto facts = quiet();
  facts.active_now = 1;
  facts.last_interaction = 500;
  for (std::int64_t now = 500; now < 505; ++now) {
    facts.now = now;
    EXPECT_EQ(decide_tick(facts), TickDecision::held) << now;
  }
  facts.now = 505;
  EXPECT_EQ(decide_tick(facts), TickDecision::redraw);
}

}  // namespace
}  // namespace tovrel::modules::tray
