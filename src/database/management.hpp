#pragma once
// Throwing away a user's local database so that the next initialisation starts empty.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_filesystem.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::database {

struct DatabaseManagementError {
  enum class Kind { FileSystem, PoolClose, Init, CreateTables, InvalidPath };

  Kind kind = Kind::FileSystem;
  std::string text;

  // Portuguese prefix of the kind followed by the text.
  std::string to_string() const;
};

inline constexpr std::uint32_t DELETE_ATTEMPTS = 7;
inline constexpr std::uint64_t DELETE_RETRY_STEP_MS = 500;

struct ResetSettings {
  runtime::SleepFn sleep = runtime::sleep_plain;
  const platform::FileSystem* fs = &platform::real_filesystem();
  // Pause after the pool is out of service, before the files go.
  std::chrono::milliseconds settle_delay{200};
  // How long checked-out connections may take to come back before the reset gives up.
  std::chrono::milliseconds retire_wait{5000};
  // When set, the files are moved aside as "tovrel.db.corrupt-<stamp>" (its "-wal" and "-shm"
  // beside it) instead of deleted, the newest KEPT_DAMAGED_COPIES kept. The stamp is UTC time.
  std::function<std::string()> aside_stamp;
};

inline constexpr std::size_t KEPT_DAMAGED_COPIES = 3;

// "20261217T204501Z": now in UTC, as the copies moved aside are named.
std::string utc_file_stamp();

// The copy the last reset moved aside since the previous call, once.
std::optional<std::filesystem::path> take_moved_aside();

// True when the file existed and was deleted, false when there was none. A permission refusal
// is retried (waits of 500 ms times the attempt number, 7 attempts).
std::expected<bool, DatabaseManagementError> delete_db_file(const std::filesystem::path& path,
                                                            std::string_view label,
                                                            const ResetSettings& settings = {});

// Flushes the write-ahead log, unpublishes the published pool, retires every live pool on this
// user's file (another user's pool keeps serving its holders) and deletes the database with its
// "-wal" and "-shm" files (or moves them aside, see ResetSettings::aside_stamp). Fails with the
// pool-close kind, deleting nothing, while pooled connections on the file stay checked out.
std::expected<void, DatabaseManagementError> reset_database(std::string_view user_id,
                                                            const ResetSettings& settings = {});

}  // namespace tovrel::database
