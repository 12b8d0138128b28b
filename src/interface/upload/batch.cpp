#include "interface/upload/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <unordered_set>
#include <utility>

#include "database/connection.hpp"
#include "interface/upload/database_error.hpp"
#include "modules/logging/service.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::upload {
namespace {

namespace pages = database::repositories::uploads_pagination;
using modules::logging::LoggingService;
using modules::logging::UploadLogParams;
using shared::AppError;

// The entries are the repository's lines in the activity log's own words.
constexpr std::string_view kEntryTarget = "app::database::repositories::uploads_pagination";

struct EntryKind {
  std::string_view event_type;
  std::string_view missing_context;  // for the "não encontrado" warning
  std::string_view failure;          // "Erro ao logar ... {}: {}"
  std::function<std::string(const UploadLogParams&)> message;
  std::optional<std::string> error;  // replaces the entry's error when set
};

// One entry per changed upload, in the order the ids were given; failures are only logged.
void log_changed(const std::vector<std::string>& ids, const std::vector<std::string>& changed,
                 const EntryKind& kind) {
  std::unordered_set<std::string> pending(changed.begin(), changed.end());
  for (const auto& id : ids) {
    if (pending.erase(id) == 0) continue;
    auto params = LoggingService::load_upload_params_by_id(id);
    if (params && !*params) {
      LoggingService::warn_missing_upload(id, kind.missing_context);
      continue;
    }
    std::expected<void, std::string> written;
    if (params) {
      auto entry = LoggingService::create_upload_log(kind.event_type, **params, kind.message(**params));
      if (kind.error) entry.error = kind.error;
      written = LoggingService::persist_log(std::move(entry));
    } else {
      written = std::unexpected(std::move(params.error()));
    }
    if (!written) {
      telemetry::warn(kEntryTarget, fmt::format(fmt::runtime(kind.failure), id, written.error()));
    }
  }
}

using ChangeByIds =
    std::expected<std::vector<std::string>, std::string> (*)(std::span<const std::string>);

// The change, then its entries; answers how many rows it changed.
std::expected<std::uint64_t, AppError> change_and_log(ChangeByIds change,
                                                      const std::vector<std::string>& ids,
                                                      const EntryKind& kind) {
  auto changed = change(ids);
  if (!changed) return std::unexpected(AppError::database(std::move(changed.error())));
  log_changed(ids, *changed, kind);
  return changed->size();
}

}  // namespace

std::expected<UploadsPaginatedResult, AppError> query_uploads_paginated(
    const UploadsQueryParams& params) {
  return pages::query_uploads_page(params);
}

std::expected<UploadsStats, AppError> get_uploads_stats(const UploadsQueryParams& params) {
  return as_database(pages::get_uploads_stats(params));
}

std::expected<OtherActiveUploads, AppError> get_other_active_uploads_stats(
    const std::string& target_id) {
  return as_database(pages::get_other_active_uploads_stats(target_id));
}

std::expected<std::uint64_t, AppError> retry_failed_uploads(const UploadsQueryParams& params) {
  return as_database(pages::retry_failed_uploads(params));
}

std::expected<std::uint64_t, AppError> retry_uploads_batch(
    const std::vector<std::string>& upload_ids) {
  return change_and_log(pages::retry_uploads_batch, upload_ids,
                        {.event_type = "upload.retry",
                         .missing_context = "log de retry",
                         .failure = "Erro ao logar retry de upload {}: {}",
                         .message =
                             [](const UploadLogParams& p) {
                               return fmt::format("Upload retry (tentativa {}): {}", p.retries,
                                                  p.file_name);
                             },
                         .error = std::nullopt});
}

std::expected<std::uint64_t, AppError> cancel_uploads_batch(
    const std::vector<std::string>& upload_ids) {
  return change_and_log(pages::cancel_uploads_batch, upload_ids,
                        {.event_type = "upload.cancelled",
                         .missing_context = "log de cancelamento",
                         .failure = "Erro ao logar cancelamento de upload {}: {}",
                         .message =
                             [](const UploadLogParams& p) {
                               return fmt::format("Upload cancelado (manual): {}", p.file_name);
                             },
                         .error = "Cancelado: manual"});
}

std::expected<std::uint64_t, AppError> clear_failed_uploads_batch(
    const std::vector<std::string>& upload_ids, const runtime::SleepFn& sleep) {
  auto pool = database::get_pool();
  if (!pool) return std::unexpected(AppError::database(pool.error()));
  return as_database(pages::clear_failed_uploads_batch(*pool, upload_ids, sleep));
}

std::expected<std::uint64_t, AppError> clear_failed_uploads(const UploadsQueryParams& params,
                                                            const runtime::SleepFn& sleep) {
  auto pool = database::get_pool();
  if (!pool) return std::unexpected(AppError::database(pool.error()));
  return as_database(pages::clear_failed_uploads(*pool, params, sleep));
}

}  // namespace tovrel::interface::upload
