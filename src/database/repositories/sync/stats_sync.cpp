/*
 * Reads the statistics pushed for one target and stores them as its `target_metrics` row.
 * `from_json` fills a `StatsSync` key by key and hands out either the finished struct or an error
 * text. `sync_target_stats` then writes the struct in one statement, so a reader of the table sees
 * the old figures or the new ones and no mixture.
 */
#include "database/repositories/sync/stats_sync.hpp"

#include <utility>

#include "database/repositories/common.hpp"
#include "shared/json.hpp"

namespace tovrel::database::repositories::sync {

std::expected<StatsSync, std::string> StatsSync::from_json(const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct StatsSync");
  if (!reader) return std::unexpected(std::move(reader.error()));
  StatsSync s;
  shared::RecordFields f(*reader);
  // The two folder totals are the only keys read as optional, matching their `std::optional`
  // fields; the other ten are required.
  f.required("total_fotos", s.total_fotos)
      .required("total_videos", s.total_videos)
      .required("total_vendas", s.total_vendas)
      .required("numero_fotos_vendidas", s.numero_fotos_vendidas)
      .required("numero_videos_vendidos", s.numero_videos_vendidos)
      .required("total_visitas", s.total_visitas)
      .optional("total_pastas_fotos", s.total_pastas_fotos)
      .optional("total_pastas_videos", s.total_pastas_videos)
      .required("venda_total_cents", s.venda_total_cents)
      .required("venda_total_geral_cents", s.venda_total_geral_cents)
      .required("ticket_medio_cents", s.ticket_medio_cents)
      .required("has_comissao", s.has_comissao);
  return f.finish(std::move(s));
}

std::expected<StatsSync, std::string> StatsSync::parse(std::string_view text) {
  return shared::parse_record<StatsSync>(text);
}

std::expected<void, std::string> sync_target_stats(std::string_view target_id,
                                                   const StatsSync& stats) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  // The thirteen values stand in the order of ?1 to ?13. SQLite keeps 'now' fixed within a
  // statement, so both times share one base: synced at 12:00:00 UTC means expiring at 12:05:00.
  // REPLACE deletes the old row first, so a column left out of the list would fall back to its
  // default.
  auto done = (*conn)->execute(
      "INSERT OR REPLACE INTO target_metrics (target_id, total_fotos, total_videos, total_vendas, "
      "numero_fotos_vendidas, numero_videos_vendidos, total_visitas, total_pastas_fotos, "
      "total_pastas_videos, venda_total_cents, venda_total_geral_cents, ticket_medio_cents, "
      "has_comissao, last_synced_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, ?13, datetime('now'), datetime('now', '+5 minutes'))",
      {target_id, stats.total_fotos, stats.total_videos, stats.total_vendas,
       stats.numero_fotos_vendidas, stats.numero_videos_vendidos, stats.total_visitas,
       stats.total_pastas_fotos, stats.total_pastas_videos, stats.venda_total_cents,
       stats.venda_total_geral_cents, stats.ticket_medio_cents, stats.has_comissao});
  if (!done) return fail("Erro ao sincronizar stats: ", done.error().text());
  return {};
}

}  // namespace tovrel::database::repositories::sync
