/*
 * Writes and reads the verdict of a file for a target in monitoring_files, and takes a file out of
 * the upload queue when another one has the same checksum. Most operations come in two forms: one
 * checks out its own connection, the other works on the caller's, so that it can join an open
 * transaction. Inserting keeps an existing verdict, while the updates overwrite it. Marking a
 * duplicate changes the verdict and the upload together in a transaction of its own.
 */
#include "database/repositories/file_discovery/actor_helpers.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "database/repositories/common.hpp"
#include "database/repositories/counts_hold.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/open_multiparts.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories::file_discovery {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::file_discovery::actor_helpers";
constexpr std::chrono::milliseconds kSlowInsert{50};

using shared::contains;

// `started` is when the operation began, the checkout included.
std::expected<void, std::string> insert_verdict(Connection& conn, std::int64_t file_id,
                                                std::string_view target_id,
                                                std::optional<std::int64_t> monitoring_id,
                                                std::string_view root_path,
                                                const std::optional<std::string>& subfolder,
                                                const std::optional<std::string>& status,
                                                std::chrono::steady_clock::time_point started) {
  const std::string verdict = status.value_or("valid");
  // Only the (file, target) key may collide silently: a bad status or a vanished parent row
  // must still fail.
  // The row comes back only when it was inserted: a writer that holds the counts adds it.
  auto row = conn.query_optional<std::optional<std::int64_t>>(
      "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, subfolder, "
      "status, created_at, file_row_name, file_row_size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "datetime('now'), (SELECT file_name FROM files WHERE id = ?1), "
      "(SELECT file_size FROM files WHERE id = ?1)) "
      "ON CONFLICT(file_id, target_id) DO NOTHING RETURNING file_row_size",
      {file_id, target_id, monitoring_id, root_path, subfolder, verdict},
      [](const Row& r) { return r.get<std::optional<std::int64_t>>(0); });
  // Two levels of optional are at work: the outer one is empty when the key collided, the inner
  // one when the file has no size. A collision becomes 0 and is still a success; the number is
  // used only in the slow-insert log.
  std::expected<std::int64_t, SqlError> inserted =
      row ? std::expected<std::int64_t, SqlError>(row->has_value() ? 1 : 0)
          : std::unexpected(row.error());
  if (row && row->has_value()) {
    // While a hold is open the insert triggers stand aside, so this row would go uncounted without
    // the call. A collision must not get here, as its verdict was not inserted now.
    if (CountsHold* hold = CountsHold::on(conn)) hold->count_verdict(target_id, verdict, **row);
  }

  if (!inserted) {
    const std::string& error = inserted.error().text();
    // Optional values are added only when present, so the log shows no empty monitoring or
    // subfolder.
    std::vector<telemetry::Field> fields{{"file_id", file_id}, {"target_id", target_id}};
    if (monitoring_id) fields.emplace_back("monitoring_id", *monitoring_id);
    if (subfolder) fields.emplace_back("subfolder", *subfolder);
    fields.emplace_back("status", verdict);
    fields.push_back(telemetry::error_field("error", error));
    // The parent row can vanish while discovery runs, so this case is tested first and only warned
    // about. The level and message differ between the three branches, but the caller gets the same
    // failure from each.
    if (contains(shared::to_lower_ascii(error), "foreign key constraint")) {
      telemetry::log(telemetry::Level::Warn, kTarget,
                     "[Database] - monitoring_file ignorado: registro pai sumiu (provavelmente "
                     "monitoramento parado durante discovery)",
                     std::move(fields));
    } else if (shared::is_transient_db_error(error)) {
      telemetry::log(telemetry::Level::Warn, kTarget,
                     "[Database] - falha transitória ao inserir monitoring_file",
                     std::move(fields));
    } else {
      telemetry::log(telemetry::Level::Error, kTarget,
                     "[Database] - deu erro ao inserir monitoring_file", std::move(fields));
    }
    return std::unexpected(fmt::format("Erro ao inserir monitoring_file: {}", error));
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // The duration is cut to whole milliseconds before the comparison: 50.9 ms counts as 50 and
  // stays silent, 51 ms is logged.
  if (elapsed > kSlowInsert) {
    std::vector<telemetry::Field> fields{{"file_id", file_id}, {"target_id", target_id}};
    if (monitoring_id) fields.emplace_back("monitoring_id", *monitoring_id);
    fields.emplace_back("status", verdict);
    fields.emplace_back("rows_affected", *inserted);
    fields.emplace_back("duration_ms", static_cast<std::uint64_t>(elapsed.count()));
    telemetry::log(telemetry::Level::Warn, kTarget,
                   "[Database] insert_monitoring_file_complete demorou mais de 50ms",
                   std::move(fields));
  }
  return {};
}

}  // namespace

