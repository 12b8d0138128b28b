/*
 * Drives the queue actor against an SQLite database and checks how it claims pending rows in
 * batches, buffers them and hands them out one per request. A request tries to refill, answers
 * from the buffer, then tries to refill again, which is why several expected counts are two. A
 * claim that finds nothing opens a window during which later attempts are skipped. The tests call
 * the actor directly on their own thread with a clock they move by hand, except the last, which
 * runs it on a second thread through its channel. A claimed row is tracked twice, by its status in
 * the table and by a hold in this process.
 */
#include "actors/upload/queue_actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tovrel::actors::upload {
namespace {

namespace held = database::repositories::queue::held_uploads;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class QueueActorTest : public test::QueueTest {
 protected:
  // An actor on the published pool whose claims are counted, on a clock the test moves.
  QueueActor actor(QueueActorSettings settings = {}) {
    // The lambdas capture the fixture, so the actor must not outlive it. Any clock passed in is
    // replaced, while a claim passed in is kept and has to fill limits itself if the test counts
    // claims.
    settings.clock = [this] { return now; };
    if (!settings.claim) {
      settings.claim = [this](const database::PoolHandle& pool, std::size_t limit) {
        limits.push_back(limit);
        return database::repositories::queue::claim_pending_uploads_batch(pool, limit);
      };
    }
    return QueueActor(runtime::Channel<QueueMessage>::create(), std::move(settings));
  }

  // One request; the answer, or nothing.
  std::optional<ClaimedUpload> ask(QueueActor& a) {
    // handle runs on this thread, so it has finished before recv is called. The expectation
    // separates an answer without a row from no answer at all, since both return nullopt.
    auto [reply, answer] = runtime::oneshot<NextAnswer>();
    a.handle(NextUpload{.worker_id = 7, .reply = std::move(reply)});
    auto got = answer.recv();
    EXPECT_TRUE(got.has_value());
    return got ? std::move(got->row) : std::nullopt;
  }

  // Each row is one second younger than the one before, so the order by time matches the order of
  // the ids: r000, r001 and so on.
  void seed_many(int n) {
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "r%03d", i);
      seed(
          {.id = id, .updated_at = "datetime('2025-01-01', '+" + std::to_string(i) + " seconds')"});
    }
  }

  Clock::time_point now = Clock::time_point(1000s);
  // The limit passed to each claim, in order; its size is the number of claims that ran.
  std::vector<std::size_t> limits;
  test::LogCapture logs;
};

TEST_F(QueueActorTest, EmptyClaimsOpenWindowsOfTenTwentyThirtyThirtySeconds) {
  auto a = actor();
  std::vector<std::uint64_t> windows;
  // Each step: advance the clock, ask, note the window and how many claims ran.
  for (int round = 0; round < 4; ++round) {
    EXPECT_FALSE(ask(a).has_value());
    windows.push_back(a.backoff_secs());
    const std::size_t claims = limits.size();
    logs->clear();
    // A 10 s window is probed at 9 s, still inside. The extra second below lands exactly on its
    // end, where the next round must claim again.
    now += std::chrono::seconds(a.backoff_secs() - 1);
    EXPECT_FALSE(ask(a).has_value());
    EXPECT_EQ(limits.size(), claims) << "inside the window nothing is claimed";
    // The attempt before the answer and the one after it both meet the window.
    EXPECT_EQ(logs->matching("[Queue] Dentro do backoff - pulando refill").size(), 2u);
    now += 1s;
  }
  EXPECT_EQ(windows, (std::vector<std::uint64_t>{10, 20, 30, 30}));
  // A row found ends the sequence: the empty claim right after it opens a 10 s window again.
  seed({.id = "late"});
  ASSERT_TRUE(ask(a).has_value());
  // This ask ran two claims: the first found the row and reset the sequence, the top-up found
  // nothing. Without the reset the window would still be 30 s.
  EXPECT_EQ(a.backoff_secs(), 10u);
}

TEST_F(QueueActorTest, AnInstantInTheFutureCountsAsNoTimeElapsed) {
  auto a = actor();
  EXPECT_FALSE(ask(a).has_value());
  // A negative elapsed time must neither end the window nor wrap round to a huge value that would;
  // the single claim shows that it still holds.
  now -= 60s;  // the clock went backwards
  EXPECT_FALSE(ask(a).has_value());
  EXPECT_EQ(limits.size(), 1u);
}

