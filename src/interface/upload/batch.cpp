/*
 * Answers the commands on upload lists by calling the pagination repository and giving its text
 * errors the Database kind. Retry and cancel by ids share change_and_log, which makes the change
 * first and then writes activity entries from the ids the repository reports as changed or
 * missing. The clears fetch the current pool themselves and hand it on together with the sleep
 * function.
 */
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

// Holds what differs between the retry and the cancel entries, so that log_changed can serve both.
// The views own no text: whatever is passed must outlive the call, as the literals below do.
struct EntryKind {
  std::string_view event_type;
  std::string_view missing_context;  // for the "não encontrado" warning
  std::string_view failure;          // "Erro ao logar ... {}: {}"
  std::function<std::string(const UploadLogParams&)> message;
  std::optional<std::string> error;  // replaces the entry's error when set
};

// One entry per changed upload and a warning per id no upload has, in the order the ids were
// given; failures are only logged.
void log_changed(const std::vector<std::string>& ids, pages::ChangedByIds& result,
                 const EntryKind& kind) {
  // Working copies, used up as the loop runs: erase() both tests an id and removes it, so an id
  // given twice is told once. For ids {a, a} with a changed, the first pass writes the entry and
  // the second finds nothing to erase.
  std::unordered_set<std::string> changed(result.changed.begin(), result.changed.end());
  std::unordered_set<std::string> missing;
  if (result.missing) missing.insert(result.missing->begin(), result.missing->end());
  const auto failed = [&](const std::string& id, const std::string& error) {
    telemetry::warn(kEntryTarget, fmt::format(fmt::runtime(kind.failure), id, error));
  };
  for (const auto& id : ids) {
    if (missing.erase(id) > 0) {
      LoggingService::warn_missing_upload(id, kind.missing_context);
      continue;
    }
    // Reached by uploads that exist but were left unchanged and by repeated ids. If the lookup of
    // missing ids failed, unknown ids pass through silently here too and are reported after the
    // loop.
    if (changed.erase(id) == 0) continue;
    auto params = LoggingService::load_upload_params_by_id(id);
    // The load has two layers: an error when it failed, or a success that may still hold no
    // upload. Either way the loop goes on with the next id.
    if (!params) {
      failed(id, params.error());
      continue;
    }
    if (!*params) {  // deleted since the change
      LoggingService::warn_missing_upload(id, kind.missing_context);
      continue;
    }
    auto entry =
        LoggingService::create_upload_log(kind.event_type, **params, kind.message(**params));
    // Set after create_upload_log, so the fixed text wins over the error that call put in the
    // entry.
    if (kind.error) entry.error = kind.error;
    if (auto written = LoggingService::persist_log(std::move(entry)); !written) {
      failed(id, written.error());
    }
  }
  // The lookup of the unchanged ids failed: none of them can be told apart.
  if (!result.missing) {
    // Seeded with the changed ids, so insert() succeeds only for an id neither changed nor already
    // reported. With changed {a} and ids {a, b, b}, b gets one warning and a none.
    std::unordered_set<std::string> told(result.changed.begin(), result.changed.end());
    for (const auto& id : ids) {
      if (told.insert(id).second) failed(id, result.missing.error());
    }
  }
}

using ChangeByIds =
    std::expected<pages::ChangedByIds, std::string> (*)(std::span<const std::string>);

// The change, then its entries; answers how many rows it changed.
std::expected<std::uint64_t, AppError> change_and_log(ChangeByIds change,
                                                      const std::vector<std::string>& ids,
                                                      const EntryKind& kind) {
  auto result = change(ids);
  // A failed change returns before any entry is written, so the log does not tell of changes that
  // were refused.
  if (!result) return std::unexpected(AppError::database(std::move(result.error())));
  log_changed(ids, *result, kind);
  // log_changed works on copies, so the list is still whole here. Failures while logging do not
  // alter this count.
  return result->changed.size();
}

}  // namespace

std::expected<UploadsPaginatedResult, AppError> query_uploads_paginated(
    const UploadsQueryParams& params) {
  auto page = pages::query_uploads_page(params);
  // Runs only after a page was read, and is given the total of the query, not the number of rows
  // on the page.
  if (page) database::give_memory_back_after_page(page->total);
  return page;
}

std::expected<UploadsStats, AppError> get_uploads_stats(const UploadsQueryParams& params) {
  return as_database(pages::get_uploads_stats(params));
}

std::expected<OtherActiveUploads, AppError> get_other_active_uploads_stats(
    const std::string& target_id) {
  return as_database(pages::get_other_active_uploads_stats(target_id));
}

std::expected<std::uint64_t, AppError> retry_failed_uploads(const UploadsQueryParams& params) {
  // The retry by filter writes no activity entries here, unlike the one by ids.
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
  // Same path as the retry, but with a set error: every entry written here carries that text.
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
  // Without a pool the command ends here with the pool's text as a Database error, and `sleep` is
  // not called.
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
