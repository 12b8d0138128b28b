/*
 * Checks how a hold gathers file events until it is released. Kept events are merged by path,
 * release passes the merged list to the sink, and from then on keep turns events away so that the
 * caller handles them.
 */
#include "actors/monitoring/discovery/event_hold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::actors::monitoring::discovery {
namespace {

using platform::FsAccess;
using platform::FsAccessMode;
using platform::FsCreate;
using platform::FsEvent;
using platform::FsEventKind;

const auto kCreate = FsEventKind::creation(FsCreate::File);
const auto kClose = FsEventKind::access_of(FsAccess::Close, FsAccessMode::Write);

TEST(EventHold, KeepsOneEventPerPathInFirstOrderAndHandsThemOverOnce) {
  EventHold hold;
  std::vector<std::vector<FsEvent>> handed;
  hold.set_sink([&](std::vector<FsEvent> kept) { handed.push_back(std::move(kept)); });
  EXPECT_TRUE(hold.keep(FsEvent{.kind = kCreate, .paths = {"/r/b.jpg"}}, false));
  // An event naming two paths is taken apart: b.jpg is already held, so a.jpg alone is added
  // behind it.
  EXPECT_TRUE(hold.keep(FsEvent{.kind = kCreate, .paths = {"/r/a.jpg", "/r/b.jpg"}}, false));
  // The writer's close replaces the creation: the wait needs it.
  EXPECT_TRUE(hold.keep(FsEvent{.kind = kClose, .paths = {"/r/b.jpg"}}, true));
  // A later creation never takes a close's place.
  EXPECT_TRUE(hold.keep(FsEvent{.kind = kCreate, .paths = {"/r/b.jpg"}}, false));
  EXPECT_TRUE(handed.empty());

  hold.release();
  hold.release();
  ASSERT_EQ(handed.size(), 1u);
  // b.jpg keeps the first place its creation got, although the event kept for it is now the close.
  EXPECT_EQ(handed[0], (std::vector<FsEvent>{FsEvent{.kind = kClose, .paths = {"/r/b.jpg"}},
                                             FsEvent{.kind = kCreate, .paths = {"/r/a.jpg"}}}));
  // Once released, events are the caller's to handle.
  EXPECT_FALSE(hold.keep(FsEvent{.kind = kCreate, .paths = {"/r/c.jpg"}}, false));
  EXPECT_FALSE(hold.held());
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