TEST_F(QueueActorTest, ANotOpenDatabaseOpensAWindowOfTheCurrentValueKeptWithinTwoAndThirty) {
  struct Case {
    int empty_claims_before;
    std::uint64_t window;
  };
  // Without a pool the window takes the current value and does not grow it: 5 s at the start, 10 s
  // after one empty claim, 30 s after three.
  for (const Case c : {Case{0, 5}, Case{1, 10}, Case{3, 30}}) {
    bool open = true;
    QueueActorSettings settings;
    settings.get_pool = [&]() -> std::expected<database::PoolHandle, std::string> {
      if (open) return db->pool();
      return std::unexpected(std::string("Database não inicializado. Faça login primeiro."));
    };
    auto a = actor(settings);
    for (int i = 0; i < c.empty_claims_before; ++i) {
      EXPECT_FALSE(ask(a).has_value());
      // One second more than the longest window, so each ask in this loop really claims.
      now += 31s;
    }
    open = false;
    logs->clear();
    EXPECT_FALSE(ask(a).has_value());
    EXPECT_EQ(a.backoff_secs(), c.window);
    EXPECT_TRUE(a.window_open());
    // Only the first of the two attempts reaches the missing database; the window it opens stops
    // the second.
    EXPECT_EQ(logs->matching("[Queue] Banco não inicializado - aguardando próxima janela").size(),
              1u);
  }
}

TEST_F(QueueActorTest, ThreeRowsAreClaimedAtOnceAndServedFromTheBuffer) {
  seed({.id = "a", .updated_at = "'2025-01-01 10:00:00'"});
  seed({.id = "b", .updated_at = "'2025-01-01 10:00:01'"});
  seed({.id = "c", .updated_at = "'2025-01-01 10:00:02'"});
  auto a = actor();
  EXPECT_EQ(ask(a)->upload.id, "a");
  // The limit is the room left in a buffer of 100. The first claim brings three rows, one is
  // handed out, and 100 - 2 gives 98.
  EXPECT_EQ(limits, (std::vector<std::size_t>{100, 98})) << "2 left: a second claim at once";
  EXPECT_EQ(a.backoff_secs(), 10u);
  EXPECT_EQ(ask(a)->upload.id, "b");
  auto third = ask(a);
  EXPECT_EQ(third->upload.id, "c");
  EXPECT_EQ(third->pool, db->pool());
  // The empty top-up opened a window, so b and c come from the buffer without another claim.
  EXPECT_EQ(limits.size(), 2u);
  EXPECT_EQ(status_of("c"), "uploading");
  EXPECT_TRUE(held::is_held("c"));
}

TEST_F(QueueActorTest, TheBufferIsToppedUpOnlyOnceFewerThanTwentyFiveRemain) {
  // 176 is the first batch of 100 plus the 76 that the top-up will ask for, so both claims come
  // back full.
  seed_many(176);
  auto a = actor();
  ASSERT_TRUE(ask(a).has_value());
  EXPECT_EQ(a.buffered(), 99u);
  // 99 - 74 leaves 25, which is not yet below the threshold. The next ask leaves 24, and the
  // top-up asks for 100 - 24 = 76.
  for (int i = 0; i < 74; ++i) ASSERT_TRUE(ask(a).has_value());
  EXPECT_EQ(a.buffered(), 25u);
  EXPECT_EQ(limits, (std::vector<std::size_t>{100}));
  ASSERT_TRUE(ask(a).has_value());
  EXPECT_EQ(limits, (std::vector<std::size_t>{100, 76}));
  EXPECT_EQ(a.buffered(), 100u);
}

TEST_F(QueueActorTest, ARowWhoseRequesterIsGoneIsDroppedAndReleased) {
  seed({.id = "a", .updated_at = "'2025-01-01 10:00:00'"});
  seed({.id = "b", .updated_at = "'2025-01-01 10:00:01'"});
  auto a = actor();
  {
    auto [reply, answer] = runtime::oneshot<NextAnswer>();
    { auto gone = std::move(answer); }
    a.handle(NextUpload{.worker_id = 1, .reply = std::move(reply)});
  }
  // The hold is gone but the status stays 'uploading', so the row is not pending and a later claim
  // does not pick it up again.
  EXPECT_EQ(status_of("a"), "uploading");
  EXPECT_FALSE(held::is_held("a"));
  EXPECT_EQ(ask(a)->upload.id, "b") << "the lost row is not handed to another worker";
  EXPECT_FALSE(ask(a).has_value());
}

