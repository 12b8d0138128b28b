/*
 * Drives a WorkerActor over real SQLite rows while the transfer, the token, the notices and the
 * cleanup are lambdas steered and recorded by the fixture's fields. Most cases seed a row, claim
 * it, call run_job on the test's own thread and read back the row, its log entries, its metric row
 * and the message on the metrics channel. A metric row needs a session, so the worker first runs
 * its loop over a queued SessionChanged and Stop, and only then gets the job. The later cases
 * exercise the loop itself, against a queue served by the test or on spawned threads, for pausing,
 * stopping, thread names and scheduling weight.
 */
#include "actors/upload/worker_actor.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "modules/auth/token.hpp"
#include "modules/system/disk_alert.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/modules/token_cache.hpp"

namespace tovrel::actors::upload {
namespace {

namespace held = database::repositories::queue::held_uploads;
using Result = std::expected<std::int64_t, std::string>;
// SQLite's own text for SQLITE_FULL, given here as the failure text of a transfer.
constexpr std::string_view kDiskFull = "database or disk is full";

// Write transactions committed by every connection the process opens from now on.
std::atomic<std::uint64_t> commits{0};
// Runs inside SQLite just before a write transaction commits. It has to return 0: any other value
// turns the commit into a rollback.
int count_commit(void*) {
  commits.fetch_add(1);
  return 0;
}
// SQLite calls this for every connection it opens after the registration below. A result other
// than SQLITE_OK would make the opening itself fail.
int hook_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, &count_commit, nullptr);
  return SQLITE_OK;
}
// Registered during static initialization, before a test body can open a database; a connection
// opened earlier would go uncounted. The cast is needed because sqlite3_auto_extension takes a
// plain void function pointer, though it calls it with the extension entry point's arguments.
[[maybe_unused]] const bool hooked =
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&hook_connection)) == SQLITE_OK;

// Everything the worker did outside the database.
struct Record {
  std::vector<TransferRequest> transfers;
  std::vector<std::string> notices;  // "<kind>" or "error:<text>"
  // The id and label pairs handed to handle_target_not_found.
  std::vector<std::pair<std::string, std::string>> cleanups;
};

// The fields are both the script and the record of a test. The lambdas made by deps() and
// settings() capture the fixture, not copies of its fields, so a script changed after the worker
// was built still applies to its next job.
class WorkerTest : public test::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    // The token cache and the disk flag belong to the process, not to the test's database, so a
    // value left by an earlier test would reach this one.
    modules::auth::reset_token_cache();
    modules::system::DISK_FULL_ACTIVE().store(false);
    // The session that worker() announces must exist as a row: a metric for an unknown session is
    // refused and merely logged.
    exec("INSERT INTO upload_sessions (id, started_at) VALUES ('s1', CURRENT_TIMESTAMP)");
  }

  // Builds the worker's outside world. The two database writes fall through to the real repository
  // functions once their scripted errors are used up; the remaining calls touch neither the
  // network nor the disk.
  WorkerDeps deps() {
    WorkerDeps d;
    d.transfer = [this](const TransferRequest& r) -> Result {
      rec.transfers.push_back(r);
      // The hook runs before the results are looked at, so it can push the result of the very
      // transfer it was called for.
      if (on_transfer) on_transfer(r);
      // With nothing scripted the transfer succeeds with remote id 900, the value that later shows
      // up in remote_id.
      if (transfer_results.empty()) return 900;
      auto out = transfer_results.front();
      transfer_results.pop_front();
      return out;
    };
    d.get_token = [this]() -> std::expected<std::string, std::string> {
      if (signed_in) return std::string("tok");
      return std::unexpected(std::string("Arquivo de token não encontrado"));
    };
    d.handle_target_not_found = [this](const std::string& id, const std::string& label) {
      rec.cleanups.emplace_back(id, label);
    };
    d.notify_single = [this](std::string kind, std::string, std::string, std::uint64_t,
                             std::string) { rec.notices.push_back(kind); };
    d.notify_error = [this](std::string, std::string, std::uint64_t, std::string, std::string e) {
      rec.notices.push_back("error:" + e);
    };
    d.mark_completed = [this](const database::PoolHandle& pool, const std::string& id,
                              std::int64_t remote, const std::vector<AlongsideWrite>& alongside) {
      // Each scripted error is used up by one call. Two errors therefore mean that the first two
      // attempts fail and the third reaches the database.
      if (!completion_errors.empty()) {
        auto e = completion_errors.front();
        completion_errors.pop_front();
        return std::expected<void, std::string>(std::unexpect, e);
      }
      return database::repositories::queue::mark_upload_completed(pool, id, remote, alongside);
    };
    d.record_registered = [this](const database::PoolHandle& pool, const std::string& id,
                                 std::int64_t remote) {
      // Scripted the same way as the completion, but for the fallback write that keeps the remote
      // id when the completion has failed.
      if (!record_errors.empty()) {
        auto e = record_errors.front();
        record_errors.pop_front();
        return std::expected<bool, std::string>(std::unexpect, e);
      }
      return database::repositories::queue::record_registered(pool, id, remote);
    };
    // A path exists unless a test lists it in `gone`, so seeded rows need no file on disk.
    d.file_exists = [this](const std::string& path) { return !gone.contains(path); };
    return d;
  }

  WorkerSettings settings() {
    WorkerSettings s;
    // Records the requested pause and returns at once, so a loop that would idle for long runs
    // through without waiting.
    s.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    // The pause switch and the scan counter are the fixture's own atomics, so a test can turn them
    // without touching state shared by the process.
    s.paused = &paused;
    s.initial_scans = &scans;
    return s;
  }

  // A worker in session "s1".
  std::unique_ptr<WorkerActor> worker(std::size_t id = 3) {
    auto control = runtime::Channel<WorkerMessage>::create();
    auto w = std::make_unique<WorkerActor>(id, control, runtime::Channel<QueueMessage>::create(),
                                           metrics, deps(), settings());
    // Both messages are queued before run(), which takes the session, meets the Stop and returns
    // on this thread. Without a Start no upload is requested, so the queue channel needs nobody to
    // serve it.
    control->send(SessionChanged{"s1", db->pool()});
    control->send(Stop{});
    w->run();  // takes the session and ends idle
    return w;
  }

  // Claims through the real repository, so run_job starts from the row state a queue claim leaves,
  // with the attempt already counted. If there is not exactly one row, it records a test failure
  // and returns a placeholder job instead of reading an empty result.
  ClaimedUpload claim() {
    auto rows = database::repositories::queue::claim_pending_uploads_batch(db->pool(), 1);
    if (!rows || rows->size() != 1) {
      ADD_FAILURE() << "nothing to claim";
      return ClaimedUpload{PendingUpload{.id = "none"}, db->pool()};
    }
    return ClaimedUpload{rows->front(), db->pool()};
  }

  // The event types of one upload in the order they were written, joined by commas. The inner
  // query sorts by rowid before the grouping; COALESCE turns the NULL that group_concat gives for
  // no rows into an empty string.
  std::string entries(const std::string& id) {
    return scalar<std::string>(
        "SELECT COALESCE(group_concat(event_type, ','), '') FROM "
        "(SELECT event_type FROM logs WHERE upload_id = ? ORDER BY rowid)",
        {id});
  }
  // One item per metric row, as status/bytes/media type: "success/10/null" is a finished 10-byte
  // upload with no media type stored. The inner COALESCE matters because joining a NULL with ||
  // makes the whole item NULL, and group_concat would then skip the row.
  std::string metric_rows(const std::string& id) {
    return scalar<std::string>(
        "SELECT COALESCE(group_concat(status || '/' || bytes_uploaded || '/' || "
        "COALESCE(media_type, 'null'), ','), '') FROM upload_metrics WHERE upload_id = ?",
        {id});
  }

  Record rec;
  // Results for the coming transfers, taken from the front; an empty queue means success.
  std::deque<Result> transfer_results;
  std::deque<std::string> completion_errors;
  std::deque<std::string> record_errors;
  std::function<void(const TransferRequest&)> on_transfer;
  std::set<std::string> gone;
  bool signed_in = true;
  std::atomic<bool> paused{false};
  std::atomic<std::uint64_t> scans{0};
  std::vector<std::chrono::milliseconds> sleeps;
  // One channel shared by the workers of a test. Nothing drains it in the background, so
  // try_recv() on the test's thread finds what run_job has sent.
  Sender<MetricsMessage> metrics = runtime::Channel<MetricsMessage>::create();
  test::LogCapture logs;
};

