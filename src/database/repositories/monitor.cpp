/*
 * Keeps the folder monitorings of upload targets: listings joined with target names, file counts,
 * status changes, removal and the stored folder bookmark. Queries run on a connection checked out
 * per call, apart from the id lookup that is handed one. Removal only sets deleted_at, and the
 * listings and lookups skip such rows, while save_monitoring_folder_access can bring one back.
 * That same call resets the flag set by mark_monitoring_bookmark_stale, which
 * find_bookmark_for_file_path returns along with the bookmark.
 */
#include "database/repositories/monitor.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "database/repositories/common.hpp"
#include "shared/json.hpp"
#include "shared/utils.hpp"

namespace tovrel::database::repositories {
namespace {

using Json = nlohmann::ordered_json;

// Read by position in read_monitoring. A statement using this list must name monitorings m and
// targets t, and must put any counts after these columns, because they are read from positions 13
// and 14.
constexpr std::string_view kMonitoringColumns =
    "m.id, m.target_id, t.name as target_name, t.type as target_type, m.root_path, m.status, "
    "m.include_subdirs, m.last_error, m.last_scan_at, m.created_at, m.updated_at, "
    "m.access_bookmark_base64, m.access_bookmark_stale";

// Maps the thirteen monitoring columns, and the two counts when `with_counts`.
std::expected<Monitoring, SqlError> read_monitoring(const Row& row, bool with_counts) {
  // folder_id has no column in the select, so it keeps its default here, as do the two counts when
  // they are not asked for. The column root_path fills folder_path.
  Monitoring m;
  ColumnReader read(row);
  read(0, m.id)(1, m.target_id)(2, m.target_name)(3, m.target_type)(4, m.folder_path);
  read(5, m.status)(6, m.include_subdirs)(7, m.last_error)(8, m.last_scan_at);
  read(9, m.created_at)(10, m.updated_at)(11, m.access_bookmark_base64);
  read(12, m.access_bookmark_stale);
  if (with_counts) read(13, m.total_files_discovered)(14, m.total_files_uploaded);
  if (read.error()) return std::unexpected(*read.error());
  return m;
}

// The two counts of the target `target`: its verdict rows, counted per row on the target
// index rather than by a grouped sub-query the database would index anew (an "automatic
// index") on every call, and its completed uploads, kept as they complete so that clearing the
// finished rows leaves them. `also` narrows both further (a condition on the target id, or
// empty).
std::string target_counts(std::string_view target, std::string_view also = "") {
  // Both arguments are pasted into the SQL twice, so they must be SQL text built by the caller,
  // never outside values. Positional placeholders inside `also` therefore need their values bound
  // once per count. COALESCE turns the NULL that SUM gives for no rows into 0.
  return fmt::format(
      "(SELECT COUNT(*) FROM monitoring_files mf WHERE mf.target_id = {0}{1}) as "
      "total_files_discovered,\n"
      "       (SELECT COALESCE(SUM(c.files), 0) FROM monitor_stats_counts c WHERE c.scope = "
      "'completed' AND c.target_id = {0}{1}) as total_files_uploaded",
      target, also);
}

// The target id named by a plain id or a monitor key.
std::expected<std::string, std::string> target_id_of_key(std::string_view key) {
  // "album:12" and "evento:12" both give "12", and a text without a colon is returned as it is.
  // Only the first colon splits, so "album:a:b" gives "a:b". The id is tested before the kind, so
  // "other:" is reported as an invalid id and "other:12" as an invalid kind. White space is
  // trimmed for the emptiness tests only, not in the result.
  if (shared::trim_whitespace(key).empty()) {
    return std::unexpected(std::string("ID de monitor vazio"));
  }
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  const auto kind = key.substr(0, colon);
  const auto id = key.substr(colon + 1);
  if (shared::trim_whitespace(id).empty()) {
    return std::unexpected(fmt::format("ID de monitor inválido: {}", key));
  }
  if (kind != "album" && kind != "evento") {
    return std::unexpected(fmt::format("Tipo de monitor inválido: {}", kind));
  }
  return std::string(id);
}

// One statement on a connection of its own; a failure answers `error_prefix` and the cause.
std::expected<void, std::string> write(std::string_view sql, const Params& params,
                                       std::string_view error_prefix) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  // The number of changed rows is not looked at, so an update that matches no row still counts as
  // success.
  auto done = (*conn)->execute(sql, params);
  if (!done) return std::unexpected(fmt::format("{}: {}", error_prefix, done.error().text()));
  return {};
}

// Drops the empty last element a trailing separator leaves, so "/a/" and "/a" compare equal.
std::filesystem::path comparable(std::string_view text) {
  // Normalizing works on the text alone and never touches the disk, so symbolic links are not
  // resolved. "/a/b/.." becomes "/a/" and then "/a". The root path has no file name either, and
  // the comparison with root_path() keeps it from being shortened.
  auto p = std::filesystem::path(std::string(text)).lexically_normal();
  if (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::expected<Monitoring, std::string> Monitoring::from_json(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct Monitoring");
  if (!fields) return std::unexpected(std::move(fields.error()));
  Monitoring m;
  // The field names follow the record, not the table: folder_path is stored as root_path. The
  // stale flag goes through `defaulted` rather than `required`, so that records written without it
  // can still be read.
  fields->required("id", m.id)
      .required("target_id", m.target_id)
      .required("target_name", m.target_name)
      .required("target_type", m.target_type)
      .required("folder_path", m.folder_path)
      .optional("folder_id", m.folder_id)
      .required("include_subdirs", m.include_subdirs)
      .required("status", m.status)
      .optional("last_error", m.last_error)
      .optional("last_scan_at", m.last_scan_at)
      .optional("access_bookmark_base64", m.access_bookmark_base64)
      .defaulted("access_bookmark_stale", m.access_bookmark_stale)
      .required("total_files_discovered", m.total_files_discovered)
      .required("total_files_uploaded", m.total_files_uploaded)
      .required("created_at", m.created_at)
      .required("updated_at", m.updated_at);
  return fields->finish(std::move(m));
}

void to_json(Json& j, const Monitoring& m) {
  j = Json::object();
  j["id"] = m.id;
  j["target_id"] = m.target_id;
  j["target_name"] = m.target_name;
  j["target_type"] = m.target_type;
  j["folder_path"] = m.folder_path;
  // Empty optionals still get their key, so the set of keys does not depend on the monitoring's
  // state.
  j["folder_id"] = shared::nullable(m.folder_id);
  j["include_subdirs"] = m.include_subdirs;
  j["status"] = m.status;
  j["last_error"] = shared::nullable(m.last_error);
  j["last_scan_at"] = shared::nullable(m.last_scan_at);
  j["access_bookmark_base64"] = shared::nullable(m.access_bookmark_base64);
  j["access_bookmark_stale"] = m.access_bookmark_stale;
  j["total_files_discovered"] = m.total_files_discovered;
  j["total_files_uploaded"] = m.total_files_uploaded;
  j["created_at"] = m.created_at;
  j["updated_at"] = m.updated_at;
}

void to_json(Json& j, const MonitoringStateItem& s) {
  j = Json::object();
  j["target_id"] = s.target_id;
  j["target_type"] = s.target_type;
  j["target_name"] = s.target_name;
  j["watch_path"] = s.watch_path;
  j["watch_subdirs"] = s.watch_subdirs;
  j["status"] = s.status;
  j["folder_id"] = shared::nullable(s.folder_id);
  j["requires_reauthorization"] = s.requires_reauthorization;
  j["access_bookmark_stale"] = s.access_bookmark_stale;
}

void to_json(Json& j, const TargetStats& s) {
  j = Json::object();
  j["target_id"] = s.target_id;
  j["discovered"] = s.discovered;
  j["uploaded"] = s.uploaded;
}

// Newest first, with the id settling the order of monitorings created in the same second. The
// inner join leaves out a monitoring whose target row is gone. The counts are sub-queries tied to
// m.target_id, so a target without files gets zeros rather than dropping out.
std::expected<std::vector<Monitoring>, std::string> get_all_monitorings() {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  const std::string sql = fmt::format(
      "SELECT {},\n"
      "       {}\n"
      "FROM monitorings m\n"
      "JOIN targets t ON t.id = m.target_id\n"
      "WHERE m.deleted_at IS NULL\n"
      "ORDER BY m.created_at DESC, m.id DESC",
      kMonitoringColumns, target_counts("m.target_id"));
  return list_rows<Monitoring>(**conn, sql, {},
                               [](const Row& r) { return read_monitoring(r, true); });
}

namespace {

// The columns both state listings read, in this order.
constexpr std::string_view kStateColumns =
    "SELECT m.target_id, t.type as target_type, t.name as target_name, m.root_path,\n"
    "       m.include_subdirs, m.status, m.access_bookmark_base64, m.access_bookmark_stale\n"
    "FROM monitorings m\n"
    "JOIN targets t ON t.id = m.target_id\n";

// requires_reauthorization is derived and has no column: it is true when no bookmark is stored. A
// stored bookmark marked stale gives false here and true in access_bookmark_stale, so callers have
// to look at both. The bookmark text itself is not passed on.
std::expected<MonitoringStateItem, SqlError> read_state_item(const Row& r) {
  MonitoringStateItem s;
  std::optional<std::string> bookmark;
  ColumnReader read(r);
  read(0, s.target_id)(1, s.target_type)(2, s.target_name)(3, s.watch_path);
  read(4, s.watch_subdirs)(5, s.status)(6, bookmark)(7, s.access_bookmark_stale);
  if (read.error()) return std::unexpected(*read.error());
  s.requires_reauthorization = !bookmark.has_value();
  return s;
}

}  // namespace

std::expected<std::vector<MonitoringStateItem>, std::string> get_monitorings_states() {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  // The text never varies, so it is built once, on the first call, and shared by later ones.
  static const std::string sql = std::string(kStateColumns) +
                                 "WHERE m.deleted_at IS NULL\n"
                                 "ORDER BY m.created_at DESC, m.id DESC";
  return list_rows<MonitoringStateItem>(**conn, sql, {}, read_state_item);
}

std::expected<std::vector<MonitoringStateItem>, std::string> get_monitorings_paused_for_root(
    std::string_view reason_prefix) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  // In SQLite || binds tighter than =, so last_error is compared with the prefix joined to the
  // row's own root path. With the prefix "Missing: " and the root "/a", only the exact text
  // "Missing: /a" matches. Whoever pauses a monitoring must write the error in that form for it to
  // be found here.
  static const std::string sql =
      std::string(kStateColumns) +
      "WHERE m.deleted_at IS NULL AND t.deleted_at IS NULL AND m.status = 'paused'\n"
      "  AND m.last_error = ?1 || m.root_path\n"
      "ORDER BY m.id";
  return list_rows<MonitoringStateItem>(**conn, sql, {std::string(reason_prefix)}, read_state_item);
}

std::expected<std::vector<TargetStats>, std::string> get_targets_stats(
    const std::vector<std::string>& target_ids) {
  // Without this return an empty list would still cost a connection and a query that can match
  // nothing.
  if (target_ids.empty()) return std::vector<TargetStats>{};
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());

  std::string placeholders;
  for (std::size_t i = 0; i < target_ids.size(); ++i) placeholders += i ? ", ?" : "?";
  // The list stands in each count too, as in the grouped form: the same ids answer, and a
  // list too long for the database is refused alike.
  const std::string sql = fmt::format(
      "SELECT t.id as target_id,\n"
      "       {}\n"
      "FROM targets t\n"
      "WHERE t.id IN ({})",
      target_counts("t.id", fmt::format(" AND target_id IN ({})", placeholders)), placeholders);
  Params params;
  params.reserve(target_ids.size() * 3);
  // The placeholder list occurs three times in the statement: in each of the two counts and in the
  // outer WHERE. For the ids a and b the values are a, b, a, b, a, b. A change to how often
  // target_counts uses its second argument must change this number and the reserve above. An id
  // without a target row yields no result, and a repeated id yields one.
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& id : target_ids) params.emplace_back(id);
  }
  return list_rows<TargetStats>(**conn, sql, params,
                                [](const Row& r) -> std::expected<TargetStats, SqlError> {
                                  TargetStats t;
                                  ColumnReader read(r);
                                  read(0, t.target_id)(1, t.discovered)(2, t.uploaded);
                                  if (read.error()) return std::unexpected(*read.error());
                                  return t;
                                });
}

