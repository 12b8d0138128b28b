#pragma once
// The queue as the upload actors use it: its size, the claim of pending rows, the completion of
// an upload, and the set transitions (requeue of failures, cancel of a target's open uploads).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::database::repositories::queue {

// The durable mark written before a row's first registration POST. KnownName: the remote
// folder already listed the name then, so finding it there later proves nothing.
enum class RegistrationMark : std::int32_t { None = 0, Sent = 1, KnownName = 2 };

// One claimed upload, as the claim read it (before its own changes but its storage name).
struct PendingUpload {
  std::string id{};
  std::string target_id{};
  std::string target_type{};  // "album" when the target row is missing
  std::optional<std::int64_t> file_id{};
  std::string file_path{};
  std::string file_name{};
  std::int64_t file_size = 0;
  std::optional<std::int64_t> folder_id{};
  std::optional<std::string> media_type{};
  std::optional<std::string> file_mime{};
  std::int32_t retries = 0;  // attempts counted before this claim
  std::optional<std::string> checksum{};
  std::optional<std::string> file_extension{};
  std::optional<std::string> discovered_at{};
  std::optional<std::int64_t> monitoring_id{};
  // What earlier attempts left: the storage name every attempt reuses, a multipart upload once
  // created (and whether its complete succeeded) and the registration mark.
  std::optional<std::string> storage_name{};
  std::optional<std::string> multipart_key{};
  std::optional<std::string> multipart_upload_id{};
  bool multipart_completed = false;
  // The parts that upload stored, as a JSON list of {"etag", "number", "size"}.
  std::optional<std::string> multipart_parts{};
  RegistrationMark registration_sent = RegistrationMark::None;
  // The file's change time when it was measured with file_size; none on older rows.
  std::optional<std::int64_t> file_ctime_ns{};
  // Sent again after it changed: the service replaces what it holds under the name.
  bool replace_existing = false;

  bool operator==(const PendingUpload&) const = default;
};

// The storage name a claim stores for a row that has none yet; empty: the row keeps none.
using StorageNamer = std::function<std::optional<std::string>(const PendingUpload& row)>;

// One upload a cancel took away: what the cleanup notification lists.
struct CancelledUpload {
  std::string file_name{};
  std::int64_t file_size = 0;
  std::string file_path{};

  bool operator==(const CancelledUpload&) const = default;
};

// Inserts one 'pending' row with 0 retries and created_at now, once (no write retry). A row
// with the same id fails: "Erro ao inserir upload: ...".
std::expected<void, std::string> insert_upload_queue(const PendingUpload& upload);

// Rows waiting to be claimed ('pending' and 'retrying').
std::expected<std::int64_t, std::string> get_queue_size();
// Rows in 'uploading': claimed into the queue actor's buffer or in transfer.
std::expected<std::int64_t, std::string> get_uploading_count();

// Moves up to `limit` of the oldest 'pending' rows (not held by this process) to 'uploading' in
// one immediate transaction and answers them, oldest first; the ids are held before it commits
// (and let go when the commit fails). Every attempt asks get_pool afresh.
std::expected<std::vector<PendingUpload>, std::string> claim_pending_uploads_batch(
    std::size_t limit, const runtime::SleepFn& sleep = runtime::sleep_plain);
// The same on the given pool for every attempt, so the caller knows which database its rows
// came from.
std::expected<std::vector<PendingUpload>, std::string> claim_pending_uploads_batch(
    const PoolHandle& pool, std::size_t limit,
    const runtime::SleepFn& sleep = runtime::sleep_plain);