// One job per case, compared on what it leaves behind: row, log entries, metric row, notices,
// cleanups and ownership of the row. For example, "pending|0|0|1|-" is a row back in the queue
// with no progress, its claim not counted, still retryable and without an error text.
TEST_F(WorkerTest, OutcomesOfOneJob) {
  struct Case {
    std::string name;
    // Runs between the claim and the job, so it can change the row under a worker that already has
    // it.
    std::function<void()> arrange;
    std::string state;  // status|progress|retries|retryable_error|error
    std::string entries;
    std::string metrics;
    std::vector<std::string> notices;
    std::size_t cleanups;
    bool orphaned;  // released and left for the recovery to return
  };
  const std::vector<Case> cases{
      {"success",
       [] {},
       "done|100|1|1|-",
       "upload.started,upload.completed",
       "success/10/null",
       {"uploading", "completed"},
       0,
       false},
      // The account's trouble, not the file's: back to the queue, the claim not counted.
      {"no token",
       [this] { this->signed_in = false; },
       "pending|0|0|1|-",
       "upload.failed",
       "",
       {"error:Token não encontrado (logout)"},
       0,
       false},
      {"token refused by the service",
       [this] {
         // A 401 ends like a missing token: the row is pending again and no failed metric is
         // written. The notice still carries the service's own text, unlike the next case.
         this->transfer_results.push_back(
             std::unexpected("HTTP 401 Unauthorized: {\"message\":\"Unauthenticated.\"}"));
       },
       "pending|0|0|1|-",
       "upload.started,upload.failed",
       "",
       {"uploading", "error:HTTP 401 Unauthorized: {\"message\":\"Unauthenticated.\"}"},
       0,
       false},
      {"another user's token met during the transfer",
       [this] {
         // The token error arrives wrapped in the text of the retries, so it has to be recognized
         // inside a longer message. The photographer is then shown the logout text, not this one.
         this->transfer_results.push_back(
             std::unexpected("Failed after 3 retries (presign): " +
                             std::string(modules::auth::kTokenOfAnotherUser)));
       },
       "pending|0|0|1|-",
       "upload.started,upload.failed",
       "",
       {"uploading", "error:Token não encontrado (logout)"},
       0,
       false},
      {"file gone",
       [this] { this->gone.insert("/fotos/u.jpg"); },
       "failed|0|1|0|Arquivo não encontrado (foi deletado durante processamento)",
       "upload.failed",
       "",
       {"error:Arquivo não encontrado (foi deletado durante processamento)"},
       0,
       false},
      {"target gone",
       [this] { this->transfer_results.push_back(std::unexpected("HTTP 404 TargetNotFound")); },
       "failed|0|1|0|Album/Evento não encontrado na API: Formatura",
       "upload.started",
       "",
       {"uploading"},
       1,
       false},
      {"other failure",
       [this] { this->transfer_results.push_back(std::unexpected("HTTP 500: boom")); },
       "failed|0|1|1|HTTP 500: boom",
       "upload.started,upload.failed",
       "failed/0/null",
       {"uploading", "error:HTTP 500: boom"},
       0,
       false},
      // Registered: the remote id is kept on the row, which leaves this process's hands.
      {"completion write failed",
       [this] { this->completion_errors.push_back("Erro ao marcar: no such column"); },
       "uploading|0|1|1|-",
       "upload.started",
       "",
       {"uploading", "error:Erro ao marcar: no such column"},
       0,
       false},
      // Nothing on the row tells its registration: it goes back, its mark checked before a second.
      {"completion and its record failed",
       [this] {
         // With both writes failing, the row stays 'uploading' without a remote id, and its id has
         // to appear among the orphaned ones.
         this->completion_errors.push_back("Erro ao marcar: no such column");
         this->record_errors.push_back("disk I/O error");
       },
       "uploading|0|1|1|-",
       "upload.started",
       "",
       {"uploading", "error:Erro ao marcar: no such column"},
       0,
       true},
      {"completion retried then succeeds",
       [this] {
         // A locked database is tried again within the same job: these two errors are used up and
         // the third attempt writes. The "no such column" error above is given once and still ends
         // the job, so that kind is not retried.
         this->completion_errors.push_back("database is locked");
         this->completion_errors.push_back("database is locked");
       },
       "done|100|1|1|-",
       "upload.started,upload.completed",
       "success/10/null",
       {"uploading", "completed"},
       0,
       false},
      {"abandoned before the transfer",
       [this] { this->exec("UPDATE uploads SET status = 'cancelled' WHERE id = 'u'"); },
       "cancelled|0|1|1|-",
       "",
       "",
       {},
       0,
       false},
      {"abandoned before the registration",
       [this] {
         // The row returns to 'pending' while its transfer is running. This hook and the transfer
         // lambda are one call, so the result pushed to the front here is the one this transfer
         // returns.
         this->on_transfer = [this](const TransferRequest& r) {
           this->exec("UPDATE uploads SET status = 'pending' WHERE id = 'u'");
           // As the transfer does: the mark's own status condition finds the row gone.
           const auto mark = r.mark_registration("u.jpg", std::nullopt);
           // Three ways to learn that the row was lost: the check before the registration says no,
           // the mark fails to be written, or it is written to no row.
           if (!r.before_register() || !mark || !*mark) {
             this->transfer_results.push_front(std::unexpected(std::string(kAbandonedText)));
           }
         };
       },
       "pending|0|1|1|-",
       "upload.started",
       "",
       {"uploading"},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM logs");
    exec("DELETE FROM upload_metrics");
    exec("DELETE FROM uploads");
    // The cases reuse the id "u", so whatever one of them leaves under that id must be cleared
    // before the next.
    seed({.id = "u", .file_name = "u.jpg"});
    rec = {};
    transfer_results.clear();
    completion_errors.clear();
    record_errors.clear();
    on_transfer = nullptr;
    gone.clear();
    signed_in = true;
    auto w = worker();
    auto job = claim();
    // After the claim on purpose: a row cancelled earlier would leave nothing to claim.
    c.arrange();
    w->run_job(job);
    EXPECT_EQ(state_of("u"), c.state);
    EXPECT_EQ(entries("u"), c.entries);
    EXPECT_EQ(metric_rows("u"), c.metrics);
    EXPECT_EQ(rec.notices, c.notices);
    EXPECT_EQ(rec.cleanups.size(), c.cleanups);
    // Whatever the outcome, the job must end with the row released; a held row would still count
    // as being worked on by this process.
    EXPECT_FALSE(held::is_held("u"));
    const auto orphans = held::orphaned();
    EXPECT_EQ(std::ranges::count(orphans, std::string("u")), c.orphaned ? 1 : 0);
    // The orphan list outlives the deleted row, so the next case would find its own "u" already in
    // it.
    held::forget_orphaned(orphans);
    modules::auth::reset_token_cache();
  }
}

// A trigger refuses one insert of the completion's transaction. RAISE(ABORT) undoes that statement
// and leaves the transaction open, so the row's 'done' and the other insert can still commit, and
// the refusal shows up in the log.
TEST_F(WorkerTest, AFinishedFileCommitsOnceAndARefusedLogOrMetricUndoesOnlyItself) {
  struct Case {
    const char* name;
    const char* refusal;  // a trigger that makes one insert fail
    std::string entries;
    std::string metrics;
    std::string reported;
  };
  const std::vector<Case> cases{
      {"everything written", "", "upload.started,upload.completed", "success/10/null", ""},
      {"log entry refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON logs WHEN NEW.event_type = 'upload.completed' "
       "BEGIN SELECT RAISE(ABORT, 'registro recusado'); END",
       "upload.started", "success/10/null", "Erro ao persistir log de upload: "},
      {"metric row refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON upload_metrics "
       "BEGIN SELECT RAISE(ABORT, 'métrica recusada'); END",
       "upload.started,upload.completed", "", "erro ao registrar métrica de upload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger is part of the schema and survives the deletes below, so the previous case's
    // refusal has to be dropped first.
    exec("DROP TRIGGER IF EXISTS refuse");
    exec("DELETE FROM logs");
    exec("DELETE FROM upload_metrics");
    exec("DELETE FROM uploads");
    if (*c.refusal != '\0') exec(c.refusal);
    seed({.id = "u", .file_name = "u.jpg"});
    logs->clear();
    auto w = worker();
    auto job = claim();
    // Read after the seeding and the claim, whose own commits must not count towards the job's
    // two.
    const std::uint64_t before = commits.load();
    w->run_job(job);
    EXPECT_EQ(state_of("u"), "done|100|1|1|-");
    EXPECT_EQ(entries("u"), c.entries);
    EXPECT_EQ(metric_rows("u"), c.metrics);
    // The start's log entry, then the completion with everything after the registration.
    EXPECT_EQ(commits.load() - before, 2u);
    if (!c.reported.empty()) {
      EXPECT_FALSE(logs->matching(c.reported).empty());
    }
  }
  exec("DROP TRIGGER IF EXISTS refuse");
}

// The registration succeeded and its completion did not, so the row is left as 'uploading' with
// remote id 900. The next claim finds that id, finishes the row itself and hands out nothing, so
// the photo is not sent a second time.
TEST_F(WorkerTest, ARegisteredRowWhoseCompletionFailsIsCompletedByTheNextClaimNotSentAgain) {
  seed({.id = "u", .file_name = "u.jpg"});
  auto w = worker();
  auto job = claim();
  completion_errors.push_back("Erro ao marcar: no such column");
  w->run_job(job);
  EXPECT_EQ(scalar<std::string>("SELECT status || '|' || remote_id FROM uploads WHERE id = 'u'"),
            "uploading|900");
  EXPECT_FALSE(held::is_held("u"));
  // The row's status still says 'uploading', so this count cannot rest on the status alone.
  EXPECT_EQ(database::repositories::queue::get_uploading_count(), 0) << "no transfer runs";

  auto next = database::repositories::queue::claim_pending_uploads_batch(db->pool(), 5);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(next->empty());
  EXPECT_EQ(scalar<std::string>("SELECT status || '|' || remote_id FROM uploads WHERE id = 'u'"),
            "done|900");
  // Still the one transfer made by the first job.
  EXPECT_EQ(rec.transfers.size(), 1u);
}

// The row says 10 bytes and the file on disk has 25. What happens after the transfer reports the
// change depends on whether the row belongs to a monitoring.
TEST_F(WorkerTest, AFileFoundChangedIsMeasuredAgain) {
  const auto dir = test::fresh_dir("files");
  const auto path = (dir / "u.jpg").string();
  std::ofstream(path, std::ios::binary) << std::string(25, 'x');  // 10 bytes at intake
  exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', ?1, 'active')",
       {dir.string()});
  const auto monitoring = scalar<std::int64_t>("SELECT id FROM monitorings");
  const std::string changed = "Arquivo alterado durante o envio: 25 bytes agora, 10 enviados";
  std::vector<std::string> awaited;
  for (const bool monitored : {true, false}) {
    SCOPED_TRACE(monitored ? "monitored" : "added by hand");
    exec("DELETE FROM uploads");
    seed({.id = "u", .file_name = "u.jpg"});
    // The checksum is a marker: whether it survives shows if the row was measured again. The path
    // must be a real file here, as its new size is read from disk.
    exec("UPDATE uploads SET file_path = ?1, monitoring_id = ?2, checksum = 'abc' WHERE id = 'u'",
         {path, monitored ? std::optional<std::int64_t>(monitoring) : std::nullopt});
    transfer_results.push_back(std::unexpected(changed));
    auto d = deps();
    // Collects the files sent back to the readiness wait, as target|path.
    d.await_ready = [&](const std::string& target, const std::string& p) {
      awaited.push_back(target + "|" + p);
    };
    auto control = runtime::Channel<WorkerMessage>::create();
    WorkerActor w(1, control, runtime::Channel<QueueMessage>::create(), metrics, d, settings());
    w.run_job(claim());
    // The monitored file goes back to its readiness wait, whose offer queues the row again with
    // the new size; the file added by hand is requeued with the size it has now.
    EXPECT_EQ(state_of("u"), std::string("failed|0|1|") + (monitored ? "0|" : "1|") + changed);
    // Added by hand, the row takes the size of 25 and loses the checksum that went with the old
    // bytes. Monitored, it keeps 10 and "abc", because the later offer brings the new values.
    EXPECT_EQ(scalar<std::string>("SELECT file_size || '|' || IFNULL(checksum, 'NULL') FROM "
                                  "uploads"),
              monitored ? "10|abc" : "25|NULL");
  }
  // Exactly one entry for the two passes: the file added by hand must not be handed to a readiness
  // wait.
  EXPECT_EQ(awaited, std::vector<std::string>{"t1|" + path});
}

// The row has no media type. The default "photo" goes into the transfer request, while the metric
// rows of other cases keep showing null, so the default is not written back.
TEST_F(WorkerTest, TheTransferGetsTheRowWithPhotoForAMissingMediaType) {
  seed({.id = "u", .folder_id = 44, .file_name = "u.jpg"});
  worker()->run_job(claim());
  ASSERT_EQ(rec.transfers.size(), 1u);
  const auto& r = rec.transfers[0];
  EXPECT_EQ(r.upload_id, "u");
  EXPECT_EQ(r.media_type, "photo");
  EXPECT_EQ(r.target_type, "album");
  EXPECT_EQ(r.folder_id, 44);
  // The size stored on the row, which the transfer can compare with what it finds on disk.
  EXPECT_EQ(r.expected_size, 10);
  auto done = metrics->try_recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(std::get<UploadCompleted>(*done).bytes, 10u);
}

// The row's target "gone" has no name to show, so both texts fall back to the id: the stored error
// says "ID gone" and the label given to the cleanup says "Álbum/Evento ID gone".
TEST_F(WorkerTest, ATargetWithoutStoredNameIsNamedByItsId) {
  seed_orphan("u", "2025-01-01");
  transfer_results.push_back(std::unexpected("TargetNotFound"));
  worker()->run_job(claim());
  EXPECT_EQ(state_of("u"), "failed|0|1|0|Album/Evento não encontrado na API: ID gone");
  ASSERT_EQ(rec.cleanups.size(), 1u);
  EXPECT_EQ(rec.cleanups[0].second, "Álbum/Evento ID gone");
}

// The first matching entry of the table decides. "Request TIMEOUT after HTTP retry" matches both
// http and timeout and must give http, while "Timeout" alone gives timeout, which also shows that
// case is ignored. An empty text matches nothing and is "unknown".
TEST_F(WorkerTest, ErrorTypesFollowTheTableOrder) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Request TIMEOUT after HTTP retry", "http"},
      {"could not connect", "network"},
      {"TargetNotFound", "target_not_found"},
      {"status 500", "http"},
      {"Timeout", "timeout"},
      {"Arquivo sumiu", "file"},
      {"", "unknown"},
      {std::string(100000, 'x'), "unknown"},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(classify_error_type(text), type) << text;
}

