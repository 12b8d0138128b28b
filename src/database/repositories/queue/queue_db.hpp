#pragma once
// The queue repository over one pool handle: listing and storing queue items, and the one
// status and progress writer of single uploads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/queue/queue_item.hpp"
#include "platform/local_filesystem.hpp"
#include "runtime/sleep.hpp"
#include "shared/errors.hpp"

namespace tovrel::database::repositories::queue {

// Filters and order of QueueDb::get_items; every field may be absent.
struct QueueItemsQuery {
  std::optional<std::string> target_id{};
  // One status, or several joined by "," (pieces trimmed, empty pieces kept).
  std::optional<std::string> status{};
  // Part of the file name (no escaping of "%" or "_").
  std::optional<std::string> search{};
  // "progress", "file_name", "file_size"; anything else sorts by discovery time.
  std::optional<std::string> order_by{};
  // Exactly "DESC" descends.
  std::optional<std::string> order_dir{};
  std::optional<std::int64_t> limit{};   // 100 when absent
  std::optional<std::int64_t> offset{};  // 0 when absent
};

// One upload added by hand, as its chunk inserts it ('pending', no progress, no retries).
struct ManualUploadRow {
  std::string id{};
  std::string target_id{};
  std::int64_t file_id = 0;
  std::optional<std::int64_t> folder_id{};
  std::optional<std::string> folder_name{};
  std::string file_name{};
  std::string file_path{};
  std::int64_t file_size = 0;
  std::optional<std::string> file_mime{};
  std::optional<std::string> file_extension{};
  std::optional<std::string> media_type{};
  std::optional<std::string> checksum{};
  std::string discovered_at{};  // RFC 3339
  std::optional<std::int64_t> file_ctime_ns{};
};

// Counts over `uploads` by status group, and the bytes of every row counted.
struct QueueStats {
  std::int64_t total = 0;
  std::int64_t pending = 0;    // 'pending' and 'preparing'
  std::int64_t uploading = 0;  // 'uploading' and 'retrying'
  std::int64_t done = 0;
  std::int64_t failed = 0;  // 'failed' and 'cancelled'
  std::int64_t total_size = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const QueueStats&) const = default;
};

// Build one from get_pool() just before use.
class QueueDb {
 public:
  explicit QueueDb(PoolHandle pool, runtime::SleepFn sleep = runtime::sleep_plain,
                   const platform::FileSystem& fs = platform::real_filesystem());

  // Rows grouped by status (pending, uploading, retrying, failed, cancelled, done, others), then
  // by the chosen column.
  std::expected<std::vector<QueueItem>, shared::AppError> get_items(
      const QueueItemsQuery& query = {}) const;

  // Stores one item as sent (no file row, no monitoring); an existing id fails.
  std::expected<void, std::string> add_item(const QueueItem& item) const;
  // Stores every item in one transaction, skipping (with a warning each) those whose id exists
  // or whose values break a check; answers the number of items processed, skipped ones included.
  // An unknown target fails the batch and nothing of it is stored.
  std::expected<std::size_t, std::string> add_items_batch(std::span<const QueueItem> items) const;

  // Status "uploading" is a progress write: it lands only on a row still in 'uploading' (a late
  // one changes nothing and succeeds). Any other status is a final write and always lands.
  std::expected<void, std::string> update_status(std::string_view id, std::string_view status,
                                                 std::int64_t progress,
                                                 std::optional<std::string> error) const;
  // The final write of a worker: like update_status, but a row cancelled meanwhile stays
  // cancelled. `not_retryable` stores the failure as final whatever its text says. True when a
  // row was written.
  std::expected<bool, std::string> update_status_unless_cancelled(std::string_view id,
                                                                  std::string_view status,
                                                                  std::int64_t progress,
                                                                  std::optional<std::string> error,
                                                                  bool not_retryable = false) const;

  // Inserts the row on `conn`, the connection of the caller's open transaction; logs its failure.
  static std::expected<void, std::string> add_manual_item(Connection& conn,
                                                          const ManualUploadRow& row);

  // A failed row takes the size and change time its file has now (and loses a checksum of
  // another size), so a retry sends the file as it is. True when the row was written.
  std::expected<bool, std::string> record_measured_size(std::string_view id, std::int64_t size,
                                                        std::optional<std::int64_t> ctime_ns) const;

  // Measures the row's file again and puts the row back to 'pending' with no progress, retries
  // or error, whatever its status. A row this process holds (claimed, buffered, in flight) is
  // left to its worker. NotFound for a missing row or an unreadable file.
  std::expected<void, shared::AppError> update_file_size_and_reset(std::string_view id) const;
  // Deletes the row; a missing row is no error.
  std::expected<void, std::string> delete_item(std::string_view id) const;

  // Deletes every row of the target / its 'pending' rows / the 'done' rows of every target, in
  // chunks (see delete_in_chunks); answers how many went.
  std::expected<std::uint64_t, std::string> clear_all_items(std::string_view target_id) const;
  std::expected<std::uint64_t, std::string> clear_pending_items(std::string_view target_id) const;
  std::expected<std::uint64_t, std::string> clear_done() const;

  // Over the target's rows, or every row.
  std::expected<QueueStats, std::string> get_stats(
      const std::optional<std::string>& target_id) const;

  // The row's current status; absent when the row does not exist.
  std::expected<std::optional<std::string>, std::string> get_status(std::string_view id) const;

  // Deletes the target's 'done', 'failed' and 'cancelled' rows in chunks; answers how many went.
  // Not retried: that is left to the caller, told in `committed` (when given) how many rows the
  // chunks committed before a failure took away.
  std::expected<std::uint64_t, std::string> clear_completed_and_failed(
      std::string_view target_id, std::uint64_t* committed = nullptr) const;

  // At most this many uploads are deleted per transaction: the write lock goes to the other
  // writers between the chunks, however many rows a clear removes.
  static constexpr std::int64_t kClearChunkRows = 1000;

 private:
  // A connection from the pool; a failure is logged and answered as "Erro ao obter conexão: ...".
  // A write's checkout takes the write gate first.
  std::expected<PooledConnection, std::string> checkout_logged(bool for_write = false) const;
  // Deletes the uploads `where` selects, a chunk per statement, until a chunk comes back short;
  // `failed` logs the database error and gives the answer's text. `committed` (when given)
  // counts the rows of every chunk committed, a failed one's predecessors too.
  std::expected<std::uint64_t, std::string> delete_in_chunks(
      std::string_view where, const Params& params,
      const std::function<std::string(const std::string&)>& failed,
      std::uint64_t* committed = nullptr) const;
  enum class Guard { None, NotCancelled, Uploading };
  std::expected<std::int64_t, std::string> write_status(std::string_view id,
                                                        std::string_view status,
                                                        std::int64_t progress,
                                                        const std::optional<std::string>& error,
                                                        bool retryable, Guard guard) const;

  PoolHandle pool_;
  runtime::SleepFn sleep_;
  const platform::FileSystem* fs_;
};

// 0 only for exactly "failed" with an error text that must not be retried.
bool is_retryable_status_write(std::string_view status, const std::optional<std::string>& error);

}  // namespace tovrel::database::repositories::queue
