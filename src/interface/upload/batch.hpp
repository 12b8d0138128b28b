#pragma once
// The commands of the upload lists: one sorted page with its total, the figures by status group,
// the other targets' waiting and running uploads, and the acts on many uploads at once (retry,
// cancel, clear; by filter or by ids). Every failure is a Database error.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "database/repositories/uploads_pagination.hpp"
#include "runtime/sleep.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::upload {

using database::repositories::uploads_pagination::OtherActiveUploads;
using database::repositories::uploads_pagination::UploadsPaginatedResult;
using database::repositories::uploads_pagination::UploadsQueryParams;
using database::repositories::uploads_pagination::UploadsStats;

std::expected<UploadsPaginatedResult, shared::AppError> query_uploads_paginated(
    const UploadsQueryParams& params);
std::expected<UploadsStats, shared::AppError> get_uploads_stats(const UploadsQueryParams& params);
std::expected<OtherActiveUploads, shared::AppError> get_other_active_uploads_stats(
    const std::string& target_id);

std::expected<std::uint64_t, shared::AppError> retry_failed_uploads(
    const UploadsQueryParams& params);
// Each writes one activity-log entry per upload it changed.
std::expected<std::uint64_t, shared::AppError> retry_uploads_batch(
    const std::vector<std::string>& upload_ids);
std::expected<std::uint64_t, shared::AppError> cancel_uploads_batch(
    const std::vector<std::string>& upload_ids);

// `sleep` is every pause: between chunks and inside the clearing's own retry.
std::expected<std::uint64_t, shared::AppError> clear_failed_uploads_batch(
    const std::vector<std::string>& upload_ids,
    const runtime::SleepFn& sleep = runtime::sleep_plain);
std::expected<std::uint64_t, shared::AppError> clear_failed_uploads(
    const UploadsQueryParams& params, const runtime::SleepFn& sleep = runtime::sleep_plain);

}  // namespace tovrel::interface::upload
