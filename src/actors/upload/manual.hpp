#pragma once
// Files the user added by hand: the whole batch (target check, the target's collection given a
// bounded time, one description per path, chunks of at most 100 files each in one transaction
// retried whole while the database is busy) and the side effects that may run only once a
// chunk is committed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "actors/monitoring/checksum_message.hpp"
#include "actors/registry_access.hpp"
#include "database/connection.hpp"
#include "database/repositories/file_discovery.hpp"
#include "runtime/sleep.hpp"
#include "shared/errors.hpp"

namespace tovrel::actors::upload {

// A file skipped because an active or finished upload of it exists for the target.
struct DuplicateNotification {
  std::string path;  // as the user gave it
  std::string file_name;
  std::string target_id;
  std::uint64_t file_size = 0;

  bool operator==(const DuplicateNotification&) const = default;
};

struct ManualPostCommitEffects {
  std::vector<DuplicateNotification> duplicates;
  std::vector<actors::monitoring::ChecksumMessage> checksum_messages;
};

struct ManualChunkOutcome {
  std::size_t success_count = 0;  // rows inserted
  std::size_t error_count = 0;    // files given up on a non-retryable failure
  ManualPostCommitEffects effects;
};

struct ManualUploadItem {
  std::string path;  // as the user gave it
  database::repositories::DiscoveredFile file;
};

// Writes the chunk's `files` rows and a new 'pending' upload per file not already queued for
// the target. The outcome describes the committed attempt only.
std::expected<ManualChunkOutcome, std::string> persist_manual_upload_chunk(
    const database::PoolHandle& pool, std::span<const ManualUploadItem> items,
    std::string_view target_id, std::optional<std::int64_t> folder_id,
    const std::optional<std::string>& folder_name,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

inline constexpr std::size_t kManualChunkSize = 100;
inline constexpr std::chrono::milliseconds kCollectionDeadline{8000};

struct ManualBatchDeps {
  // The target's collection; asked to stop once the deadline passed. Empty:
  // ensure_collection_id.
  std::function<std::expected<std::string, std::string>(
      const std::string& target_id, const std::string& target_type, std::stop_token stop)>
      ensure_collection{};
  std::chrono::milliseconds collection_deadline = kCollectionDeadline;
  // The pauses of the chunks' write retry.
  runtime::SleepFn sleep = runtime::sleep_plain;
  // Where checksum requests go; null: the process-wide registry.
  const actors::RegistryCell* registry = nullptr;
};

// Queues the paths (in the order given) as 'pending' uploads of the target into the given
// remote folder; answers how many uploads were added. Paths that are no media file, and files
// already queued or sent for the target, are left out without failing the batch. Chunks already
// committed stay, with their side effects dispatched, when a later chunk fails.
std::expected<std::uint64_t, shared::AppError> add_manual_upload_items_batch(
    const std::vector<std::string>& paths, const std::string& target_id,
    std::optional<std::int64_t> folder_id, const std::optional<std::string>& folder_name,
    const ManualBatchDeps& deps = {});

}  // namespace tovrel::actors::upload