// The text is stored as it came: an empty one stays empty and 200,000 characters are not cut.
TEST_F(WorkerTest, AnEmptyOrHugeFailureTextIsStored) {
  for (const std::string& e : {std::string(), std::string(200000, 'z')}) {
    exec("DELETE FROM uploads");
    seed({.id = "u", .file_name = "u.jpg"});
    transfer_results.push_back(std::unexpected(e));
    worker()->run_job(claim());
    EXPECT_EQ(scalar<std::string>("SELECT error FROM uploads WHERE id = 'u'"), e);
  }
}

TEST_F(WorkerTest, AZeroMillisecondJobHasNoSpeedInItsEntryAndZeroInItsMetric) {
  seed({.id = "u", .file_name = "u.jpg"});
  auto control = runtime::Channel<WorkerMessage>::create();
  auto s = settings();
  // A clock that stands still makes the start and the end equal, so the duration is 0 and a speed
  // would divide by zero.
  s.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(5)); };
  WorkerActor w(1, control, runtime::Channel<QueueMessage>::create(), metrics, deps(), s);
  control->send(SessionChanged{"s1", db->pool()});
  control->send(Stop{});
  w.run();
  w.run_job(claim());
  auto done = metrics->try_recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(std::get<UploadCompleted>(*done).duration_ms, 0u);
  EXPECT_EQ(scalar<double>("SELECT speed_bytes_per_sec FROM upload_metrics"), 0.0);
  // json_extract gives NULL both for a missing key and for a JSON null, so either form of "no
  // speed" passes.
  EXPECT_EQ(scalar<std::int64_t>("SELECT json_extract(details, '$.upload_speed_bps') IS NULL "
                                 "FROM logs WHERE event_type = 'upload.completed'"),
            1);
  EXPECT_EQ(logs->matching("[WorkerActor] - worker 1 terminou: u.jpg (0.00 MB/s)").size(), 1u);
}

