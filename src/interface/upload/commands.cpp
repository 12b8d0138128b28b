// The IPC rows of this command area (see interface/ipc/command_table.hpp for how to add one):
// files added by hand, queue items, the upload lists and their acts on many uploads, the
// per-target queue, recovery and statistics.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "actors/upload/manual.hpp"
#include "interface/ipc/commands.hpp"
#include "interface/upload/batch.hpp"
#include "interface/upload/queue.hpp"
#include "interface/upload/recovery.hpp"

namespace tovrel::interface {

// Adds one row per command: its name, how it runs, the argument names and the handler. Argument
// names pair with the handler's parameters by position, so a change of order on one side must be
// made on the other as well. All rows here are Async, and each handler only passes its arguments
// on and returns the result, errors included.
void register_upload_commands(ipc::CommandTable& table) {
  using ipc::RunMode;
  using Ids = std::vector<std::string>;
  using OptText = std::optional<std::string>;
  using upload::UploadsQueryParams;

  // The target is required, while the folder's id and name may each be absent and are passed on as
  // empty optionals.
  table.add("add_manual_upload_items_batch", RunMode::Async,
            {"paths", "targetId", "folderId", "folderName"},
            [](Ids paths, std::string target_id, std::optional<std::int64_t> folder_id,
               OptText folder_name) {
              return actors::upload::add_manual_upload_items_batch(paths, target_id, folder_id,
                                                                   folder_name);
            });

  table.add("add_queue_item", RunMode::Async, {"item"},
            [](upload::QueueItem item) { return upload::add_queue_item(item); });
  table.add(
      "add_queue_items_batch", RunMode::Async, {"items"},
      [](std::vector<upload::QueueItem> items) { return upload::add_queue_items_batch(items); });
  // All seven arguments are optional and are gathered into one QueueItemsQuery. The five texts
  // share a type, so swapping two of them still compiles and would, for example, search by status.
  // The designated initializers must keep the order of the struct's fields.
  table.add(
      "get_queue_items", RunMode::Async,
      {"targetId", "status", "search", "orderBy", "orderDir", "limit", "offset"},
      [](OptText target_id, OptText status, OptText search, OptText order_by, OptText order_dir,
         std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
        return upload::get_queue_items({.target_id = std::move(target_id),
                                        .status = std::move(status),
                                        .search = std::move(search),
                                        .order_by = std::move(order_by),
                                        .order_dir = std::move(order_dir),
                                        .limit = limit,
                                        .offset = offset});
      });
  // More than a status change: the handler ends in update_file_size_and_reset, which also renews
  // the stored file size.
  table.add("retry_queue_item", RunMode::Async, {"id"},
            [](std::string id) { return upload::retry_queue_item(id); });
  table.add("delete_queue_item", RunMode::Async, {"id"},
            [](std::string id) { return upload::delete_queue_item(id); });
  // Only `error` may be absent; the status text reaches the repository without a check in this
  // layer.
  table.add("update_queue_item_status", RunMode::Async, {"id", "status", "progress", "error"},
            [](std::string id, std::string status, std::int64_t progress, OptText error) {
              return upload::update_queue_item_status(id, status, progress, std::move(error));
            });

  // The same UploadsQueryParams type serves the page, its statistics, the retry of failed uploads
  // and their clearing, so the filter behind a list can also drive an act on it.
  table.add("query_uploads_paginated", RunMode::Async, {"params"},
            [](UploadsQueryParams params) { return upload::query_uploads_paginated(params); });
  table.add("get_uploads_stats", RunMode::Async, {"params"},
            [](UploadsQueryParams params) { return upload::get_uploads_stats(params); });
  table.add(
      "get_other_active_uploads_stats", RunMode::Async, {"targetId"},
      [](std::string target_id) { return upload::get_other_active_uploads_stats(target_id); });

  table.add("retry_failed_uploads", RunMode::Async, {"params"},
            [](UploadsQueryParams params) { return upload::retry_failed_uploads(params); });
  // Answers how many uploads changed, which can be fewer than the ids sent, for instance when an
  // id is repeated or unknown. The cancel row below answers the same way.
  table.add("retry_uploads_batch", RunMode::Async, {"uploadIds"},
            [](Ids ids) { return upload::retry_uploads_batch(ids); });
  table.add("cancel_uploads_batch", RunMode::Async, {"uploadIds"},
            [](Ids ids) { return upload::cancel_uploads_batch(ids); });
  // No sleep function is passed, so the default runtime::sleep_plain applies and the pauses
  // between chunks are real waiting time. The clearing by filter does the same.
  table.add("clear_failed_uploads_batch", RunMode::Async, {"uploadIds"},
            [](Ids ids) { return upload::clear_failed_uploads_batch(ids); });
  table.add("clear_failed_uploads", RunMode::Async, {"params"},
            [](UploadsQueryParams params) { return upload::clear_failed_uploads(params); });

  // An absent target means the failed rows of all targets, and an absent limit becomes
  // kDefaultMaxRetries.
  table.add("retry_failed_uploads_by_target", RunMode::Async, {"targetId", "maxRetries"},
            [](OptText target_id, std::optional<std::int32_t> max_retries) {
              return upload::retry_failed_uploads_by_target(target_id, max_retries);
            });
  // Widest of the three clears by target: all items go, whereas the next two take only the pending
  // or only the finished ones. The target is a plain string in all three, not an optional one as
  // in the retry above.
  table.add("clear_target_queue", RunMode::Async, {"targetId"},
            [](std::string target_id) { return upload::clear_target_queue(target_id); });
  table.add("clear_pending_items", RunMode::Async, {"targetId"},
            [](std::string target_id) { return upload::clear_pending_items(target_id); });
  // Can wait up to 750 ms between attempts on a locked database, besides the deletes themselves.
  table.add("clear_completed_and_failed", RunMode::Async, {"targetId"},
            [](std::string target_id) { return upload::clear_completed_and_failed(target_id); });
  // Takes no target, so it cannot be narrowed to one queue.
  table.add("clear_done_queue_items", RunMode::Async,
            [] { return upload::clear_done_queue_items(); });

  table.add("force_recover_all_uploads", RunMode::Async,
            [] { return upload::force_recover_all_uploads(); });
  table.add("recover_stalled_uploads", RunMode::Async,
            [] { return upload::recover_stalled_uploads(); });
  // Statistics of the queue, for one target or, with none given, without that restriction. The
  // similarly named row below takes no argument and counts uploads by origin, manual or sync.
  table.add("get_queue_stats", RunMode::Async, {"targetId"},
            [](OptText target_id) { return upload::get_queue_stats(target_id); });
  table.add("get_upload_stats", RunMode::Async, [] { return upload::get_upload_stats(); });
}

}  // namespace tovrel::interface
