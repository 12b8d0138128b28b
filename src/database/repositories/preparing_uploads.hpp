#pragma once
// Uploads waiting for their remote folder ('preparing'): the target to work on next, its groups
// by subfolder and media kind, and the writes that release a group to the queue or count a
// failed attempt on it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sleep.hpp"

namespace tovrel::database::repositories::preparing_uploads {

// One (subfolder, media kind) group of a target's 'preparing' uploads.
struct PreparingGroup {
  std::string target_id{};
  std::string folder_name{};  // relative subfolder, "" for the root (NULL and "" group together)
  std::string media_type{};
  std::string target_type{};  // "album" when the target row is missing
  std::int64_t file_count = 0;
  std::int32_t depth = 0;  // number of "/" in folder_name
  std::vector<std::string> upload_ids{};

  bool operator==(const PreparingGroup&) const = default;
};

// What recording a failed attempt did.
struct GroupFailure {
  std::uint64_t rows_failed = 0;  // rows that reached the limit and became 'failed'
  std::int64_t attempt = 0;       // the group's attempt number; 0 when no row was 'preparing'

  bool operator==(const GroupFailure&) const = default;
};

// A target with 'preparing' photos or videos, if any.
std::expected<std::optional<std::string>, std::string> get_target_with_preparing_uploads();

// The target's groups, shallowest first, then by folder name, each with its upload ids.
std::expected<std::vector<PreparingGroup>, std::string> get_preparing_folders_for_target(
    std::string_view target_id);

// Ids of the target's 'preparing' uploads of one folder ("" also finds NULL) and media type.
std::expected<std::vector<std::string>, std::string> get_upload_ids_for_folder(
    std::string_view target_id, std::string_view folder_name, std::string_view media_type);

// Moves the ids still 'preparing' to 'pending' with the remote folder id; answers how many
// moved. No ids: nothing is run.
std::expected<std::uint64_t, std::string> update_uploads_by_ids(
    std::span<const std::string> upload_ids, std::optional<std::int64_t> folder_id,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// Counts one failed attempt on the ids still 'preparing' and records `error`: rows reaching
// `max_attempts` become 'failed' with the retryable flag, the others stay 'preparing'. One
// transaction, retried while the database is busy. No ids: nothing is run.
std::expected<GroupFailure, std::string> record_folder_group_failure(
    std::span<const std::string> upload_ids, std::string_view error, bool retryable,
    std::int64_t max_attempts, const runtime::SleepFn& sleep = runtime::sleep_plain);

}  // namespace tovrel::database::repositories::preparing_uploads