// Both cases take 500 ms for a 2000-byte row. A transfer that sent the file reports 2000 bytes at
// 2000 / 0.5 = 4000 B/s; one that called nothing_sent() still ends as 'done' but reports 0 bytes,
// a metric speed of 0.0 and no speed in its log entry.
TEST_F(WorkerTest, ACompletionThatSentNothingAddsNoBytesOrSpeed) {
  // start, d1 = 500 ms: a whole transfer would give 4000 B/s.
  struct Case {
    const char* name;
    bool sent;
    std::uint64_t completed_bytes;
    std::string metric;
    std::string entry_speed;
  };
  const std::vector<Case> cases{
      {"sent", true, 2000, "2000/4000.0", "4000"},
      {"found registered", false, 0, "0/0.0", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM uploads");
    exec("DELETE FROM upload_metrics");
    exec("DELETE FROM logs");
    seed({.id = "u", .file_size = 2000, .file_name = "u.jpg"});
    on_transfer = [&c](const TransferRequest& r) {
      if (!c.sent) r.nothing_sent();
    };
    auto s = settings();
    // The first reading is 0 and each later one 500 ms, so the duration is 500 however often the
    // clock is read. The counter is shared because copies of the lambda must go on from the same
    // count. The job's start has to be the first reading: had run() read the clock before, the
    // duration would be 0.
    s.clock = [t = std::make_shared<int>(0)] {
      return std::chrono::steady_clock::time_point(
          std::chrono::milliseconds((*t)++ == 0 ? 0 : 500));
    };
    auto control = runtime::Channel<WorkerMessage>::create();
    WorkerActor w(1, control, runtime::Channel<QueueMessage>::create(), metrics, deps(), s);
    control->send(SessionChanged{"s1", db->pool()});
    // The loop ends here, with the session kept for the job that follows.
    control->send(Stop{});
    w.run();
    w.run_job(claim());
    EXPECT_EQ(state_of("u").substr(0, 4), "done");
    auto done = metrics->try_recv();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(std::get<UploadCompleted>(*done).bytes, c.completed_bytes);
    EXPECT_EQ(scalar<std::string>("SELECT bytes_uploaded || '/' || speed_bytes_per_sec FROM "
                                  "upload_metrics WHERE status = 'success'"),
              c.metric);
    // The cast leaves a NULL speed as NULL, which IFNULL then spells out for the comparison.
    EXPECT_EQ(scalar<std::string>("SELECT IFNULL(CAST(json_extract(details, '$.upload_speed_bps') "
                                  "AS TEXT), 'NULL') FROM logs WHERE event_type = "
                                  "'upload.completed'"),
              c.entry_speed);
  }
}

// The clock moves on to 900 ms after the second reading. Duration and speed must both come from
// the first 500 ms, 2000 / 0.5 = 4000 B/s; measured to the third reading, the speed would be about
// 2222.
TEST_F(WorkerTest, ATimedJobReportsItsSpeedFromTheFirstReading) {
  seed({.id = "u", .file_size = 2000, .file_name = "u.jpg"});
  auto w = std::make_unique<WorkerActor>(
      1, runtime::Channel<WorkerMessage>::create(), runtime::Channel<QueueMessage>::create(),
      metrics, deps(), [&] {
        auto s = settings();
        auto t = std::make_shared<int>(0);
        // start, d1 = 500 ms, d2 = 900 ms
        s.clock = [t] {
          static const int kSteps[] = {0, 500, 900};
          // The index is clamped to 2, so any further reading repeats 900 ms instead of running
          // past the array.
          const int at = kSteps[std::min(*t, 2)];
          ++*t;
          return std::chrono::steady_clock::time_point(std::chrono::milliseconds(at));
        };
        return s;
      }());
  w->run_job(claim());
  auto done = metrics->try_recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(std::get<UploadCompleted>(*done).duration_ms, 500u);
  EXPECT_EQ(scalar<std::string>("SELECT json_extract(details, '$.duration_ms') || '/' || "
                                "json_extract(details, '$.upload_speed_bps') FROM logs "
                                "WHERE event_type = 'upload.completed'"),
            "500/4000");
}

// No SessionChanged is sent, so the job has no session to file its metric under: it logs that it
// skips the row and writes none.
TEST_F(WorkerTest, WithoutASessionNoMetricRowIsWritten) {
  seed({.id = "u", .file_name = "u.jpg"});
  WorkerActor w(1, runtime::Channel<WorkerMessage>::create(),
                runtime::Channel<QueueMessage>::create(), metrics, deps(), settings());
  w.run_job(claim());
  EXPECT_EQ(metric_rows("u"), "");
  EXPECT_EQ(logs->matching("sem sessão ativa, pulando registro de métrica para u.jpg").size(), 1u);
}

// The user switches while the registration is on the wire: the job's completion, entries and
// metric go to the database it was claimed from, with its names; the new one gets nothing.
TEST_F(WorkerTest, AUserSwitchDuringTheRegistrationCompletesTheRowInItsOwnDatabase) {
  // The folder's remote id 44 matches the folder_id of the row seeded next, which lets the log
  // entries carry the folder's name.
  exec(
      "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto) "
      "VALUES ('t1', '/fotos/Cerimonia', 'Cerimônia', 44)");
  seed({.id = "u", .folder_id = 44, .file_name = "u.jpg"});
  auto other = test::UserDb::open("worker_other_user");
  ASSERT_TRUE(other.has_value()) << other.error();
  // The same target id under another name: a name looked up in the wrong database would show up as
  // "Outro usuário" in the log entries.
  ASSERT_TRUE(other->conn()->execute(
      "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Outro usuário')"));
  // The global pool starts as the job's own database, so that the switch during the transfer is a
  // real change.
  database::set_global_pool(db->pool());
  auto w = worker();
  auto job = claim();
  on_transfer = [&](const TransferRequest& r) {
    EXPECT_TRUE(r.before_register());
    database::set_global_pool(other->pool());  // signed in as someone else meanwhile
  };
  w->run_job(job);
  EXPECT_EQ(state_of("u"), "done|100|1|1|-");
  EXPECT_EQ(entries("u"), "upload.started,upload.completed");
  EXPECT_EQ(metric_rows("u"), "success/10/null");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM upload_metrics WHERE session_id = 's1'"), 1);
  // Two entries, the start and the completion, must both name the folder and the target from the
  // job's own database. The completion is written after the switch.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM logs WHERE upload_id = 'u' AND details "
                                 "LIKE '%Cerimônia%' AND details LIKE '%Formatura%'"),
            2);
  // The folder's photo count rises along with the completion, in the same database as the row.
  EXPECT_EQ(scalar<std::int64_t>("SELECT quantidade_fotos FROM target_folders"), 1);
  for (const char* table : {"uploads", "logs", "upload_metrics", "target_midias"}) {
    EXPECT_EQ(other->texts(std::string("SELECT CAST(COUNT(*) AS TEXT) FROM ") + table),
              std::vector<std::string>{"0"})
        << table;
  }
  EXPECT_TRUE(logs->matching("erro ao registrar métrica").empty());
  // `other` ends with this test, so the global pool is pointed back at the fixture's database
  // first.
  database::set_global_pool(db->pool());
}

