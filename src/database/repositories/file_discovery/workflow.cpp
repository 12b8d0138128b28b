/*
 * Writes one discovered file into `files` through the connection it is handed and answers the id
 * of the inserted or updated row. The statement is stepped twice: first to the row that RETURNING
 * yields, then to its end. No transaction is opened here, so inside a caller's transaction the row
 * lives or dies with that transaction.
 */
#include "database/repositories/file_discovery/workflow.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace tovrel::database::repositories::file_discovery {

std::expected<std::int64_t, std::string> insert_or_update_file(Connection& conn,
                                                               const DiscoveredFile& file) {
  // `discovered_at` is not in the update list, so a known file keeps its first discovery time.
  // `files.file_size` means the size before this update, even though the column is assigned
  // earlier in the list. With a stored size of 10 and checksum A, offering size 10 without a
  // checksum keeps A, while size 12 without one stores NULL.
  static constexpr std::string_view sql =
      "INSERT INTO files (directory_path, file_name, full_path, file_size, file_mime,\n"
      "                   file_extension, media_type, checksum, discovered_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'), datetime('now'))\n"
      "ON CONFLICT(directory_path, file_name) DO UPDATE SET\n"
      "  full_path = excluded.full_path,\n"
      "  file_size = excluded.file_size,\n"
      "  file_mime = excluded.file_mime,\n"
      "  file_extension = excluded.file_extension,\n"
      "  media_type = excluded.media_type,\n"
      "  -- the checksum of an unchanged file stays valid; a changed file must be hashed again\n"
      "  checksum = CASE WHEN excluded.file_size = files.file_size\n"
      "                  THEN COALESCE(excluded.checksum, files.checksum)\n"
      "                  ELSE excluded.checksum END,\n"
      "  updated_at = datetime('now')\n"
      "RETURNING id";
  const auto failed = [](const SqlError& e) {
    return std::unexpected(fmt::format("Erro ao inserir/atualizar arquivo: {}", e.text()));
  };
  auto stmt = conn.prepare(sql);
  if (!stmt) return failed(stmt.error());
  if (auto bound =
          stmt->bind_all({file.directory_path, file.file_name, file.full_path, file.file_size,
                          file.file_mime, file.file_extension, file.media_type, file.checksum});
      !bound) {
    return failed(bound.error());
  }
  auto row = stmt->step();
  if (!row) return failed(row.error());
  if (!*row) return failed(SqlError{SQLITE_ERROR, SQLITE_ERROR, "no id returned"});
  // The id is read before the second step, which moves the statement off this row.
  auto id = stmt->row().get<std::int64_t>(0);
  if (!id) return failed(id.error());
  // The returned id stands only once the statement has run to its end: outside a transaction
  // that is where its commit fails (a full disk), and the row is then gone.
  if (auto done = stmt->step(); !done) return failed(done.error());
  return *id;
}

}  // namespace tovrel::database::repositories::file_discovery
