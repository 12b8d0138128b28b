#pragma once
// The database reads and writes of a transfer, supplied to the web client by the worker: the
// row's progress, the replace preference, the target's collection id and the folder's access.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "database/repositories/queue/actor_queue.hpp"
#include "http/upload/transfer.hpp"

namespace tovrel::actors::upload {

// `QueueDb::update_status(id, "uploading", percent)` on the current pool; nothing without one.
void persist_queue_progress_update(const std::string& upload_id, std::uint32_t percent);

// The row's registration mark as the web client reads it, and a mark write's answer so.
http::upload::RegistrationMark transfer_mark(database::repositories::queue::RegistrationMark mark);
std::expected<std::optional<http::upload::RegistrationMark>, std::string> transfer_mark(
    const std::expected<std::optional<database::repositories::queue::RegistrationMark>,
                        std::string>& written);

// `deps` with every database member it left empty filled in with the user's database.
http::upload::TransferDeps with_database(http::upload::TransferDeps deps);

}  // namespace tovrel::actors::upload