// A worker whose session belongs to another database writes no metric for this job.
TEST_F(WorkerTest, ASessionOfAnotherDatabaseTagsNoMetric) {
  seed({.id = "u", .file_name = "u.jpg"});
  auto other = test::UserDb::open("worker_session_elsewhere");
  ASSERT_TRUE(other.has_value()) << other.error();
  database::set_global_pool(db->pool());
  auto control = runtime::Channel<WorkerMessage>::create();
  WorkerActor w(1, control, runtime::Channel<QueueMessage>::create(), metrics, deps(), settings());
  // The session id is the same "s1", but it comes with the other database's pool. Comparing ids
  // alone would take it for this job's session.
  control->send(SessionChanged{"s1", other->pool()});
  control->send(Stop{});
  w.run();
  w.run_job(claim());
  EXPECT_EQ(state_of("u"), "done|100|1|1|-");
  EXPECT_EQ(metric_rows("u"), "");
  EXPECT_EQ(logs->matching("sem sessão ativa, pulando registro de métrica para u.jpg").size(), 1u);
  // The metric is skipped before any insert, not tried and refused.
  EXPECT_TRUE(logs->matching("erro ao registrar métrica").empty());
}

TEST_F(WorkerTest, AMetricOfAnUnknownSessionLogsAndLeavesTheOutcome) {
  seed({.id = "u", .file_name = "u.jpg"});
  auto control = runtime::Channel<WorkerMessage>::create();
  WorkerActor w(1, control, runtime::Channel<QueueMessage>::create(), metrics, deps(), settings());
  // No upload_sessions row has this id, so the metric insert is refused. The upload has already
  // reached the service and must stay 'done' all the same.
  control->send(SessionChanged{"nope", db->pool()});
  control->send(Stop{});
  w.run();
  w.run_job(claim());
  EXPECT_EQ(state_of("u"), "done|100|1|1|-");
  EXPECT_EQ(logs->matching("[WorkerActor] - erro ao registrar métrica de upload").size(), 1u);
}

