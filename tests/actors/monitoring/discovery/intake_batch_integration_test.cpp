/*
 * Checks intake that groups many files into one database transaction. While a batch is open,
 * offers from its thread write into it; rows, checksum requests and the word to the upload queue
 * come out when it commits, and a batch destroyed without a commit leaves nothing. A scan opens
 * batches itself and commits them by file count, by hold time and at its end. If the database
 * rolls a whole batch back, the scan offers its files again one by one. Kept count tables have to
 * agree with the rows after all of this.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "actors/monitoring/discovery/intake_batch.hpp"
#include "actors/monitoring/discovery/intake_fixture.hpp"
#include "actors/monitoring/discovery/monitoring_upload.hpp"
#include "actors/monitoring/discovery/scanner.hpp"
#include "database/pending_signal.hpp"
#include "support/log_capture.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

using namespace std::chrono_literals;

class IntakeBatchTest : public test::IntakeTest {
 protected:
  // Uploads as another connection sees them: only what was committed.
  std::int64_t committed_uploads() { return count("uploads"); }

  // A hold time of one hour keeps time out of play, so batch_files alone decides where a scan
  // commits before its end.
  std::expected<ScanStats, std::string> scan(std::size_t batch_files) {
    ScanOptions options;
    options.settings.intake_batch_files = batch_files;
    options.settings.intake_batch_hold = std::chrono::hours(1);
    return discover_recursive_impl("t1", root, root, checksum_tx, true, options);
  }

  std::vector<std::string> uploaded_names() {
    return db->texts("SELECT file_name FROM uploads ORDER BY file_name");
  }

  // The kept counts against the rows counted afresh, as an older database is counted when it
  // opens; rows a taking-away left at zero aside. No hold's mark is ever committed.
  void expect_counts_match_rows(const std::string& after) {
    // Turns each kept row into one line of text, so that a whole table can be compared as a sorted
    // list. The 'completed' scope is left out because the query it is compared with does not count
    // it.
    const auto kept = [&](std::string_view table, std::string_view key) {
      return db->texts(
          fmt::format("SELECT {0} FROM {1} WHERE files != 0 {2} ORDER BY 1", key, table,
                      table == "monitor_stats_counts" ? "AND scope != 'completed'" : ""));
    };
    // Three scopes are counted afresh: verdicts whose size is known, uploads that belong to a
    // monitoring, and uploads with a verdict for the same file and target. EXISTS counts an upload
    // once even if several verdict rows match it.
    EXPECT_EQ(kept("monitor_stats_counts",
                   "scope || ' ' || target_id || ' ' || status || ' ' || files || ' ' || bytes"),
              db->texts("SELECT line FROM (SELECT 'verdicts ' || target_id || ' ' || status || ' ' "
                        "|| COUNT(*) || ' ' || SUM(file_row_size) AS line FROM monitoring_files "
                        "WHERE file_row_size IS NOT NULL GROUP BY target_id, status "
                        "UNION ALL SELECT 'monitored ' || target_id || ' ' || status || ' ' || "
                        "COUNT(*) || ' ' || SUM(file_size) FROM uploads WHERE monitoring_id IS NOT "
                        "NULL GROUP BY target_id, status "
                        "UNION ALL SELECT 'judged ' || u.target_id || ' ' || u.status || ' ' || "
                        "COUNT(*) || ' ' || SUM(u.file_size) FROM uploads u WHERE EXISTS (SELECT 1 "
                        "FROM monitoring_files v WHERE v.file_id = u.file_id AND v.target_id = "
                        "u.target_id) GROUP BY u.target_id, u.status) ORDER BY 1"))
        << after;
    // COUNT(file_row_size) skips unknown sizes. Three pending uploads of t1 in monitoring 1 with
    // sizes 10, 20 and NULL give "t1 1 pending 3 2 30". IFNULL is needed because joining a NULL
    // with || would make the whole line NULL.
    EXPECT_EQ(kept("upload_counts",
                   "target_id || ' ' || monitoring_id || ' ' || status || ' ' || files || ' ' || "
                   "listed || ' ' || bytes"),
              db->texts("SELECT target_id || ' ' || IFNULL(monitoring_id, 0) || ' ' || status || "
                        "' ' || COUNT(*) || ' ' || COUNT(file_row_size) || ' ' || "
                        "IFNULL(SUM(file_row_size), 0) FROM uploads GROUP BY target_id, "
                        "IFNULL(monitoring_id, 0), status ORDER BY 1"))
        << after;
    EXPECT_EQ(count("counts_held"), 0) << after;
  }
};

TEST_F(IntakeBatchTest, RowsAndChecksumRequestsShowOnlyOnceTheBatchIsCommitted) {
  set_dedupe("true");
  const auto a = write("a.jpg");
  const auto b = write("Sub/b.jpg");
  // Neither limit can be reached here, so the explicit commits below are what makes rows visible.
  IntakeBatch batch(100, std::chrono::hours(1));
  EXPECT_EQ(offer(a), ProcessOutcome::sent_to_checksum);
  EXPECT_EQ(offer(b), ProcessOutcome::sent_to_checksum);
  EXPECT_FALSE(batch.file_done());
  // The offers have already returned their outcome, but the count is read through another
  // connection, which cannot see the open transaction.
  EXPECT_EQ(committed_uploads(), 0);
  EXPECT_EQ(count("files"), 0);
  EXPECT_TRUE(checksum_requests().empty());

  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(committed_uploads(), 2);
  EXPECT_EQ(count("monitoring_files"), 2);
  const auto requests = checksum_requests();
  // The held requests come out in the order of the offers, a.jpg before b.jpg, with the ids of
  // rows that can now be read.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].upload_id, upload("a.jpg")->id);
  EXPECT_EQ(requests[1].upload_id, upload("b.jpg")->id);

  // The batch goes on with a new transaction after its commit.
  EXPECT_EQ(offer(write("c.jpg")), ProcessOutcome::sent_to_checksum);
  EXPECT_EQ(committed_uploads(), 2);
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(committed_uploads(), 3);
  // The earlier call already took the first two requests out of the channel, so c.jpg's is the one
  // left.
  EXPECT_EQ(checksum_requests().size(), 1u);
}

// The queue is told of new pending rows once another connection can claim them.
TEST_F(IntakeBatchTest, TheQueueHearsOfPendingRowsOnceTheyAreCommitted) {
  set_dedupe("true");
  int words = 0;
  const auto listening = database::on_pending_rows([&] { ++words; });
  {
    IntakeBatch batch(100, std::chrono::hours(1));
    EXPECT_EQ(offer(write("a.jpg")), ProcessOutcome::sent_to_checksum);
    EXPECT_EQ(offer(write("Sub/b.jpg")), ProcessOutcome::sent_to_checksum);  // 'preparing'
    EXPECT_EQ(words, 0);
    ASSERT_TRUE(batch.commit());
    // One word for this commit: a.jpg is its single pending row, since Sub has no remote folder
    // yet and b.jpg waits as 'preparing'.
    EXPECT_EQ(words, 1);
  }
  // With no batch open the offer commits by itself, so the word follows at once and the total
  // becomes two.
  EXPECT_EQ(offer(write("c.jpg")), ProcessOutcome::sent_to_checksum);
  EXPECT_EQ(committed_uploads(), 3);
  EXPECT_EQ(words, 2);
}

TEST_F(IntakeBatchTest, ABatchEndedWithoutItsCommitLeavesNothingAndTheNextScanFindsItsFiles) {
  set_dedupe("true");
  for (const char* name : {"a.jpg", "b.jpg", "Sub/c.jpg"}) write(name);
  {
    // What a crash leaves: the batch's transaction never committed.
    IntakeBatch batch(100, std::chrono::hours(1));
    EXPECT_EQ(offer(root + "/a.jpg"), ProcessOutcome::sent_to_checksum);
    EXPECT_EQ(offer(root + "/b.jpg"), ProcessOutcome::sent_to_checksum);
  }
  // No verdict survives either, and that is what lets the next scan take a.jpg and b.jpg as new
  // files.
  EXPECT_EQ(count("files") + count("monitoring_files") + count("uploads"), 0);
  EXPECT_TRUE(checksum_requests().empty());

  // Three files in batches of two make one full batch and one that is committed at the end of the
  // scan with a single file.
  auto stats = scan(2);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files_processed, 3u);
  // A file sent to checksum also counts as processed, so both figures are three, not a split of
  // the total.
  EXPECT_EQ(stats->files_sent_to_checksum, 3u);
  EXPECT_EQ(uploaded_names(), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(count("monitoring_files"), 3);
  EXPECT_EQ(checksum_requests().size(), 3u);
}

TEST_F(IntakeBatchTest, AFailingFileUndoesNothingOfTheOthersInItsBatch) {
  // RAISE(ABORT) undoes one statement, not the transaction. The batch can therefore go on, and it
  // commits c.jpg's 'error' verdict together with the other files' rows.
  exec(
      "CREATE TRIGGER no_bad BEFORE INSERT ON uploads WHEN NEW.file_name = 'c.jpg' BEGIN "
      "SELECT RAISE(ABORT, 'uploads recusados'); END");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}) write(name);
  test::LogCapture logs;
  auto stats = scan(100);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files_processed, 4u);
  EXPECT_EQ(stats->files_failed, 1u);
  EXPECT_EQ(uploaded_names(), (std::vector<std::string>{"a.jpg", "b.jpg", "d.jpg", "e.jpg"}));
  EXPECT_EQ(verdict("c.jpg"), "error");
  EXPECT_EQ(verdict("a.jpg"), "valid");
  EXPECT_EQ(count("files"), 5);
  // Each file's own log lines, as without a batch.
  EXPECT_EQ(logs->matching("[FileDiscovery] Criando upload de monitoramento").size(), 5u);
  EXPECT_EQ(logs->matching("[FileDiscovery] - arquivo marcado como error devido a falha no "
                           "insert_upload_preparing")
                .size(),
            1u);
  EXPECT_TRUE(logs->matching("[Discovery] Lote de arquivos não gravado; arquivos oferecidos de "
                             "novo")
                  .empty());
}

TEST_F(IntakeBatchTest, ABatchRolledBackByTheDatabaseIsOfferedAgainFileByFile) {
  // RAISE(ROLLBACK) ends the whole transaction, as SQLite does on a full disk or an I/O error.
  exec(
      "CREATE TRIGGER drop_all BEFORE INSERT ON uploads WHEN NEW.file_name = 'c.jpg' BEGIN "
      "SELECT RAISE(ROLLBACK, 'disco cheio'); END");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}) write(name);
  test::LogCapture logs;
  // Files that shared a batch with c.jpg lose their rows through no fault of their own and must
  // come back in the second round.
  auto stats = scan(4);
  ASSERT_TRUE(stats) << stats.error();
  // A file offered twice is still counted once: six found, five processed and one failed.
  EXPECT_EQ(stats->files_found, 6u);
  EXPECT_EQ(stats->files_processed, 5u);
  EXPECT_EQ(stats->files_failed, 1u);
  EXPECT_EQ(uploaded_names(),
            (std::vector<std::string>{"a.jpg", "b.jpg", "d.jpg", "e.jpg", "f.jpg"}));
  EXPECT_EQ(count("files"), 6);
  // c.jpg fails again when offered alone, yet it ends with a file row and an 'error' verdict,
  // while its neighbours keep their uploads.
  EXPECT_EQ(verdict("c.jpg"), "error");
  EXPECT_EQ(logs->matching("[Discovery] Lote de arquivos não gravado; arquivos oferecidos de novo")
                .size(),
            1u);
}

TEST_F(IntakeBatchTest, AnOfferFromAnotherThreadWaitsForTheBatchAndFindsItsRow) {
  const auto path = write("Sub/a.jpg");
  // The watcher writes this and the test reads it after the join, so it needs no lock. done is
  // read while the thread still runs and has to be atomic.
  std::optional<std::expected<ProcessOutcome, std::string>> other;
  std::atomic<bool> done{false};
  std::thread watcher;
  {
    IntakeBatch batch(100, std::chrono::hours(1));
    EXPECT_EQ(offer(path), ProcessOutcome::processed);
    watcher = std::thread([&] {
      other = offer(path);
      done = true;
    });
    // The other offer queues on the write gate behind the open batch.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waiting for the gate to report a waiter proves that the other offer is blocked, not merely
    // late to start. The deadline turns a missing waiter into a failed check instead of an endless
    // loop.
    while (db->pool()->write_gate().waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(db->pool()->write_gate().waiting(), 1u);
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(batch.commit());
  }
  // The join stands outside the batch's scope. Joining before the commit would deadlock, as the
  // watcher waits for the gate this thread holds.
  watcher.join();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, ProcessOutcome::processed);
  EXPECT_EQ(count("files"), 1);
  EXPECT_EQ(count("monitoring_files"), 1);
  EXPECT_EQ(count("uploads"), 1);
}

TEST_F(IntakeBatchTest, AScanCommitsAfterItsFileCountAndHoldTime) {
  for (int i = 0; i < 7; ++i) write("f" + std::to_string(i) + ".jpg");
  std::int64_t now_ms = 0;
  std::vector<std::int64_t> seen;
  ScanOptions options;
  options.settings.intake_batch_files = 3;
  options.settings.intake_batch_hold = 100ms;
  // The scan reads time from now_ms, captured by reference, so the test moves the clock from
  // inside the intake without sleeping.
  options.settings.clock = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms));
  };
  // Stands in for the scan's own intake: it notes how many uploads are committed before each file,
  // then processes the file as usual.
  options.intake = [&](const std::string& target, const std::string& path, const std::string& r,
                       const Sender<ChecksumMessage>& checksum) {
    seen.push_back(committed_uploads());
    auto outcome = process_file_async(target, path, r, checksum);
    // The sixth file is slow: the batch holding it is due by time after two files.
    if (seen.size() == 5) now_ms += 150;
    return outcome;
  };
  auto stats = discover_recursive_impl("t1", root, root, checksum_tx, true, options);
  ASSERT_TRUE(stats) << stats.error();
  // The first three files see 0 and fill a batch. Files four and five see 3; the clock jumps to
  // 150 ms during the fifth, past the 100 ms hold, so those two are committed early and the sixth
  // sees 5. The seventh sees 5 as well, and the end of the scan commits the last two.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 0, 0, 3, 3, 5, 5}));
  EXPECT_EQ(committed_uploads(), 7);
}

// A batch counts the uploads and verdicts it inserts itself and writes the sums before each
// commit; after every kind of intake the kept counts are those of the rows.
TEST_F(IntakeBatchTest, TheKeptCountsFollowEveryKindOfBatchedIntake) {
  // Steps run in order on one database, so each starts from the rows and counts the earlier ones
  // left. The name tells which step a failed comparison belongs to.
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // A failed ASSERT returns from this lambda alone, so the test goes on to the comparison and the
  // later steps.
  const auto scan_ok = [&](std::size_t batch_files) {
    auto stats = scan(batch_files);
    ASSERT_TRUE(stats) << stats.error();
  };
  const std::vector<Step> steps = {
      {"a scan in batches of two, at the root and in folders",
       [&] {
         for (const char* name : {"a.jpg", "b.jpg", "Sub/c.jpg", "Sub/d.mp4", "Sub/Deep/e.jpg"}) {
           write(name);
         }
         // Five files in batches of two need three commits, so the sums are added to the tables
         // more than once and the last batch is not full.
         scan_ok(2);
       }},
      {"refused files beside sendable ones",
       [&] {
         write("notes.txt");
         write(".hidden.jpg");
         // An explicit size here and in later steps makes the byte sums depend on which files were
         // counted, not just on how many.
         write("f.jpg", 70);
         scan_ok(100);
       }},
      {"a file whose upload fails inside its batch",
       [&] {
         exec(
             "CREATE TRIGGER no_bad BEFORE INSERT ON uploads WHEN NEW.file_name = 'g.jpg' BEGIN "
             "SELECT RAISE(ABORT, 'uploads recusados'); END");
         write("g.jpg");
         write("h.jpg", 33);
         // g.jpg ends with a verdict and no upload, so the counts of verdicts and of uploads must
         // move apart by one file.
         scan_ok(100);
         // The trigger has to go before the next step. g.jpg stays out of later scans all the
         // same, because its 'error' verdict is final.
         exec("DROP TRIGGER no_bad");
       }},
      {"a batch the database rolled back, offered again file by file",
       [&] {
         exec(
             "CREATE TRIGGER drop_all BEFORE INSERT ON uploads WHEN NEW.file_name = 'k.jpg' "
             "BEGIN SELECT RAISE(ROLLBACK, 'disco cheio'); END");
         for (const char* name : {"i.jpg", "j.jpg", "k.jpg", "l.jpg", "Sub/m.jpg"}) write(name);
         // What a batch had counted before the rollback must be dropped with its rows, or the
         // second offers would count the same files twice.
         scan_ok(3);
         exec("DROP TRIGGER drop_all");
       }},
      {"a batch ended without its commit, then scanned again",
       [&] {
         write("n.jpg");
         write("Sub/o.jpg");
         {
           // The two offers are counted in memory and then lost with the batch; the scan after it
           // must count n.jpg and o.jpg once.
           IntakeBatch batch(100, std::chrono::hours(1));
           EXPECT_EQ(offer(root + "/n.jpg"), ProcessOutcome::processed);
           EXPECT_EQ(offer(root + "/Sub/o.jpg"), ProcessOutcome::processed);
         }
         scan_ok(100);
       }},
      {"uploads whose verdicts were gone and files measured again",
       [&] {
         // Removes about half of the verdicts directly, outside any batch. Their uploads stay but
         // no longer count as judged until a verdict is there again.
         exec("DELETE FROM monitoring_files WHERE rowid % 2 = 0");
         write("a.jpg", 90);
         write("Sub/c.jpg", 91);
         scan_ok(4);
       }},
      {"a sent file changed and sent again inside a batch",
       [&] {
         // Both files are marked as sent, but b.jpg alone gets new content, so f.jpg remains
         // 'done' and its count must not move.
         exec("UPDATE uploads SET status = 'done' WHERE file_name IN ('b.jpg', 'f.jpg')");
         write("b.jpg", 120);
         IntakeBatch batch(100, std::chrono::hours(1));
         // Shares a transaction with the new upload of p.jpg, so one commit has to carry both a
         // changed row and an inserted one in its sums.
         auto sent = queue_changed_after_send("t1", root + "/b.jpg");
         ASSERT_TRUE(sent) << sent.error();
         EXPECT_TRUE(*sent);
         EXPECT_EQ(offer(write("p.jpg")), ProcessOutcome::processed);
         ASSERT_TRUE(batch.commit());
       }},
      {"a second target's monitoring of the same folder",
       [&] {
         // The counts are kept per target, so the files that t2 takes from the same folder must
         // not be added to the figures of t1.
         exec("INSERT INTO targets (id, type, name) VALUES ('t2', 'album', 'Outra')");
         exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t2', ?1, 'active')",
              {root});
         write("q.jpg");
         ScanOptions options;
         options.settings.intake_batch_files = 5;
         auto stats = discover_recursive_impl("t2", root, root, checksum_tx, true, options);
         ASSERT_TRUE(stats) << stats.error();
         // The verdicts of t1 do not hold t2 back. At least eleven files in batches of five also
         // mean three commits or more.
         EXPECT_GT(stats->files_processed, 10u);
       }},
  };
  for (const auto& step : steps) {
    step.run();
    // Compared after each step, since a later step could hide an earlier miscount by an opposite
    // one.
    expect_counts_match_rows(step.name);
  }
  // Makes sure the comparisons ran on real rows, as two empty tables would agree as well.
  EXPECT_GT(count("uploads"), 15);
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
