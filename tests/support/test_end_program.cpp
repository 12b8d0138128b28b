#include <gtest/gtest.h>

#include "actors/registry.hpp"
#include "main/termination.hpp"
#include "platform/allocator.hpp"
#include "support/actor_system_end.hpp"
#include "support/test_end.hpp"

namespace tovrel::test {
namespace {

// The actor system starts once per process and has no stop, so after the test that started it
// its watchers and workers would go on finding, claiming and sending the rows of every later
// test's database (each test publishes its own). Once that test has ended, they are stopped as
// the program's clean end stops them, and the task pool is left to go idle.
class ActorSystemQuiescer : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (stopped_ || !actors::ACTOR_REGISTRY().is_set()) return;
    stopped_ = true;
    end_actor_system(actors::ACTOR_REGISTRY());
  }
  bool stopped_ = false;
};

}  // namespace

void begin_test_program() {
  platform::cap_allocator_arenas();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ActorSystemQuiescer);
}

void end_test_program() { main::end_cleanly(main::kCleanEndLimit); }

}  // namespace tovrel::test
