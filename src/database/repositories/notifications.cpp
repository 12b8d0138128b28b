#include "database/repositories/notifications.hpp"

#include "database/repositories/common.hpp"
#include "shared/json.hpp"

namespace tovrel::database::repositories {
namespace {

// The target id only when the target exists: the column refers to `targets`.
constexpr std::string_view kInsertSql =
    "INSERT INTO notifications (id, type, target_id, data, created_at) "
    "VALUES (?1, ?2, (SELECT id FROM targets WHERE id = ?3), ?4, ?5)";

}  // namespace

void to_json(nlohmann::ordered_json& j, const Notification& n) {
  j = nlohmann::ordered_json::object();
  j["id"] = n.id;
  j["type"] = n.type;
  j["data"] = n.data;
  j["target_id"] = shared::nullable(n.target_id);
  j["upload_id"] = shared::nullable(n.upload_id);
  j["notifiable_type"] = shared::nullable(n.notifiable_type);
  j["notifiable_id"] = shared::nullable(n.notifiable_id);
  j["read_at"] = shared::nullable(n.read_at);
  j["created_at"] = n.created_at;
}

std::expected<Notification, SqlError> read_notification_row(const Row& row) {
  Notification n;
  ColumnReader read(row);
  read(0, n.id)(1, n.type)(2, n.data)(3, n.target_id)(4, n.upload_id)(5, n.notifiable_type)(
      6, n.notifiable_id)(7, n.read_at)(8, n.created_at);
  if (read.error()) return std::unexpected(*read.error());
  return n;
}

std::expected<void, std::string> create_notification(const NewNotification& row) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto done =
      conn->get().execute(kInsertSql, {row.id, row.type, row.target_id, row.data, row.created_at});
  if (!done) return std::unexpected("Erro ao inserir notificação: " + done.error().text());
  return {};
}

std::expected<void, std::string> clear_all_notifications() {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto tx = conn->get().transaction(TxMode::Immediate);
  if (!tx) return std::unexpected("Erro ao limpar notificações: " + tx.error().text());
  if (auto r = conn->get().execute("DELETE FROM notifications_fts"); !r) {
    return std::unexpected("Erro ao limpar FTS5: " + r.error().text());
  }
  if (auto r = conn->get().execute("DELETE FROM notifications"); !r) {
    return std::unexpected("Erro ao limpar notificações: " + r.error().text());
  }
  if (auto r = tx->commit(); !r) {
    return std::unexpected("Erro ao limpar notificações: " + r.error().text());
  }
  return {};
}

}  // namespace tovrel::database::repositories
