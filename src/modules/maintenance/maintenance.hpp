#pragma once
// Keeps the user database bounded: log retention, volume caps on large files and compaction.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "platform/local_filesystem.hpp"

namespace tovrel::modules::maintenance {

enum class MaintenanceMode { Runtime, Startup };
std::string_view debug_text(MaintenanceMode mode);

struct DatabaseMetrics {
  std::uint64_t size_bytes = 0;  // main database file only
  double size_mb = 0.0;          // two decimals, halves away from zero
};

inline constexpr std::int64_t RETENTION_DAYS = 30;
inline constexpr double LARGE_DATABASE_MB = 500.0;
inline constexpr double VERY_LARGE_DATABASE_MB = 800.0;
inline constexpr double VACUUM_THRESHOLD_MB = 500.0;
inline constexpr std::int64_t LOG_ROW_CAP = 10000;

// Size of a file in bytes; none when its metadata cannot be read.
using SizeSource = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
// The sizes of regular files as `fs` reads them; none for anything else.
SizeSource file_sizes_on(const platform::FileSystem& fs);

struct MaintenanceOptions {
  SizeSource size_source = file_sizes_on(platform::real_filesystem());
};

// Deletes activity-log rows older than `days`; answers the number deleted.
std::expected<std::uint64_t, std::string> cleanup_old_logs(std::int64_t days);
std::expected<std::uint64_t, std::string> cleanup_old_system_logs(const database::PoolHandle& pool,
                                                                  std::int64_t days);

std::expected<DatabaseMetrics, std::string> collect_database_metrics(
    const SizeSource& size_source = file_sizes_on(platform::real_filesystem()));

// Every failure inside is logged and the cycle goes on; it always answers success.
std::expected<void, std::string> run_maintenance_with_mode(MaintenanceMode mode,
                                                           const MaintenanceOptions& options = {});

}  // namespace tovrel::modules::maintenance
