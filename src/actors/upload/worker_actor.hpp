#pragma once
// One upload worker: between jobs it takes its control messages, honours the pause switch and
// the initial-scan gate and asks the queue actor for a row, and while the queue has none it
// waits for the queue's word; a job checks the row is still its own, the sign-in and the file,
// runs the transfer and records the outcome.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actors/channels.hpp"
#include "actors/upload/messages.hpp"
#include "database/repositories/logs.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/upload_metrics.hpp"
#include "http/upload/transfer.hpp"
#include "runtime/clock.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::actors::upload {

// What the transfer is given of one job.
struct TransferRequest {
  std::string upload_id{};
  std::string target_id{};
  std::string target_type{};
  std::string file_path{};
  std::string media_type{};  // "photo" when the row has none
  std::optional<std::int64_t> folder_id{};
  std::int64_t expected_size = 0;
  std::optional<std::int64_t> expected_ctime_ns{};
  bool replace = false;
  // Asked just before the registration: false means the row is no longer this job's.
  std::function<bool()> before_register{};
  // What the row kept from earlier attempts, and the writes that keep the new ones.
  std::optional<std::string> storage_name{};
  http::upload::RegistrationMark registration_sent = http::upload::RegistrationMark::None;
  std::optional<http::upload::StoredMultipart> multipart{};
  std::chrono::steady_clock::time_point claimed_at = std::chrono::steady_clock::now();
  std::function<std::expected<std::optional<http::upload::RegistrationMark>, std::string>(
      std::string_view original_name, std::optional<std::uint32_t> progress)>
      mark_registration{};
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view upload_id)>
      record_multipart{};
  std::function<std::expected<bool, std::string>(
      std::string_view upload_id, const http::upload::CompletedPart& part, std::uint32_t percent)>
      record_multipart_part{};
  std::function<std::expected<void, std::string>()> record_multipart_completed{};
  // Called when the transfer succeeded without sending any of the file's bytes.
  std::function<void()> nothing_sent{};
  // Called with the bytes of a resumed multipart upload that an earlier attempt had stored.
  std::function<void(std::uint64_t bytes)> resumed{};
};

// What a transfer tells of the bytes it moved.
struct SendTally {
  bool nothing_sent = false;
  std::uint64_t resumed_bytes = 0;  // stored by an earlier attempt, not sent again
};

using TransferFn =
    std::function<std::expected<std::int64_t, std::string>(const TransferRequest& request)>;

// The worker's default transfer: execute_full_upload_impl of the request, with `deps` (whose
// row-bound members the request fills in, and whose empty database members with_database does).
std::expected<std::int64_t, std::string> run_transfer(const TransferRequest& request,
                                                      http::upload::TransferDeps deps = {});

// The worker's reach outside itself; every member left empty takes the real function.
struct WorkerDeps {
  TransferFn transfer{};
  std::function<std::expected<std::string, std::string>()> get_token{};
  std::function<void(const std::string& target_id, const std::string& label)>
      handle_target_not_found{};
  std::function<void(std::string kind, std::string file_path, std::string file_name,
                     std::uint64_t file_size, std::string target_id)>
      notify_single{};
  std::function<void(std::string file_path, std::string file_name, std::uint64_t file_size,
                     std::string target_id, std::string error)>
      notify_error{};
  // The completion, committed together with the writes `alongside` it.
  std::function<std::expected<void, std::string>(
      const database::PoolHandle& pool, const std::string& upload_id, std::int64_t remote_id,
      const std::vector<database::repositories::queue::AlongsideWrite>& alongside)>
      mark_completed{};
  // A registration whose completion cannot be written is kept on the row: true when it was.
  std::function<std::expected<bool, std::string>(
      const database::PoolHandle& pool, const std::string& upload_id, std::int64_t remote_id)>
      record_registered{};
  // The files the worker reads.
  const platform::FileSystem* fs = &platform::real_filesystem();
  std::function<bool(const std::string& path)> file_exists{};
  // A monitored file found changed by its transfer, handed back to the discovery actor's
  // readiness wait (target id, path).
  std::function<void(const std::string& target_id, const std::string& path)> await_ready{};
  // Asks the pool to open the session of the rows it sees (its answer comes as SessionChanged);
  // false when it could not be asked. Empty: the job goes on without waiting.
  std::function<bool()> request_session{};
  // Told of every finished upload (the pool counts them). Empty: nobody is.
  std::function<void()> upload_finished{};
};

