/*
 * Checks a cache that answers whether a file name already exists in a target's folder, loading the
 * folder's set of names on the first question. Loaders passed to the cache replace the database
 * query and count their calls, which shows when an answer came from memory. The concurrent tests
 * use promises to hold a load open at a chosen moment, so their order of events does not depend on
 * timing. Others cover the name matching rule, invalidation by target, failed loads and a poisoned
 * lock.
 */
#include "database/repositories/target_midias_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories::target_midias_cache {
namespace {

using namespace std::chrono_literals;

// Builds the shared, read-only set that a loader hands to the cache.
SharedNames names(std::initializer_list<std::string> list) {
  return std::make_shared<const NameSet>(list.begin(), list.end());
}

TEST(MatchesInSetTest, ExactOrWithoutLastExtension) {
  struct Case {
    std::vector<std::string> remote;
    std::string local;
    bool expected;
  };
  // The local name is tried as it is, then without its last extension: "archive.tar.gz" becomes
  // "archive.tar", and "name." becomes "name". Remote names are not shortened, hence no match in
  // the reverse direction.
  const std::vector<Case> cases = {
      {{"IMG_1.jpg"}, "IMG_1.jpg", true},
      {{"IMG_1"}, "IMG_1.jpg", true},
      {{"IMG_1.jpg"}, "IMG_1", false},      // not the reverse
      {{"IMG_1.jpg"}, "IMG_1.JPG", false},  // case matters
      {{"img_1.jpg"}, "IMG_1.jpg", false},
      {{"archive.tar"}, "archive.tar.gz", true},
      {{"archive"}, "archive.tar.gz", false},  // only the last extension is stripped
      {{""}, ".jpg", false},                   // a leading dot is no extension
      {{".jpg"}, ".jpg", true},
      {{"name"}, "name.", true},
      {{}, "IMG_1.jpg", false},
      {{"café.jpg"}, "cafe\xcc\x81.jpg", false},  // no Unicode normalisation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    const NameSet set(c.remote.begin(), c.remote.end());
    EXPECT_EQ(matches_in_set(set, c.local), c.expected);
  }
}

// A loader answering from a fixed table and counting its calls per key.
struct FakeLoader {
  std::map<std::pair<std::string, std::int64_t>, std::vector<std::string>> rows;
  std::map<std::pair<std::string, std::int64_t>, int> calls;
  std::mutex mutex;

  // The returned function points back to this object, so the tests declare the fake before the
  // cache and it outlives it.
  NamesLoader loader() {
    return [this](const std::string& target,
                  std::int64_t folder) -> std::expected<SharedNames, std::string> {
      std::lock_guard lock(mutex);
      ++calls[{target, folder}];
      // Indexing adds an empty list for an unknown key, so a folder without rows loads as an empty
      // set, not as an error.
      const auto& list = rows[{target, folder}];
      return std::make_shared<const NameSet>(list.begin(), list.end());
    };
  }
};

TEST(NamesCacheTest, LoadsOncePerKeyAndRootSharesFolderZero) {
  FakeLoader fake;
  fake.rows[{"t1", 0}] = {"root.jpg"};
  fake.rows[{"t1", 7}] = {"IMG_1"};
  NamesCache cache(fake.loader());

  EXPECT_EQ(cache.contains("t1", 7, "IMG_1.jpg"), true);
  EXPECT_EQ(cache.contains("t1", 7, "other.jpg"), false);
  EXPECT_EQ(cache.contains("t1", 7, "IMG_1"), true);
  // Three lookups, one of them a miss on the name, cost a single load.
  EXPECT_EQ((fake.calls[{"t1", 7}]), 1);

  // No folder and folder 0 are the same key, so the second lookup adds no load.
  EXPECT_EQ(cache.contains("t1", std::nullopt, "root.jpg"), true);
  EXPECT_EQ(cache.contains("t1", 0, "root.jpg"), true);
  EXPECT_EQ((fake.calls[{"t1", 0}]), 1);

  // An empty folder is cached like any other set.
  EXPECT_EQ(cache.contains("t1", 9, "a.jpg"), false);
  EXPECT_EQ(cache.contains("t1", 9, "b.jpg"), false);
  EXPECT_EQ((fake.calls[{"t1", 9}]), 1);
  // `cached` looks without loading: null means the key is not stored, while an empty set means it
  // was loaded and had no names.
  ASSERT_NE(cache.cached("t1", 9), nullptr);
  EXPECT_TRUE(cache.cached("t1", 9)->empty());
}

TEST(NamesCacheTest, InvalidateDropsEveryFolderOfTheTargetOnly) {
  FakeLoader fake;
  NamesCache cache(fake.loader());
  // "t10" begins with "t1", so dropping entries by a text prefix instead of the exact target would
  // remove it too.
  for (const auto& [t, f] : std::vector<std::pair<std::string, std::int64_t>>{
           {"t1", 0}, {"t1", 5}, {"t2", 0}, {"t10", 5}}) {
    ASSERT_TRUE(cache.contains(t, f, "x"));
  }
  const SharedNames held = cache.cached("t1", 5);
  cache.invalidate("t1");
  EXPECT_EQ(cache.cached("t1", 0), nullptr);
  EXPECT_EQ(cache.cached("t1", 5), nullptr);
  EXPECT_NE(cache.cached("t2", 0), nullptr);
  EXPECT_NE(cache.cached("t10", 5), nullptr);
  EXPECT_NE(held, nullptr);  // a caller's reference outlives the invalidation

  // The folder was empty at its first load; finding the new name proves that the set was loaded
  // again.
  fake.rows[{"t1", 5}] = {"new.jpg"};
  EXPECT_EQ(cache.contains("t1", 5, "new.jpg"), true);
  EXPECT_EQ((fake.calls[{"t1", 5}]), 2);
  EXPECT_EQ((fake.calls[{"t2", 0}]), 1);
}

TEST(NamesCacheTest, LoadFailureIsReturnedAndNotCached) {
  int calls = 0;
  NamesCache cache(
      [&](const std::string&, std::int64_t) -> std::expected<SharedNames, std::string> {
        // Fails on the first call and succeeds afterwards, as a passing disk error would.
        if (++calls == 1)
          return std::unexpected(std::string("Erro ao ler nome do cache: disk I/O error"));
        return names({"a.jpg"});
      });
  EXPECT_EQ(cache.contains("t", 1, "a.jpg").error(), "Erro ao ler nome do cache: disk I/O error");
  // Nothing was stored for the failure, so the next lookup queries again instead of repeating the
  // error.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.contains("t", 1, "a.jpg"), true);
  EXPECT_EQ(calls, 2);
}

// While one caller's load is blocked, lookups of loaded keys, invalidations and other loads all
// proceed: the query runs with no lock held.
TEST(NamesCacheTest, NoLockIsHeldWhileLoading) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<int> blocked_loads{0};
  NamesCache cache(
      [&](const std::string& target, std::int64_t) -> std::expected<SharedNames, std::string> {
        // Blocks the first load of "slow" alone; the counter is not touched for other targets.
        if (target == "slow" && blocked_loads++ == 0) {
          entered.set_value();
          released.wait();
          return names({"old.jpg"});
        }
        return names({"x.jpg"});
      });
  ASSERT_EQ(cache.contains("fast", 0, "x.jpg"), true);

