#pragma once
// Persistence of files the user added by hand: one chunk of at most 100 files in one
// transaction (retried whole while the database is busy), with the side effects that may run
// only once the chunk is committed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actors/monitoring/checksum_message.hpp"
#include "database/connection.hpp"
#include "database/repositories/file_discovery.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::modules::upload::queue {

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

}  // namespace tovrel::modules::upload::queue