TEST_F(QueueActorTest, ALockedDatabaseIsRetriedThenAnsweredWithNothing) {
  reopen_without_busy_wait("queue_actor_locked");
  seed({.id = "a"});
  auto writer = db->conn();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so the claim, which has to update rows,
  // fails as busy until the COMMIT below.
  ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE"));
  QueueActorSettings settings;
  settings.claim = [this](const database::PoolHandle& pool, std::size_t limit) {
    limits.push_back(limit);
    return database::repositories::queue::claim_pending_uploads_batch(pool, limit, recorder());
  };
  auto a = actor(settings);
  EXPECT_FALSE(ask(a).has_value());
  EXPECT_EQ(waits.size(), 8u) << "two refill attempts, four waits each";
  EXPECT_FALSE(a.window_open()) << "a passing failure claims again at the next request";
  EXPECT_EQ(logs->matching("[Queue] Falha transitória ao reabastecer buffer de uploads").size(),
            2u);
  ASSERT_TRUE(writer->execute_batch("COMMIT"));
  EXPECT_EQ(ask(a)->upload.id, "a");
}

TEST_F(QueueActorTest, AThrowingClaimIsLoggedAndNeverReachesTheWorker) {
  QueueActorSettings settings;
  settings.claim = [](const database::PoolHandle&,
                      std::size_t) -> std::expected<std::vector<PendingUpload>, std::string> {
    throw std::runtime_error("boom");
  };
  auto a = actor(settings);
  EXPECT_FALSE(ask(a).has_value());
  auto errors = logs->matching("[Queue] Erro ao reabastecer buffer de uploads");
  // Two errors for one request: a failed claim opens no window, so the attempt after the answer
  // calls the claim again.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(telemetry::value_text(errors[0].fields[0].value),
            "Erro ao reservar lote de uploads: boom");
}

TEST_F(QueueActorTest, ABadRowFailsTheClaimAndLosesNothing) {
  seed({.id = "a"});
  // SQLite keeps text that it cannot convert to a number, so the row is stored but cannot be read
  // back as an upload. The claim must then leave it 'pending' instead of marking it 'uploading'.
  exec("UPDATE uploads SET file_size = 'big' WHERE id = 'a'");
  auto a = actor();
  EXPECT_FALSE(ask(a).has_value());
  EXPECT_EQ(status_of("a"), "pending");
  auto errors = logs->matching("[Queue] Erro ao reabastecer buffer de uploads");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(telemetry::value_text(errors[0].fields[0].value).find("Erro ao coletar uploads"),
            std::string::npos);
}

TEST_F(QueueActorTest, ASwitchOfDatabaseEmptiesTheBufferAndReleasesItsRows) {
  seed_many(3);
  auto a = actor();
  ASSERT_EQ(ask(a)->upload.id, "r000");
  ASSERT_EQ(a.buffered(), 2u);

  // Opening the second database also publishes its pool, which the actor looks up when it refills.
  auto other = test::UserDb::open("queue_actor_other");
  ASSERT_TRUE(other.has_value()) << other.error();
  ASSERT_TRUE(other->conn()->execute(
      "INSERT INTO targets (id, type, name) VALUES ('t9', 'album', 'Outro')"));
  ASSERT_TRUE(other->conn()->execute(
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
      "VALUES ('x', 't9', 'x.jpg', '/x.jpg', 1, 'pending')"));
  // The top-up after r000 found nothing and opened a 10 s window; moving past it lets the next ask
  // claim from the new database.
  now += 60s;
  auto next = ask(a);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->upload.id, "x");
  EXPECT_EQ(next->pool, other->pool());
  EXPECT_FALSE(held::is_held("r001"));
  EXPECT_FALSE(held::is_held("r002"));
  auto dropped = logs->matching("[Queue] Banco trocado - buffer descartado");
  ASSERT_EQ(dropped.size(), 1u);
  // Only r001 and r002 were still buffered; r000 had already gone to its worker.
  EXPECT_EQ(telemetry::value_text(dropped[0].fields[0].value), "2");
  held::release("x");
  // Puts the fixture's own database back as the published one.
  database::set_global_pool(db->pool());
}