struct WorkerSettings {
  // Between passes while paused, held by the initial scan, or answered nothing without the
  // queue's promise of a word.
  std::chrono::milliseconds idle_sleep{800};
  // Every wait of the worker: idle passes, completion retries, and the default transfer's pauses
  // between its attempts.
  runtime::SleepFn sleep = runtime::sleep_plain;
  runtime::MonotonicClock clock = runtime::steady_now;
  std::function<std::string()> now_text{};                    // UTC "%Y-%m-%d %H:%M:%S"
  const std::atomic<bool>* paused = nullptr;                  // the tray's switch when null
  const std::atomic<std::uint64_t>* initial_scans = nullptr;  // the scan counter when null
  // A completion write that fails after a successful registration is tried again this often,
  // waiting from the first wait, doubling up to the longest.
  std::uint32_t completion_retry_rounds = 10;
  std::chrono::milliseconds completion_first_wait{1000};
  std::chrono::milliseconds completion_longest_wait{30000};
  // The 'failed' write, the requeue's new measure and the registration mark are tried this
  // often in all while writes fail, with the completion's waits; a row whose write is given up
  // is left to the stalled-upload recovery.
  std::uint32_t outcome_write_attempts = 10;
  // How long a claimed job waits for the open session's id before it goes on without one.
  std::chrono::milliseconds session_wait{5000};
};

using database::repositories::queue::AlongsideWrite;

// The result text a transfer gives when the row stopped being this job's before registering.
using http::upload::kAbandonedText;

// error_type of a failure text: the first matching rule of the lower-cased text.
std::string classify_error_type(std::string_view error);

class WorkerActor {
 public:
  WorkerActor(std::size_t worker_id, Sender<WorkerMessage> receiver,
              Sender<QueueMessage> queue_sender, Sender<MetricsMessage> metrics_sender,
              WorkerDeps deps = {}, WorkerSettings settings = {});

  // The whole life: idle until Start, then the job loop until Stop.
  void run();

  // One pass's job: the job, then on failure the alert, the target cleanup or the notification.
  void run_job(const ClaimedUpload& job);
  // One job; an error text when it failed (already logged and recorded).
  std::expected<void, std::string> process_upload(const ClaimedUpload& job);

  const std::optional<std::string>& session_id() const { return session_id_; }
  // True while the worker waits out a pause; whoever resumes sends it Wake.
  std::shared_ptr<std::atomic<bool>> paused_wait_flag() const { return paused_wait_; }

  // Both write to the database the job was claimed from.
  void persist_upload_log(const ClaimedUpload& job, std::string_view event_type,
                          std::string_view level, std::optional<std::string> error,
                          std::optional<std::int64_t> duration_ms,
                          std::optional<std::int64_t> speed_bps) const;
  void record_upload_metric_to_db(const ClaimedUpload& job, const std::string& started_at,
                                  const std::string& completed_at, std::int64_t duration_ms,
                                  std::int64_t bytes, std::string_view status,
                                  std::optional<std::string> error, double speed) const;

 private:
  bool wait_for_start();
  // Takes every waiting control message; false when one of them was Stop.
  bool take_control_messages();
  // Applies every waiting SessionChanged; a Stop is kept for the next pass.
  void take_session_changes();
  // Until the session of the job's database is known (or a Stop or the wait's end).
  void await_session(const ClaimedUpload& job);
  // Applies one control message: a session change, or a Stop kept for the next pass.
  void apply_control(WorkerMessage message);
  NextAnswer request_next_upload();
  // Until the queue's Wake, a Stop or the channel's end; session changes are applied meanwhile.
  void wait_for_queue_word();
  // Until the resume's Wake, any control message, or the idle pace.
  void wait_while_paused();
  void after_failure(const ClaimedUpload& job, const std::string& error);
  bool still_ours(const ClaimedUpload& job) const;
  bool from_current_pool(const ClaimedUpload& job) const;
  // The job's target name, read once per job.
  std::string target_name_of(const ClaimedUpload& job) const;
  void measure_again(const ClaimedUpload& job) const;
  // The job had no token of its user to sign with, or the service refused it: the row goes back
  // to 'pending' with the retries it had, and claims wait for the next sign-in.
  std::expected<void, std::string> end_unsigned(const ClaimedUpload& job, const std::string& error,
                                                bool refused) const;
  std::expected<void, std::string> complete(const ClaimedUpload& job, std::int64_t remote_id,
                                            const std::vector<AlongsideWrite>& alongside);
  // A write failure that passes with the database's disk: busy, full, an I/O error, read-only,
  // or a file that could not be opened while the database file is there.
  bool is_write_outage(const ClaimedUpload& job, const std::string& error) const;
  // The row's outcome is not written: it waits in the orphaned set for the recovery.
  void give_up(const ClaimedUpload& job, const std::string& error) const;
  // Runs `write` again after the growing waits while it fails for an outage of writes, at most
  // `rounds` more times, logging `what` before each wait.
  template <typename Write>
  auto retry_write(const ClaimedUpload& job, std::string_view what, std::uint32_t rounds,
                   const Write& write) const -> decltype(write());
  // The retries after the first of an outcome write.
  std::uint32_t outcome_write_rounds() const;
  // An outcome write (status or mark) with its retries; given up, the row is orphaned.
  template <typename Write>
  auto write_outcome(const ClaimedUpload& job, std::string_view what, const Write& write) const
      -> decltype(write());
  // None for an unknown event or a job without a database.
  std::optional<database::repositories::Log> upload_log_entry(
      const ClaimedUpload& job, std::string_view event_type, std::optional<std::string> error,
      std::optional<std::int64_t> duration_ms, std::optional<std::int64_t> speed_bps) const;
  // None without a session on the job's database.
  std::optional<database::repositories::upload_sessions::UploadMetric> upload_metric(
      const ClaimedUpload& job, const std::string& started_at, const std::string& completed_at,
      std::int64_t duration_ms, std::int64_t bytes, std::string_view status,
      std::optional<std::string> error, double speed) const;
  void report_log_failure(const std::string& error) const;
  void report_metric_failure(const std::string& error) const;

