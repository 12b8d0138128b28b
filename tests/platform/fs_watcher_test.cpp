/*
 * Pins down the text that events and watch errors are turned into, and the behaviour of the fake
 * watchers other tests rely on. With the fake, a factory ties each watcher to a channel, events
 * sent by index arrive in that channel, and destroying the watcher closes it.
 */
#include "platform/fs_watcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/platform/fake_fs_watchers.hpp"

namespace tovrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(FsEvent, DescribesKindsAndPaths) {
  struct Case {
    FsEventKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {FsEventKind::any(), "Any"},
      {FsEventKind::other(), "Other"},
      {FsEventKind::creation(FsCreate::Folder), "Create(Folder)"},
      {FsEventKind::modification(FsModify::Data), "Modify(Data)"},
      {FsEventKind::name_change(FsRename::From), "Modify(Name(From))"},
      {FsEventKind::access_of(FsAccess::Close, FsAccessMode::Write), "Access(Close(Write))"},
      {FsEventKind::access_of(FsAccess::Read), "Access(Read)"},
      {FsEventKind::removal(FsRemove::Other), "Remove(Other)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind.describe(), c.text);

  // The quotes in the first path come out escaped, and the byte FF, which is never valid UTF-8,
  // becomes the replacement character EF BF BD.
  const FsEvent event{FsEventKind::creation(FsCreate::File), {"/a/\"b\".jpg", "/c\xff"}, false};
  EXPECT_EQ(event.describe(),
            "Event { kind: Create(File), paths: [\"/a/\\\"b\\\".jpg\", \"/c\xEF\xBF\xBD\"] }");
  // The rescan part is printed only when set; the event above has it false and shows none.
  EXPECT_EQ((FsEvent{FsEventKind::other(), {"/r"}, true}).describe(),
            "Event { kind: Other, paths: [\"/r\"], rescan: true }");
  EXPECT_EQ(no_path_found_text("/p"), "No path was found. about [\"/p\"]");
}

TEST(FakeFsWatchers, RecordsWatchesInjectsFailuresAndClosesOnDrop) {
  FakeFsWatchers fakes;
  auto factory = fakes.factory();

  fakes.fail_next_create("Too many open files (os error 24)");
  auto refused = factory(FsChannel::create());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many open files (os error 24)");

  auto channel = FsChannel::create();
  auto made = factory(channel);
  ASSERT_TRUE(made);
  auto watcher = std::move(*made);
  fakes.fail_next_watch("boom");
  EXPECT_EQ(watcher->watch("/r", true), std::unexpected(std::string("boom")));
  EXPECT_TRUE(watcher->watch("/r", false));
  // The watch that failed is recorded as well, in call order.
  EXPECT_EQ(fakes.watches(), (std::vector<FakeFsWatchers::Watch>{{"/r", true}, {"/r", false}}));
  // The refused creation counts too, which is why the live watcher has index 1 below.
  EXPECT_EQ(fakes.created(), 2u);
  EXPECT_TRUE(fakes.wait_for_created(2, 0ms));

  const FsEvent event{FsEventKind::other(), {"/r"}, true};
  EXPECT_TRUE(fakes.alive(1));
  EXPECT_TRUE(fakes.send(1, event));
  EXPECT_EQ(channel->try_recv(), std::optional<FsMessage>(event));
  watcher.reset();
  EXPECT_FALSE(fakes.alive(1));
  EXPECT_TRUE(channel->closed());
  EXPECT_FALSE(fakes.send(1, event));
  // An index that was never created is answered with false, like a dropped watcher.
  EXPECT_FALSE(fakes.send(7, event));
}

}  // namespace
}  // namespace tovrel::platform
