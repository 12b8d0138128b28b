/*
 * Runs both rebuilds on one checked-out connection, held until the second returns; a failed
 * checkout answers its error text before any index is touched.
 */
#include "interface/search/indexes.hpp"

#include "database/repositories/common.hpp"
#include "database/schema.hpp"

namespace tovrel::interface::search {

std::expected<void, std::string> fts_rebuild_indexes() {
  auto conn = database::repositories::checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  if (auto r = database::rebuild_system_logs_fts(conn->get()); !r) return r;
  return database::rebuild_notifications_fts(conn->get());
}

}  // namespace tovrel::interface::search
