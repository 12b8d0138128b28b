#include "modules/upload/recovery.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::upload {

namespace {
constexpr std::string_view kTarget = "app::modules::upload::recovery";

constexpr std::string_view kRecoverSql =
    "UPDATE uploads SET status = 'pending', updated_at = datetime('now'), progress = 0, "
    "retries = retries + 1, error = 'Recuperação forçada', retryable_error = 1, "
    "upload_started_at = NULL WHERE status = 'uploading'";
}  // namespace

std::expected<std::uint64_t, std::string> force_recover_all_uploading(const runtime::SleepFn& sleep) {
  auto recovered = database::with_write_retry_config(
      database::kQueueForceRecoverAllUploading,
      []() -> std::expected<std::uint64_t, std::string> {
        auto pool = database::get_pool();
        if (!pool) return std::unexpected(pool.error());
        auto conn = (*pool)->get();
        if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        auto changed = (*conn)->execute(kRecoverSql);
        if (!changed) {
          return std::unexpected(fmt::format("Erro ao forçar recuperação: {}", changed.error().message));
        }
        return static_cast<std::uint64_t>(*changed);
      },
      sleep);
  if (recovered && *recovered > 0) {
    telemetry::info(kTarget, fmt::format("[Recovery] 🔥 FORÇADO: {} uploads em 'uploading' voltaram para 'pending'",
                                         *recovered));
  }
  return recovered;
}

}  // namespace tovrel::modules::upload