// A pause gives the buffer back: the rows no worker took are 'pending' again with the attempts
// they had before the claim, nothing of this process holds them, and nothing is handed out or
// claimed until the resume.
TEST_F(QueueActorTest, APauseReturnsTheBufferWithTheEarlierRetries) {
  seed_many(3);
  exec("UPDATE uploads SET retries = 2 WHERE id = 'r001'");
  std::atomic<bool> paused{false};
  auto a = actor({.paused = &paused});
  ASSERT_EQ(ask(a)->upload.id, "r000");  // in flight with its worker: left alone
  ASSERT_EQ(a.buffered(), 2u);
  // The third field is the retry count: the claim raised it from 2 to 3, and giving the row back
  // must undo exactly that step.
  EXPECT_EQ(state_of("r001"), "uploading|0|3|1|-");

  a.return_buffer_if_paused();  // not paused: nothing happens
  EXPECT_EQ(a.buffered(), 2u);

  paused = true;
  // The row is still in the buffer while its status changes underneath. The return may only touch
  // rows that are still 'uploading', or it would bring a cancelled upload back to life.
  exec("UPDATE uploads SET status = 'cancelled' WHERE id = 'r002'");  // cancelled meanwhile
  a.return_buffer_if_paused();
  EXPECT_EQ(a.buffered(), 0u);
  EXPECT_EQ(state_of("r001"), "pending|0|2|1|-");
  EXPECT_EQ(scalar<std::string>("SELECT COALESCE(upload_started_at, 'NULL') FROM uploads "
                                "WHERE id = 'r001'"),
            "NULL");
  EXPECT_EQ(status_of("r002"), "cancelled");
  EXPECT_EQ(status_of("r000"), "uploading");
  EXPECT_FALSE(held::is_held("r001"));
  EXPECT_FALSE(held::is_held("r002"));
  EXPECT_TRUE(held::is_held("r000"));
  auto returned = logs->matching("[Queue] Uploads pausados - buffer devolvido à fila");
  ASSERT_EQ(returned.size(), 1u);
  // One, not two: the cancelled row left the buffer and lost its hold but did not go back to the
  // queue.
  EXPECT_EQ(telemetry::value_text(returned[0].find("returned")->value), "1");

  // A request that raced the pause gets nothing and claims nothing.
  limits.clear();
  EXPECT_FALSE(ask(a).has_value());
  EXPECT_TRUE(limits.empty());
  EXPECT_EQ(status_of("r001"), "pending");

  paused = false;
  // The clock has not moved since the empty top-up opened a window, so r001 can only be claimed
  // because that window no longer holds after the pause.
  auto next = ask(a);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->upload.id, "r001");
  EXPECT_EQ(state_of("r001"), "uploading|0|3|1|-");
  held::release("r000");
}

// Word of new pending rows ends the wait of an open window, but not while paused; the length of
// the next window still follows the claims that found nothing.
TEST_F(QueueActorTest, NewPendingRowsEndTheWindowUnlessPaused) {
  std::atomic<bool> paused{false};
  auto a = actor({.paused = &paused});
  EXPECT_FALSE(ask(a).has_value());
  ASSERT_EQ(a.backoff_secs(), 10u);

  // A word without rows: one more claim, and a longer window.
  a.end_backoff_for_new_rows();
  EXPECT_FALSE(a.window_open());
  EXPECT_FALSE(ask(a).has_value());
  EXPECT_EQ(limits.size(), 2u);
  // Ending a window does not reset the sequence: the second empty claim in a row gives 20 s, not
  // 10 s.
  EXPECT_EQ(a.backoff_secs(), 20u);

  seed({.id = "new"});
  paused = true;
  a.end_backoff_for_new_rows();
  EXPECT_TRUE(a.window_open());
  paused = false;
  EXPECT_FALSE(ask(a).has_value()) << "the word came while paused: the window still holds";
  EXPECT_EQ(limits.size(), 2u);

  // The clock has not moved: only the word lets the row out.
  a.end_backoff_for_new_rows();
  auto row = ask(a);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->upload.id, "new");
  EXPECT_EQ(a.backoff_secs(), 10u);  // found rows, then the empty top-up
  held::release("new");
}

// The running actor takes the pool's ReturnBuffered between requests.
TEST_F(QueueActorTest, TheRunningActorReturnsItsBufferOnThePoolsMessage) {
  seed_many(2);
  std::atomic<bool> paused{false};
  auto channel = runtime::Channel<QueueMessage>::create();
  std::jthread running([&] {
    // The empty wait_for_database lets run start on requests at once. The flag is declared before
    // the thread, so it outlives the actor that points to it.
    QueueActor(channel, QueueActorSettings{.wait_for_database = [] {}, .paused = &paused}).run();
  });
  auto [reply, answer] = runtime::oneshot<NextAnswer>();
  ASSERT_TRUE(channel->send(NextUpload{.worker_id = 1, .reply = std::move(reply)}));
  auto got = answer.recv();
  ASSERT_TRUE(got && got->row);
  auto first = std::move(got->row);
  // The flag is set before the message is sent, because the actor returns its buffer only if it
  // sees the pause when it handles the message.
  paused = true;
  ASSERT_TRUE(channel->send(ReturnBuffered{}));
  const std::string other = first->upload.id == "r000" ? "r001" : "r000";
  // The actor works on its own thread, so the status and the hold are polled separately; one may
  // change before the other.
  EXPECT_TRUE(test::eventually([&] { return status_of(other) == "pending"; }));
  EXPECT_TRUE(test::eventually([&] { return !held::is_held(other); }));
  // Closing the channel ends run, without which the join would wait forever.
  channel->close();
  running.join();
  held::release(first->upload.id);
}

}  // namespace
}  // namespace tovrel::actors::upload