TEST_F(WorkerTest, DiskFullIsAnnouncedOncePerChangeAcrossTwoWorkers) {
  seed({.id = "a", .updated_at = "'2025-01-01 10:00:00'"});
  seed({.id = "b", .updated_at = "'2025-01-01 10:00:01'"});
  auto first = worker(1);
  auto second = worker(2);
  transfer_results.push_back(std::unexpected(std::string(kDiskFull)));
  // Both rows are claimed before either job runs. The first job then takes the disk-full failure;
  // the second finds no scripted result and succeeds.
  auto a = claim();
  auto b = claim();
  first->run_job(a);
  second->run_job(b);
  // Raised and cleared by several writers: never the same state announced twice in a row.
  std::vector<std::string> states;
  // Without an app handle an announcement ends in this log line, whose first field carries the
  // announced state, so the lines stand for the announcements in order.
  for (const auto& e : logs->matching("[DiskAlert] app handle não inicializado")) {
    states.push_back(telemetry::value_text(e.fields.at(0).value));
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "true");
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]);
  // The last announced state must agree with the flag, whichever of the writers changed it last.
  EXPECT_EQ(states.back() == "true", modules::system::DISK_FULL_ACTIVE().load());
}

// A queue served by the test: each request answered from `rows`, nothing once empty.
struct FakeQueue {
  Sender<QueueMessage> channel = runtime::Channel<QueueMessage>::create();
  std::atomic<int> requests{0};
  std::jthread server;
  std::function<std::optional<ClaimedUpload>()> next;