// Gives an empty optional, not an error, when the target has no monitoring in force. The counts
// are not queried, so the two totals in the result hold their defaults and must not be shown as
// real figures.
std::expected<std::optional<Monitoring>, std::string> get_monitoring_by_target(
    std::string_view target_id) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  const std::string sql = fmt::format(
      "SELECT {}\n"
      "FROM monitorings m\n"
      "JOIN targets t ON t.id = m.target_id\n"
      "WHERE m.target_id = ?1 AND m.deleted_at IS NULL\n"
      "LIMIT 1",
      kMonitoringColumns);
  auto row = (*conn)->query_optional<Monitoring>(
      sql, {target_id}, [](const Row& r) { return read_monitoring(r, false); });
  if (!row) {
    return std::unexpected(fmt::format("Erro ao buscar monitor config: {}", row.error().text()));
  }
  return std::move(*row);
}

std::expected<std::optional<std::int64_t>, std::string> get_monitoring_id_only(
    std::string_view target_id) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  return get_monitoring_id_only(**conn, target_id);
}

// Runs on the caller's connection, so it can take part in a transaction already open there and
// sees that transaction's own writes. The overload above checks out a connection and hands over to
// this one.
std::expected<std::optional<std::int64_t>, std::string> get_monitoring_id_only(
    Connection& conn, std::string_view target_id) {
  auto row = conn.query_optional<std::int64_t>(
      "SELECT id FROM monitorings WHERE target_id = ?1 AND deleted_at IS NULL", {target_id},
      [](const Row& r) { return r.get<std::int64_t>(0); });
  if (!row) {
    return std::unexpected(fmt::format("Erro ao buscar monitoring_id: {}", row.error().text()));
  }
  return *row;
}