// The same, storing `namer`'s storage name on each claimed row that has none, inside the claim's
// transaction. Rows registered whose completion failed (see record_registered) are completed
// there too, instead of being handed out.
std::expected<std::vector<PendingUpload>, std::string> claim_pending_uploads_batch(
    const PoolHandle& pool, std::size_t limit, const StorageNamer& namer,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// The mark before the first registration POST of a claimed row (one statement; KnownName when
// the remote media cache lists the original name, or it without its extension, in the row's
// folder; a mark already there stays). Answers the row's mark, none when the row is no longer
// 'uploading'. A `progress` given is the transfer's last percent, written as a progress write
// would write it.
std::expected<std::optional<RegistrationMark>, std::string> mark_registration_sent(
    const PoolHandle& pool, std::string_view upload_id, std::string_view original_name,
    std::optional<std::uint32_t> progress = std::nullopt);
// A created multipart upload of the row, and later the success of its complete.
std::expected<void, std::string> record_multipart_upload(const PoolHandle& pool,
                                                         std::string_view upload_id,
                                                         std::string_view key,
                                                         std::string_view multipart_id);
std::expected<void, std::string> record_multipart_completed(const PoolHandle& pool,
                                                            std::string_view upload_id);
struct KeptPart {
  std::int32_t number = 0;
  std::string etag;
  std::int64_t size = 0;
};
// A part the row's multipart upload `multipart_id` stored, with the progress after it: false
// when the row is no longer 'uploading' or holds another upload.
std::expected<bool, std::string> record_multipart_part(const PoolHandle& pool,
                                                       std::string_view upload_id,
                                                       std::string_view multipart_id,
                                                       const KeptPart& part, std::uint32_t percent);
// A registered row whose completion cannot be written: its remote id and the mark, so that no
// recovery sends it again and the claim or the next start completes it. True when written.
std::expected<bool, std::string> record_registered(const PoolHandle& pool,
                                                   std::string_view upload_id,
                                                   std::int64_t remote_id);
// Completes every such recorded row that this process does not hold, on `conn` inside the
// caller's write transaction (a row that cannot be completed is left for a later pass); answers
// the targets whose cached names the caller drops with forget_cached_names once it committed.
std::vector<std::string> complete_recorded_on(Connection& conn);
void forget_cached_names(const std::vector<std::string>& targets);

// Gives claimed rows that no worker took back to the queue: each row still 'uploading' goes to
// 'pending' with the `retries` it had before its claim, so the claim costs it no attempt; rows
// that changed meanwhile (cancelled, recovered) are left alone. One transaction; answers how many
// moved. The caller releases the ids.
std::expected<std::uint64_t, std::string> return_claimed_uploads(
    const PoolHandle& pool, const std::vector<PendingUpload>& rows,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// The claim's selection on a connection inside the claim transaction.
std::expected<std::vector<PendingUpload>, std::string> query_pending_uploads(Connection& conn,
                                                                             std::size_t limit);

// Marks the upload 'done' with its remote id, counts it for its target and remote folder and
// caches its name as remote media, all in one transaction; then drops the target's cached names.
std::expected<void, std::string> mark_upload_completed(
    std::string_view upload_id, std::int64_t remote_id,
    const runtime::SleepFn& sleep = runtime::sleep_plain);
// The same on the given pool (the database the upload was claimed from).
std::expected<void, std::string> mark_upload_completed(
    const PoolHandle& pool, std::string_view upload_id, std::int64_t remote_id,
    const runtime::SleepFn& sleep = runtime::sleep_plain);
// A write that commits with a completion, under a savepoint of its own: its failure (its text,
// which it reports itself) undoes only itself, never the completion.
using AlongsideWrite = std::function<std::expected<void, std::string>(Connection& conn)>;
// The completion and `alongside` in one transaction, so a finished file takes the write lock once.
std::expected<void, std::string> mark_upload_completed(
    const PoolHandle& pool, std::string_view upload_id, std::int64_t remote_id,
    const std::vector<AlongsideWrite>& alongside,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// Failed rows marked retryable with fewer than `max_retries` attempts go back to 'pending' (of
// one target, or of all). Answers how many moved.
std::expected<std::uint64_t, std::string> requeue_failed_uploads_by_target(
    std::optional<std::string> target_id, std::int32_t max_retries,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// Cancels the target's unfinished uploads with `reason` as their error; answers the files it
// listed just before.
std::expected<std::vector<CancelledUpload>, std::string> cancel_pending_uploads_for_target(
    const PoolHandle& pool, std::string_view target_id, std::string_view reason,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// The statement texts of the claim, the completion and the requeue, shared with their benchmark
// and their query-plan tests.
namespace statements {
// The claim's selection; `exclusion` is held_uploads::exclusion("u.id").sql. Binds the excluded
// ids, then the limit.
std::string claim_select(std::string_view exclusion);
// The claim's update over `rows` (id, storage name or NULL) pairs; a row keeps a storage name
// it already has.
std::string claim_update(std::size_t rows);
// target_id, media type, folder_id, file name of one upload (the file row's values first).
extern const std::string_view kCompletionRead;
extern const std::string_view kCompletionUpload;
// Built once: they run for every finished file.
const std::string& completion_metrics(bool video);
const std::string& completion_folder(bool video);
extern const std::string_view kCompletionMidia;
// The requeue of failures: of all targets (binds max_retries), of one (target_id, max_retries).
extern const std::string_view kRequeueAll;
extern const std::string_view kRequeueTarget;
}  // namespace statements

}  // namespace tovrel::database::repositories::queue
