#pragma once
// The statistics of one target as the interface pushes them; stored in `target_metrics`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrel::database::repositories::sync {

struct StatsSync {
  std::int64_t total_fotos = 0;
  std::int64_t total_videos = 0;
  std::int64_t total_vendas = 0;
  std::int64_t numero_fotos_vendidas = 0;
  std::int64_t numero_videos_vendidos = 0;
  std::int64_t total_visitas = 0;
  std::optional<std::int64_t> total_pastas_fotos;
  std::optional<std::int64_t> total_pastas_videos;
  std::int64_t venda_total_cents = 0;
  std::int64_t venda_total_geral_cents = 0;
  std::int64_t ticket_medio_cents = 0;
  bool has_comissao = false;

  // Strict reading of a parsed object (unknown keys ignored).
  static std::expected<StatsSync, std::string> from_json(const nlohmann::json& value);
  // Parses the text first, refusing a key given twice.
  static std::expected<StatsSync, std::string> parse(std::string_view text);
};

// Replaces the target's `target_metrics` row with these figures, synced now and expiring in 5
// minutes; the target must exist.
std::expected<void, std::string> sync_target_stats(std::string_view target_id,
                                                   const StatsSync& stats);

}  // namespace tovrel::database::repositories::sync