// Accepts a plain target id or a monitor key such as "album:12", and a malformed key fails before
// any connection is taken. An empty last_error is bound as NULL, which clears an earlier error.
// Each call also sets last_scan_at to the current time.
std::expected<void, std::string> update_monitor_status(
    std::string_view target, std::string_view status,
    const std::optional<std::string>& last_error) {
  auto target_id = target_id_of_key(target);
  if (!target_id) return std::unexpected(target_id.error());
  return write(
      "UPDATE monitorings SET status = ?2, last_error = ?3, last_scan_at = datetime('now'), "
      "updated_at = datetime('now') WHERE target_id = ?1",
      {*target_id, status, last_error}, "Erro ao atualizar status do monitoring");
}

// The row stays in the table with its deletion time. The IS NULL condition makes a repeated call
// change nothing, so the first deletion time is kept.
std::expected<void, std::string> mark_monitoring_as_deleted(std::string_view target_id) {
  return write(
      "UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP WHERE target_id = ?1 AND deleted_at "
      "IS NULL",
      {target_id}, "Erro ao marcar monitoring como deletado");
}

// Tries three writes in order: update the monitoring in force, revive a removed one, insert a new
// one. The order matters because a target may have only one row, so an insert is right only once
// the first two have found none.
std::expected<void, std::string> save_monitoring_folder_access(
    std::string_view target_id, std::string_view root_path, bool include_subdirs,
    const std::optional<std::string>& bookmark_base64) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  Connection& db = **conn;

  auto existing = db.query_optional<std::int64_t>(
      "SELECT id FROM monitorings WHERE target_id = ?1 AND deleted_at IS NULL", {target_id},
      [](const Row& r) { return r.get<std::int64_t>(0); });
  if (!existing) {
    return std::unexpected(
        fmt::format("Erro ao buscar monitoring existente: {}", existing.error().text()));
  }
  const std::int64_t subdirs = include_subdirs ? 1 : 0;
  // This tests whether a row was found; the check above tested whether the query worked. Status
  // and last_error are left alone, so saving access again does not stop a running monitoring. The
  // stale flag goes back to 0 because the bookmark is new.
  if (*existing) {
    auto done = db.execute(
        "UPDATE monitorings SET root_path = ?2, include_subdirs = ?3, access_bookmark_base64 = ?4, "
        "access_bookmark_stale = ?5, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
        {**existing, root_path, subdirs, bookmark_base64, 0});
    if (!done) {
      return std::unexpected(
          fmt::format("Erro ao salvar bookmark do monitoring: {}", done.error().text()));
    }
    return {};
  }

  // The table keeps one row per target even after removal: bring that row back as a new,
  // stopped monitoring instead of failing on the one-row-per-target constraint.
  auto revived = db.execute(
      "UPDATE monitorings SET root_path = ?2, status = 'stopped', include_subdirs = ?3, "
      "access_bookmark_base64 = ?4, access_bookmark_stale = 0, last_error = NULL, "
      "deleted_at = NULL, updated_at = CURRENT_TIMESTAMP "
      "WHERE target_id = ?1 AND deleted_at IS NOT NULL",
      {target_id, root_path, subdirs, bookmark_base64});
  if (!revived) {
    return std::unexpected(
        fmt::format("Erro ao salvar bookmark do monitoring: {}", revived.error().text()));
  }
  // The update reports how many rows it changed. Zero means the target has never had a row, which
  // leaves the insert.
  if (*revived > 0) return {};

  auto inserted = db.execute(
      "INSERT INTO monitorings (target_id, root_path, status, include_subdirs, "
      "access_bookmark_base64, access_bookmark_stale, created_at, updated_at) "
      "VALUES (?1, ?2, 'stopped', ?3, ?4, ?5, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      {target_id, root_path, subdirs, bookmark_base64, 0});
  if (!inserted) {
    return std::unexpected(
        fmt::format("Erro ao inserir monitoring com bookmark: {}", inserted.error().text()));
  }
  return {};
}