// These texts are what the status column stores and what the queries compare with, so changing one
// would detach the rows already written.
std::string_view monitoring_file_status_text(MonitoringFileStatus status) {
  switch (status) {
    case MonitoringFileStatus::Valid: return "valid";
    case MonitoringFileStatus::InServer: return "in_server";
    case MonitoringFileStatus::InvalidExtension: return "invalid_extension";
    case MonitoringFileStatus::SystemFile: return "system_file";
    case MonitoringFileStatus::HiddenFile: return "hidden_file";
    case MonitoringFileStatus::Duplicated: return "duplicated";
    case MonitoringFileStatus::Error: return "error";
    case MonitoringFileStatus::Deleted: return "deleted";
  }
  // Reached only by a value outside the enumeration.
  return "valid";
}

// Works on the Portuguese words of the refusal texts built by DiscoveredFile::from_path, so the
// wording there and the tests here must change together.
MonitoringFileStatus classify_refusal(std::string_view refusal, std::string_view file_name) {
  // The system test has to come first: ".DS_Store" starts with a dot and from_path refuses it as
  // hidden, yet its name makes it a system file here.
  if (contains(refusal, "sistema") || contains(file_name, "DS_Store")) {
    return MonitoringFileStatus::SystemFile;
  }
  if (contains(refusal, "oculto") || file_name.starts_with('.')) {
    return MonitoringFileStatus::HiddenFile;
  }
  // The rest ends here, including a name without an extension and a path that was not found.
  return MonitoringFileStatus::InvalidExtension;
}

std::expected<void, std::string> insert_monitoring_file_complete(
    std::int64_t file_id, std::string_view target_id, std::optional<std::int64_t> monitoring_id,
    std::string_view root_path, const std::optional<std::string>& subfolder,
    const std::optional<std::string>& status) {
  // Taken before the checkout so that waiting for a connection counts towards the slow-insert
  // limit.
  const auto started = std::chrono::steady_clock::now();
  auto conn = checkout_for_operation(kTarget, "insert_monitoring_file_complete");
  if (!conn) return std::unexpected(conn.error().text());
  return insert_verdict(**conn, file_id, target_id, monitoring_id, root_path, subfolder, status,
                        started);
}

// For a batch that runs many inserts in its own transaction. A CountsHold is found by the address
// of its connection, so the batch must pass the very connection the hold was opened on.
std::expected<void, std::string> insert_monitoring_file_complete(
    Connection& conn, std::int64_t file_id, std::string_view target_id,
    std::optional<std::int64_t> monitoring_id, std::string_view root_path,
    const std::optional<std::string>& subfolder, const std::optional<std::string>& status) {
  // The caller already has the connection, so only the insert itself is timed.
  return insert_verdict(conn, file_id, target_id, monitoring_id, root_path, subfolder, status,
                        std::chrono::steady_clock::now());
}

// An error means the query or the checkout failed; a success holding nullopt means the file has no
// verdict for this target yet.
std::expected<std::optional<std::string>, std::string> get_monitoring_file_status(
    std::int64_t file_id, std::string_view target_id) {
  auto conn = checkout_for_operation(kTarget, "get_monitoring_file_status");
  if (!conn) return std::unexpected(conn.error().text());
  return get_monitoring_file_status(**conn, file_id, target_id);
}

std::expected<std::optional<std::string>, std::string> get_monitoring_file_status(
    Connection& conn, std::int64_t file_id, std::string_view target_id) {
  auto status = conn.query_optional<std::string>(
      "SELECT status FROM monitoring_files WHERE file_id = ?1 AND target_id = ?2",
      {file_id, target_id}, [](const Row& row) { return row.get<std::string>(0); });
  if (!status) {
    telemetry::error(kTarget, "[Database] - deu erro ao buscar status em monitoring_files",
                     {{"file_id", file_id},
                      {"target_id", target_id},
                      telemetry::error_field("error", status.error().text())});
    return std::unexpected(
        fmt::format("Erro ao buscar status em monitoring_files: {}", status.error().text()));
  }
  return std::move(*status);
}