  // `next` has to be set before this call, because the server thread uses it without a lock. From
  // then on it runs on that thread, not on the test's.
  void start() {
    server = std::jthread([this] {
      // recv() gives nothing once the channel is closed and drained, which ends the thread.
      while (auto m = channel->recv()) {
        ++requests;
        std::get<NextUpload>(*m).reply.send(next());
      }
    });
  }
  // The close must come before the members are destroyed: the jthread joins in its destructor, and
  // its loop ends with the channel.
  ~FakeQueue() { channel->close(); }
};

TEST_F(WorkerTest, StopDuringAJobEndsTheWorkerAfterTheJob) {
  seed({.id = "u", .file_name = "u.jpg"});
  FakeQueue queue;
  auto job = claim();
  bool given = false;
  // The one job is handed out once; a second request would get nothing but would still be counted.
  queue.next = [&]() -> std::optional<ClaimedUpload> {
    if (given) return std::nullopt;
    given = true;
    return job;
  };
  queue.start();
  auto control = runtime::Channel<WorkerMessage>::create();
  // The Stop arrives in the middle of the transfer. The worker finishes this job, reads the
  // message afterwards and ends without asking again, hence exactly one request.
  on_transfer = [&](const TransferRequest&) { control->send(Stop{}); };
  WorkerActor w(1, control, queue.channel, metrics, deps(), settings());
  control->send(Start{});
  w.run();
  EXPECT_EQ(status_of("u"), "done");
  EXPECT_EQ(queue.requests.load(), 1);
  EXPECT_EQ(logs->matching("[Worker] Parando processamento").size(), 1u);
}

// The pause is waited out on the worker's own channel and ends on the resume's Wake (the pool
// sends it), not at the next idle look; the scan gate then holds two passes at the idle pace.
TEST_F(WorkerTest, PauseAndTheScanGateHoldRequestsButNotControlMessages) {
  FakeQueue queue;
  queue.next = [] { return std::nullopt; };
  queue.start();
  auto control = runtime::Channel<WorkerMessage>::create();
  WorkerActor w(1, control, queue.channel, metrics, deps(), [&] {
    auto s = settings();
    // An hour as the idle pace makes the value easy to recognize among the recorded sleeps.
    s.idle_sleep = std::chrono::hours(1);
    // Held by a scan for two passes, then free for one, then stopped.
    s.sleep = [&, n = 0](std::chrono::milliseconds d) mutable {
      sleeps.push_back(d);
      ++n;
      // The second sleep ends the scan, so the third pass is the first one allowed to ask.
      if (n == 2) {
        scans = 0;
      } else if (n == 3) {
        // Both messages are queued in the same sleep, so the next pass must take the session
        // before it obeys the Stop.
        control->send(SessionChanged{"s9", db->pool()});
        control->send(Stop{});
      }
    };
    return s;
  }());
  // Set before the Start, so the worker's first pass already meets the pause.
  paused = true;
  control->send(Start{});
  std::jthread resume([&] {
    // Waits until the worker is really inside its paused wait; a Wake sent earlier would not show
    // that the wait itself is ended by it.
    ASSERT_TRUE(test::eventually([&] { return w.paused_wait_flag()->load(); }));
    EXPECT_EQ(queue.requests.load(), 0) << "asked while paused";
    // The scan is raised before the pause is lifted. The other way round, the worker could slip a
    // request in between the two.
    scans = 1;
    paused = false;
    control->send(Wake{});
  });
  w.run();
  resume.join();
  // The pause ends on the Wake; passes 1-2 sleep for the scan without asking; 3 asks, finds
  // nothing and sleeps; 4 takes every waiting control message, the session and then the Stop.
  EXPECT_EQ(queue.requests.load(), 1) << "asked only after the pause and the scan ended";
  // Two sleeps held by the scan and one after the empty answer. The paused wait does not go
  // through `sleep`, so it adds none.
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], std::chrono::hours(1));
  EXPECT_EQ(w.session_id(), std::optional<std::string>("s9"));
}