// Only the flag changes. The bookmark stays stored and can still be found by path, until
// save_monitoring_folder_access replaces it and resets the flag.
std::expected<void, std::string> mark_monitoring_bookmark_stale(std::string_view target_id) {
  return write(
      "UPDATE monitorings SET access_bookmark_stale = 1, updated_at = CURRENT_TIMESTAMP "
      "WHERE target_id = ?1 AND deleted_at IS NULL",
      {target_id}, "Erro ao atualizar access_bookmark_stale");
}

// Compares whole path elements rather than characters, so "/photos2/x.jpg" is not within
// "/photos", while "/photos/x.jpg" and "/photos" itself are. An empty argument is within nothing.
// Case counts wherever the platform's path comparison respects it.
bool path_is_within(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  const auto p = comparable(path);
  const auto r = comparable(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

std::expected<std::optional<BookmarkMatch>, std::string> find_bookmark_for_file_path(
    std::string_view file_path) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error().cause));
  // Longest root first, so with nested roots the innermost one wins: for "/a/b/c.jpg" the root
  // "/a/b" is tried before "/a". The loop below relies on this order when it returns the first
  // match.
  auto stmt = (*conn)->prepare(
      "SELECT target_id, root_path, access_bookmark_base64, access_bookmark_stale\n"
      "       FROM monitorings\n"
      "       WHERE deleted_at IS NULL\n"
      "         AND access_bookmark_base64 IS NOT NULL\n"
      "       ORDER BY length(root_path) DESC");
  if (!stmt) {
    return std::unexpected(
        fmt::format("Erro ao preparar query de bookmark: {}", stmt.error().text()));
  }
  bool first = true;
  while (true) {
    auto more = stmt->step();
    if (!more) {
      const char* form = first ? "Erro ao consultar bookmarks: {}" : "Erro ao ler bookmark: {}";
      return std::unexpected(fmt::format(fmt::runtime(form), more.error().text()));
    }
    first = false;
    // Running out of rows means no stored root contains the file, which is an ordinary empty
    // answer and not an error.
    if (!*more) return std::optional<BookmarkMatch>{};
    BookmarkMatch match;
    std::int64_t stale = 0;
    ColumnReader read(stmt->row());
    read(0, match.target_id)(1, match.root_path)(2, match.bookmark_base64)(3, stale);
    if (read.error()) {
      return std::unexpected(fmt::format("Erro ao ler bookmark: {}", read.error()->text()));
    }
    if (path_is_within(file_path, match.root_path)) {
      // A stale bookmark is still returned, with the flag set, and the caller decides whether to
      // use it. The search does not go on to an outer root with a fresh one.
      match.stale = stale != 0;
      return match;
    }
  }
}

}  // namespace tovrel::database::repositories