// The new status is not a parameter: the verdict becomes "error" whatever it was before.
std::expected<void, std::string> update_monitoring_status(std::int64_t file_id,
                                                          std::string_view target_id) {
  // A failed checkout is returned without a log entry here, unlike in the insert and the status
  // query.
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  return update_monitoring_status(**conn, file_id, target_id);
}

std::expected<void, std::string> update_monitoring_status(Connection& conn, std::int64_t file_id,
                                                          std::string_view target_id) {
  // Matching no row is no failure: a file without a verdict stays without one and the call
  // succeeds.
  auto updated =
      conn.execute("UPDATE monitoring_files SET status = ?1 WHERE file_id = ?2 AND target_id = ?3",
                   {monitoring_file_status_text(MonitoringFileStatus::Error), file_id, target_id});
  if (!updated) {
    return std::unexpected(
        fmt::format("Erro ao atualizar monitoring_file: {}", updated.error().text()));
  }
  return {};
}

// Answers true when the file was marked as a duplicate and false when nothing had to change. An
// error leaves before the commit has succeeded, so the caller must not take the file as marked.
std::expected<bool, std::string> mark_checksum_duplicate(std::int64_t file_id,
                                                         std::string_view target_id,
                                                         std::string_view checksum) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  const auto failed = [](const SqlError& e) {
    return std::unexpected("Erro ao marcar arquivo duplicado: " + e.text());
  };
  // Immediate takes the write lock before the check is read, so no other writer can change the
  // uploads between the check and the updates that rely on it.
  auto tx = (*conn)->transaction(TxMode::Immediate);
  if (!tx) return failed(tx.error());
  // A file already sent, failed or cancelled keeps its verdict: only one still on its way is
  // a duplicate to leave out.
  auto seen = (*conn)->query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM uploads WHERE file_id = ?3 AND target_id = ?1 AND status IN "
      "('pending', 'preparing', 'uploading', 'retrying')) AND EXISTS(SELECT 1 FROM uploads WHERE "
      "target_id = ?1 AND checksum = ?2 AND file_id IS NOT ?3 AND status IN ('done', 'pending', "
      "'preparing', 'uploading', 'retrying'))",
      {target_id, checksum, file_id});
  // Both halves must hold: this file is on its way to the target, and another upload there with
  // the same checksum is done or on its way. If file 7 is pending and file 3 is done with the same
  // checksum, 7 is a duplicate; if 3 was cancelled, it is not. IS NOT also matches an upload whose
  // file_id is NULL, which a plain inequality would skip.
  if (!seen) return failed(seen.error());
  // Nothing has been written yet, so leaving without a commit loses nothing.
  if (!*seen) return false;
  if (auto r = (*conn)->execute(
          "UPDATE monitoring_files SET status = ?1 WHERE file_id = ?2 AND target_id = ?3",
          {monitoring_file_status_text(MonitoringFileStatus::Duplicated), file_id, target_id});
      !r) {
    return failed(r.error());
  }
  // A claimed row is 'uploading' and held; the claim's own transaction sets both.
  constexpr std::string_view kOnItsWay =
      "file_id = ?1 AND target_id = ?2 AND status IN ('pending', 'preparing')";
  // Must be read before the UPDATE below: once the rows are 'cancelled', the status test in
  // kOnItsWay would no longer find them.
  auto open = queue::open_multiparts_on(**conn, kOnItsWay, {file_id, target_id});
  if (!open) return failed(open.error());
  // The exclusion brings its own SQL and values. Its text follows kOnItsWay, so its values have to
  // follow file_id and target_id, which are bound as ?1 and ?2.
  auto held = queue::held_uploads::exclusion("id");
  Params params{file_id, target_id};
  for (auto& p : held.params) params.push_back(std::move(p));
  // Uploads that are 'uploading' or 'retrying' satisfy the check above but keep their status here;
  // only the verdict of their file changes.
  if (auto r = (*conn)->execute(
          "UPDATE uploads SET status = 'cancelled', updated_at = CURRENT_TIMESTAMP WHERE " +
              std::string(kOnItsWay) + held.sql,
          params);
      !r) {
    return failed(r.error());
  }
  if (auto r = tx->commit(); !r) return failed(r.error());
  // Released only after the commit: had it failed, the uploads would still be in the queue and
  // would need their multiparts.
  queue::release_open_multiparts(std::move(*open));
  return true;
}

}  // namespace tovrel::database::repositories::file_discovery