TEST_F(WorkerTest, AnIdleWorkerEndsOnStopOrAClosedChannelAndKeepsItsSession) {
  auto control = runtime::Channel<WorkerMessage>::create();
  WorkerActor w(1, control, runtime::Channel<QueueMessage>::create(), metrics, deps(), settings());
  control->send(SessionChanged{"s1", db->pool()});
  // Closing does not drop what was queued: the worker still takes the session, then finds the
  // channel closed and ends. The absence of the stop message below shows that it ended that way.
  control->close();
  w.run();
  EXPECT_EQ(w.session_id(), std::optional<std::string>("s1"));
  EXPECT_TRUE(logs->matching("[Worker] Recebeu parada").empty());

  auto handle =
      spawn_worker(5, runtime::Channel<QueueMessage>::create(), metrics, deps(), settings());
  // Without a Start the spawned worker waits for control messages and must still be alive here.
  EXPECT_FALSE(handle.finished());
  handle.sender()->send(Stop{});
  // Up to 2000 looks 1 ms apart, about 2 s, before the expectation decides.
  for (int i = 0; i < 2000 && !handle.finished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(handle.finished());
}

// Names of this process's threads, as top -H and perf show them.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  // On Linux this directory has one entry per thread of the process, and `comm` holds the thread's
  // name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread can end between the listing and the read; its name cannot be read then and is left
    // out.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

TEST_F(WorkerTest, EveryWorkerOfALargePoolKeepsADistinctWholeName) {
  std::set<std::string> seen;
  for (std::size_t id = 1; id <= 1000; ++id) {
    const auto name = worker_thread_name(id);
    // Linux keeps 16 bytes for a thread name including the terminator. A longer name could not be
    // set whole, and ids could then no longer be told apart.
    EXPECT_LE(name.size(), 15u) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }

  std::vector<WorkerHandle> handles;
  // Ids of one, two and three digits, checked on real threads and not just on the returned text.
  for (std::size_t id : {9, 10, 100}) {
    handles.push_back(
        spawn_worker(id, runtime::Channel<QueueMessage>::create(), metrics, deps(), settings()));
  }
  // Polled, because the new thread may get its name after spawn_worker has returned.
  EXPECT_TRUE(test::eventually([&] {
    const auto names = thread_names();
    return names.count(worker_thread_name(9)) == 1 && names.count(worker_thread_name(10)) == 1 &&
           names.count(worker_thread_name(100)) == 1;
  }));
  // The Stops all go out before the waiting starts, so the workers end side by side.
  for (auto& h : handles) h.sender()->send(Stop{});
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& h : handles) {
      if (!h.finished()) return false;
    }
    return true;
  }));
}

// Nice values of this process's threads named `name` (field 19 of each one's stat line).
std::vector<int> nice_of_threads_named(const std::string& name) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string comm_name;
    if (!std::getline(comm, comm_name) || comm_name != name) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string line;
    std::getline(stat_file, line);
    // The name in parentheses may itself contain spaces or a closing parenthesis, so the reading
    // starts after the last one. Skipping ") " lands on the state, which is field 3 and the reason
    // the loop counts from there: in "12 (a b) S 1 ..." the S is field 3.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) out.push_back(std::stoi(field));
    }
  }
  return out;
}

// Many workers runnable at once must not keep the database's writer or the window's commands
// off a core: a worker runs below the weight of the thread that started it, which keeps its own.
TEST_F(WorkerTest, AWorkerRunsBelowTheWeightOfTheThreadThatStartedIt) {
  // On Linux a nice value belongs to a thread, so the thread id asks for this thread's own.
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  // The worker is expected at own + 5 and nice values end at 19, so 14 is the highest start that
  // leaves room; from 15 on the sum would be cut off.
  ASSERT_LT(own, 15) << "the test needs room below its own weight";
  auto handle =
      spawn_worker(12, runtime::Channel<QueueMessage>::create(), metrics, deps(), settings());
  // Comparing the whole list also requires that exactly one thread carries this name.
  EXPECT_TRUE(test::eventually(
      [&] { return nice_of_threads_named(worker_thread_name(12)) == std::vector<int>{own + 5}; }));
  // Starting the worker must not have changed the weight of the thread that started it.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own);
  handle.sender()->send(Stop{});
  EXPECT_TRUE(test::eventually([&] { return handle.finished(); }));
}

TEST_F(WorkerTest, AnEndedQueueMakesEveryRequestFailAndSleep) {
  auto queue = runtime::Channel<QueueMessage>::create();
  // Closed before the worker starts, so each request fails on sending and no reply is awaited.
  queue->close();
  auto control = runtime::Channel<WorkerMessage>::create();
  WorkerActor w(1, control, queue, metrics, deps(), [&] {
    auto s = settings();
    s.sleep = [&](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      // The worker does not end by itself when its queue is gone: it logs, sleeps and tries again.
      // The Stop sent in the third sleep ends it, which gives three failures in the log.
      if (sleeps.size() == 3) control->send(Stop{});
    };
    return s;
  }());
  control->send(Start{});
  w.run();
  EXPECT_EQ(logs->matching("[Worker] Erro ao enviar mensagem para QueueActor").size(), 3u);
}

}  // namespace
}  // namespace tovrel::actors::upload