  auto slow = std::async(std::launch::async, [&] { return cache.contains("slow", 0, "old.jpg"); });
  // Waits until the slow load is inside its query, so everything below runs while it is pending.
  entered.get_future().wait();

  // Runs on its own thread so that a lock held during the load shows up as a timeout and not as a
  // hung test.
  auto others = std::async(std::launch::async, [&] {
    const bool hit = cache.contains("fast", 0, "x.jpg").value_or(false);
    cache.invalidate("fast");
    const bool reload = cache.contains("other", 3, "x.jpg").value_or(false);
    cache.invalidate("slow");
    return hit && reload;
  });
  const bool finished = others.wait_for(5s) == std::future_status::ready;
  // Must come before the assertion: a future from `std::async` waits for its task when destroyed,
  // so leaving early with the load still blocked would hang.
  release.set_value();
  ASSERT_TRUE(finished) << "a cache operation waited for a running query";
  EXPECT_TRUE(others.get());
  EXPECT_EQ(slow.get(), true);
  // The invalidation ran before the slow load stored its set, so that set stays until the next one.
  EXPECT_NE(cache.cached("slow", 0), nullptr);
}

// Two misses of one key both query; the first set stored wins and both answer from it.
TEST(NamesCacheTest, ConcurrentMissesKeepTheFirstStoredSet) {
  std::promise<void> second_loaded;
  std::shared_future<void> second_done = second_loaded.get_future().share();
  std::atomic<int> loads{0};
  NamesCache cache(
      [&](const std::string&, std::int64_t) -> std::expected<SharedNames, std::string> {
        // The first load to start waits until the other lookup has finished, so its set arrives
        // second.
        if (loads++ == 0) {
          second_done.wait();  // the first load finishes last
          return names({"first.jpg"});
        }
        return names({"second.jpg"});
      });
  // The loop below waits until this thread has entered the loader, which makes the lookup on the
  // main thread the second load.
  auto first = std::async(std::launch::async, [&] { return cache.contains("t", 0, "first.jpg"); });
  while (loads.load() == 0) std::this_thread::yield();
  EXPECT_EQ(cache.contains("t", 0, "second.jpg"), true);
  second_loaded.set_value();
  // Its own load did contain "first.jpg", but that set came too late and was dropped in favour of
  // the stored one.
  EXPECT_EQ(first.get(), false);  // the stored set is the second one
  EXPECT_EQ(loads.load(), 2);
  EXPECT_TRUE(cache.cached("t", 0)->contains("second.jpg"));
}

TEST(NamesCacheTest, PoisonedLockIsReportedEveryTime) {
  test::LogCapture capture;
  FakeLoader fake;
  NamesCache cache(fake.loader());
  // Tests that the lookup succeeded, not that the name was found: the set is empty, so the answer
  // inside is false.
  ASSERT_TRUE(cache.contains("t", 0, "a"));
  cache.poison();

  EXPECT_EQ(cache.contains("t", 0, "a").error(), "Cache read lock poisoned");
  // Asked twice because the first error must not clear the poisoned state.
  EXPECT_EQ(cache.contains("t", 0, "a").error(), "Cache read lock poisoned");
  // The failure of `invalidate` is checked through its log entry, which has to name the target
  // that was not dropped.
  cache.invalidate("t");

  EXPECT_EQ(capture->matching("[TargetMidiasCache] read lock poisoned").size(), 2u);
  const auto inval = capture->matching("[TargetMidiasCache] write lock poisoned em invalidate");
  ASSERT_EQ(inval.size(), 1u);
  EXPECT_EQ(inval[0].level, telemetry::Level::Error);
  ASSERT_NE(inval[0].find("target_id"), nullptr);
  EXPECT_EQ(telemetry::value_text(inval[0].find("target_id")->value), "t");
  EXPECT_NE(inval[0].find("error"), nullptr);
  // The set loaded before the poisoning is still stored, and `size` still answers.
  EXPECT_EQ(cache.size(), 1u);  // nothing removed
}

}  // namespace
}  // namespace tovrel::database::repositories::target_midias_cache
