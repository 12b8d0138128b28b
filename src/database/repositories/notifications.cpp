/*
 * Stores, lists, searches, marks and purges notifications, with a connection checked out anew by
 * each operation. The list and the search share one row reader, so their SELECT lists must keep
 * the same column order. Clearing everything touches two tables and therefore runs in a
 * transaction; the other writes are single statements. Database errors come back as text with a
 * prefix naming the step that failed.
 */
#include "database/repositories/notifications.hpp"

#include <fmt/format.h>

#include "database/repositories/common.hpp"
#include "database/repositories/paging.hpp"
#include "shared/json.hpp"

namespace tovrel::database::repositories {
namespace {

// The target id only when the target exists: the column refers to `targets`.
constexpr std::string_view kInsertNotificationSql =
    "INSERT INTO notifications (id, type, target_id, data, created_at) "
    "VALUES (?1, ?2, (SELECT id FROM targets WHERE id = ?3), ?4, ?5)";

// Both lists report a failing step, the first one included, as collecting their rows: a
// malformed search expression only shows up when the first row is fetched.
const ListTexts kNotificationListTexts{};
const ListTexts kSearchTexts{"Erro ao preparar query FTS5: {}", "Erro ao executar query FTS5: {}",
                             "Erro ao coletar resultados FTS5: {}"};

// For writes whose number of changed rows doesn't matter: a statement that matches no row still
// ends as success, and only a database error becomes a failure.
std::expected<void, std::string> execute_once(std::string_view sql, const Params& params,
                                              std::string_view failure) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  if (auto done = conn->get().execute(sql, params); !done) {
    return fail(failure, done.error().text());
  }
  return {};
}

}  // namespace

// `data` is passed on unparsed, so a row holding malformed JSON still serialises, and the receiver
// has to parse that string itself.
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

// The positions serve both `kNotificationColumns` and the SELECT list written out in
// `search_notifications`; a change of order has to be made in all three places.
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
  // Values bind by position, with the target id as ?3 and the data as ?4, the reverse of their
  // order in `kNotificationColumns`. The upload id, the notifiable pair and `read_at` aren't in
  // the statement and take their column defaults.
  auto done = conn->get().execute(kInsertNotificationSql,
                                  {row.id, row.type, row.target_id, row.data, row.created_at});
  if (!done) return std::unexpected("Erro ao inserir notificação: " + done.error().text());
  return {};
}

std::expected<void, std::string> clear_all_notifications() {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  // The transaction belongs to this connection, so both deletes must run on it and not on another
  // checkout. `tx` is declared after `conn` and so is destroyed first, while the connection is
  // still held. An early return leaves before the commit.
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

std::expected<std::vector<Notification>, std::string> get_notifications(std::uint64_t limit,
                                                                        bool only_unread) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  // The unread filter carries its own trailing space, because ORDER BY follows the placeholder
  // directly. A limit of 0 gives an empty list.
  const std::string sql =
      fmt::format("SELECT {} FROM notifications {}ORDER BY created_at DESC LIMIT ?1",
                  kNotificationColumns, only_unread ? "WHERE read_at IS NULL " : "");
  return list_rows<Notification>(conn->get(), sql, {paging::page_limit(limit)},
                                 read_notification_row, kNotificationListTexts, ListStage::Collect);
}

std::expected<std::vector<Notification>, std::string> search_notifications(std::string_view query,
                                                                           std::uint64_t limit) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  // The MATCH names the table, not its alias: FTS5 reads "fts MATCH" as a column.
  constexpr std::string_view kSql =
      "SELECT n.id, n.type, n.data, n.target_id, n.upload_id, n.notifiable_type, n.notifiable_id, "
      "n.read_at, n.created_at FROM notifications n "
      "INNER JOIN notifications_fts fts ON n.id = fts.notification_id "
      "WHERE notifications_fts MATCH ?1 ORDER BY rank, n.created_at DESC LIMIT ?2";
  // FTS5 ranks are lower for better matches, so the ascending order puts the best first, and the
  // creation time settles equal ranks. The inner join drops index entries whose notification no
  // longer exists.
  return list_rows<Notification>(conn->get(), kSql, {query, paging::page_limit(limit)},
                                 read_notification_row, kSearchTexts, ListStage::Collect);
}

// CURRENT_TIMESTAMP is UTC in SQLite. An unknown id is reported as success, since `execute_once`
// discards the row count.
std::expected<void, std::string> mark_notification_as_read(std::string_view id) {
  return execute_once("UPDATE notifications SET read_at = CURRENT_TIMESTAMP WHERE id = ?1", {id},
                      "Erro ao atualizar notificação: ");
}

std::expected<void, std::string> mark_all_notifications_as_read() {
  return execute_once("UPDATE notifications SET read_at = CURRENT_TIMESTAMP WHERE read_at IS NULL",
                      {}, "Erro ao atualizar notificações: ");
}

std::expected<std::int64_t, std::string> get_unread_count() {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  // COUNT returns a row for an empty table too, so no unread notifications gives 0 and not an
  // error.
  auto n = conn->get().query_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM notifications WHERE read_at IS NULL");
  if (!n) return fail("Erro ao contar notificações: ", n.error().text());
  return *n;
}

std::expected<std::int64_t, std::string> cleanup_old_notifications(std::uint32_t days) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  // With `days` = 30 the bound modifier is "-30 days", which puts the cutoff 30 days before the
  // current UTC time. Rows created exactly at the cutoff stay.
  auto deleted =
      conn->get().execute("DELETE FROM notifications WHERE created_at < datetime('now', ?1)",
                          {fmt::format("-{} days", days)});
  if (!deleted) return fail("Erro ao limpar notificações antigas: ", deleted.error().text());
  return *deleted;
}

}  // namespace tovrel::database::repositories
