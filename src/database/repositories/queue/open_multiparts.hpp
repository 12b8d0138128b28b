#pragma once
// Multipart uploads left open at the storage by rows that end without them (cancelled, deleted,
// failed for good): read inside the statement's own transaction, then handed to whoever can
// reach the storage to give them up.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"

namespace tovrel::database::repositories::queue {

struct OpenMultipart {
  std::string key;
  std::string upload_id;
};

using OpenMultipartsHook = std::function<void(std::vector<OpenMultipart> uploads)>;

// The stored uploads without a successful complete of the rows `where` (a condition on
// `uploads`, binding `params`) selects. A row a worker of this process holds is left out: its
// worker gives its upload up when it finds the row no longer its own.
std::expected<std::vector<OpenMultipart>, SqlError> open_multiparts_on(Connection& conn,
                                                                       std::string_view where,
                                                                       const Params& params);

// DELETE FROM uploads WHERE `where`, in a transaction of its own with the read of the rows' open
// uploads, which are given up once it committed. Answers the rows deleted.
std::expected<std::int64_t, SqlError> delete_uploads_releasing(Connection& conn,
                                                               std::string_view where,
                                                               const Params& params);

// Process-wide; set once by the wiring. Unset: the uploads are only logged.
void set_open_multiparts_hook(OpenMultipartsHook hook);
// After the statement that ended the rows committed; nothing to give: nothing happens.
void release_open_multiparts(std::vector<OpenMultipart> uploads);

// A failed row that has no automatic attempt left (not retryable, or `max_retries` attempts
// made) loses its stored upload without a successful complete; answers it, to be given up.
std::expected<std::optional<OpenMultipart>, std::string> take_finally_failed_multipart(
    const PoolHandle& pool, std::string_view upload_id, std::int32_t max_retries);

}  // namespace tovrel::database::repositories::queue
