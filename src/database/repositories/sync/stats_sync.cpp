#include "database/repositories/sync/stats_sync.hpp"

#include <utility>

#include "shared/json.hpp"

namespace tovrel::database::repositories::sync {

std::expected<StatsSync, std::string> StatsSync::from_json(const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct StatsSync");
  if (!reader) return std::unexpected(std::move(reader.error()));
  StatsSync s;
  shared::RecordFields f(*reader);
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

}  // namespace tovrel::database::repositories::sync