  // The steps of one job, in their order.
  // The outcome's durations run from `at`, its metric row's start is `started_at`.
  struct JobStart {
    std::chrono::steady_clock::time_point at;
    std::string started_at;
  };
  // What the writes committed with a completion met, reported once it is written.
  struct CompletionFailures {
    std::optional<std::string> log;
    std::optional<std::string> metric;
  };
  void log_job_start(const PendingUpload& upload) const;
  // The row is no longer this job's: nothing more is written for it.
  std::expected<void, std::string> abandoned(const PendingUpload& upload) const;
  // Without a sign-in the row stays 'uploading' until the stalled-upload recovery.
  std::expected<void, std::string> ensure_signed_in(const ClaimedUpload& job) const;
  // A file gone sets the row 'failed'.
  std::expected<void, std::string> ensure_file_present(const ClaimedUpload& job) const;
  void announce_start(const ClaimedUpload& job) const;
  // The request's writes are bound to `job` and `tally`, which must outlive the transfer.
  TransferRequest transfer_request(const ClaimedUpload& job, SendTally& tally) const;
  std::expected<void, std::string> finish_transferred(const ClaimedUpload& job,
                                                      const JobStart& begun, std::int64_t remote_id,
                                                      const SendTally& tally);
  void log_transferred(const PendingUpload& upload, std::int64_t remote_id) const;
  std::vector<AlongsideWrite> completion_writes(const ClaimedUpload& job, const JobStart& begun,
                                                std::uint64_t d1, std::int64_t sent,
                                                bool nothing_sent,
                                                CompletionFailures& failures) const;
  // True when the registration was kept on the row.
  bool keep_registered(const ClaimedUpload& job, std::int64_t remote_id,
                       const std::string& error) const;
  void announce_completion(const PendingUpload& upload, std::uint64_t d1, std::int64_t sent) const;
  std::expected<void, std::string> finish_failed(const ClaimedUpload& job, const JobStart& begun,
                                                 const std::string& error) const;
  void log_transfer_failure(const PendingUpload& upload, const JobStart& begun,
                            const std::string& error) const;
  void release_final_multipart(const ClaimedUpload& job) const;
  void record_failed(const ClaimedUpload& job, const std::string& error, bool target_gone,
                     bool changed) const;

  std::size_t worker_id_;
  Sender<WorkerMessage> receiver_;
  Sender<QueueMessage> queue_sender_;
  Sender<MetricsMessage> metrics_sender_;
  WorkerDeps deps_;
  WorkerSettings settings_;
  std::optional<std::string> session_id_;
  database::PoolHandle session_pool_;
  bool stop_taken_ = false;
  mutable std::optional<std::string> job_target_name_;
  std::shared_ptr<std::atomic<bool>> paused_wait_ = std::make_shared<std::atomic<bool>>(false);
};

// A worker started on a thread of its own that nothing joins.
class WorkerHandle {
 public:
  WorkerHandle(std::size_t id, Sender<WorkerMessage> sender,
               std::shared_ptr<std::atomic<bool>> finished,
               std::shared_ptr<std::atomic<bool>> paused_wait = nullptr)
      : id_(id),
        sender_(std::move(sender)),
        finished_(std::move(finished)),
        paused_wait_(std::move(paused_wait)) {}
  std::size_t id() const { return id_; }
  const Sender<WorkerMessage>& sender() const { return sender_; }
  // Without waiting: true once the worker's run has returned.
  bool finished() const { return finished_->load(); }
  // True while the worker waits out a pause.
  bool waiting_out_pause() const { return paused_wait_ && paused_wait_->load(); }

 private:
  std::size_t id_;
  Sender<WorkerMessage> sender_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::shared_ptr<std::atomic<bool>> paused_wait_;
};

// The kernel keeps 15 characters of a thread's name; this one stays whole up to worker 9999.
std::string worker_thread_name(std::size_t worker_id);

WorkerHandle spawn_worker(std::size_t worker_id, Sender<QueueMessage> queue_sender,
                          Sender<MetricsMessage> metrics_sender, WorkerDeps deps = {},
                          WorkerSettings settings = {});

}  // namespace tovrel::actors::upload
