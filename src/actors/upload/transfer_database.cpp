/*
 * Connects the web client's transfer hooks to the user's database. with_database fills the hooks
 * left empty with functions over the repositories, and the transfer_mark pair carries registration
 * marks from the queue's enum to the client's.
 */
#include "actors/upload/transfer_database.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "actors/upload/collection.hpp"
#include "database/connection.hpp"
#include "database/repositories/preferences.hpp"
#include "database/repositories/queue/queue_db.hpp"
#include "database/repositories/security_scope.hpp"
#include "database/repositories/targets.hpp"

namespace tovrel::actors::upload {

// The pool is looked up on each call, not kept. The write's result is dropped, so a failed
// progress update does not disturb the transfer.
void persist_queue_progress_update(const std::string& upload_id, std::uint32_t percent) {
  auto pool = database::get_pool();
  if (!pool) return;
  (void)database::repositories::queue::QueueDb(*pool).update_status(upload_id, "uploading", percent,
                                                                    std::nullopt);
}

http::upload::RegistrationMark transfer_mark(database::repositories::queue::RegistrationMark mark) {
  using database::repositories::queue::RegistrationMark;
  // The two enums are separate types, so each value is mapped by name; a value outside the cases
  // ends up as None.
  switch (mark) {
    case RegistrationMark::Sent: return http::upload::RegistrationMark::Sent;
    case RegistrationMark::KnownName: return http::upload::RegistrationMark::KnownName;
    case RegistrationMark::None: break;
  }
  return http::upload::RegistrationMark::None;
}

// Keeps three outcomes apart: a failed write stays an error, a write without a mark stays an empty
// optional, and a mark is translated.
std::expected<std::optional<http::upload::RegistrationMark>, std::string> transfer_mark(
    const std::expected<std::optional<database::repositories::queue::RegistrationMark>,
                        std::string>& written) {
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::nullopt;
  return transfer_mark(**written);
}

// A hook the caller has already set is left alone, so single ones can be replaced before this
// call.
http::upload::TransferDeps with_database(http::upload::TransferDeps deps) {
  if (!deps.progress) deps.progress = persist_queue_progress_update;
  if (!deps.replace_same_name) {
    deps.replace_same_name = [] {
      return database::repositories::read_bool_preference(
          database::repositories::kReplaceSameNamePreference);
    };
  }
  if (!deps.stored_collection) {
    deps.stored_collection = [](const std::string& target_id) {
      return database::repositories::get_target_collection_id(target_id);
    };
  }
  if (!deps.ensure_collection) {
    deps.ensure_collection = [](std::string_view target_id, std::string_view target_type) {
      return ensure_collection_id(target_id, target_type);
    };
  }
  if (!deps.file_access) {
    deps.file_access = [](const std::string& file_path) -> std::shared_ptr<const void> {
      auto access = database::repositories::access_for_file_path(file_path);
      if (!access) return nullptr;
      // The pointer hides the type but still destroys the access object when its last copy goes,
      // so the caller must hold it for as long as it reads the file. Null means no access object
      // was found.
      return std::make_shared<database::repositories::SecurityScopedAccess>(std::move(*access));
    };
  }
  return deps;
}

}  // namespace tovrel::actors::upload
