#include "actors/monitoring/discovery/file_processor.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "actors/monitoring/discovery/intake_batch.hpp"
#include "database/connection.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/file_discovery/actor_helpers.hpp"
#include "database/repositories/file_discovery/workflow.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/repositories/monitor.hpp"
#include "database/repositories/preferences.hpp"
#include "database/repositories/target_midias_cache.hpp"
#include "modules/monitor/watcher_helpers.hpp"
#include "modules/notifications/notify.hpp"
#include "platform/local_filesystem.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

namespace repo = database::repositories;
namespace fd = database::repositories::file_discovery;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "app::actors::monitoring::discovery::file_processor";
constexpr std::chrono::milliseconds kSlowFileWrite{50};

// What one intake knows about its path before the classification.
struct Intake {
  std::string_view target_id;
  std::string_view file_path;
  std::string_view root_path;
  std::string file_name;
  std::string directory;
  std::optional<std::int64_t> monitoring_id;
  std::optional<std::string> relative_folder;  // absent at the root
  const platform::FileSystem& fs;
};

// The path's last component as bytes, trailing separators and "." components ignored.
std::string_view last_component(std::string_view path) {
  std::string_view rest = path;
  while (rest.ends_with('/') || rest.ends_with("/."))
    rest.remove_suffix(rest.ends_with('/') ? 1 : 2);
  const auto slash = rest.rfind('/');
  return slash == std::string_view::npos ? rest : rest.substr(slash + 1);
}

// The name and folder of a path, trailing separators and "." components ignored. No name for
// a root, ".", ".." or a name that is not UTF-8. The folder is split off as the candidate's
// classification does, so both branches write the same `files` key.
std::optional<std::pair<std::string, std::string>> split_name(std::string_view path) {
  std::string_view rest = path;
  while (true) {
    if (rest.ends_with('/')) {
      rest.remove_suffix(1);
    } else if (rest.ends_with("/.")) {
      rest.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !shared::is_valid_utf8(name)) {
    return std::nullopt;
  }
  std::string_view directory;
  if (slash != std::string_view::npos) {
    directory = rest.substr(0, slash);
    while (directory.ends_with('/')) directory.remove_suffix(1);
    if (directory.empty()) directory = "/";
  }
  if (!shared::is_valid_utf8(directory)) directory = {};
  return std::pair{std::string(name), std::string(directory)};
}

// Size of the file, or the "<strerror> (os error N)" text of a failed read.
std::expected<std::int64_t, std::string> file_size(const platform::FileSystem& fs,
                                                   std::string_view path) {
  const auto size = platform::file_size(fs, std::string(path));
  if (!size) return std::unexpected(shared::os_error_text(size.error()));
  return static_cast<std::int64_t>(*size);
}

void warn_if_slow(std::string_view message, Clock::time_point started, std::int64_t file_id,
                  const Intake& in) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (elapsed <= kSlowFileWrite) return;
  telemetry::warn(kTarget, message,
                  {{"file_id", file_id},
                   {"file_name", in.file_name},
                   {"path", in.file_path},
                   {"duration_ms", static_cast<std::uint64_t>(elapsed.count())}});
}

std::expected<std::int64_t, std::string> insert_discovered_file(const Intake& in,
                                                                const repo::DiscoveredFile& file) {
  const auto started = Clock::now();
  auto conn = step_connection([&] {
    return repo::checkout_for_operation(kTarget, "insert_discovered_file",
                                        {{"file_name", in.file_name}});
  });
  if (!conn) return std::unexpected(conn.error().text());
  auto id = fd::insert_or_update_file(**conn, file);
  if (!id) return std::unexpected(std::move(id.error()));
  warn_if_slow("[Database] insert_discovered_file demorou mais de 50ms", started, *id, in);
  return *id;
}

// The `files` row of a refused candidate: path, folder, name and size only; an existing row
// is left as it is.
std::expected<std::int64_t, std::string> insert_file(const Intake& in) {
  const auto started = Clock::now();
  auto size = file_size(in.fs, in.file_path);
  if (!size) {
    std::string error =
        fmt::format("Erro ao obter metadata do arquivo {}: {}", in.file_path, size.error());
    const bool expected = shared::is_warning_error(error);
    telemetry::log(expected ? telemetry::Level::Warn : telemetry::Level::Error, kTarget,
                   expected ? "[Database] - arquivo indisponível ao ler metadata (provavelmente "
                              "removido)"
                            : "[Database] - deu erro ao pegar metadata do arquivo",
                   {{"path", in.file_path}, telemetry::error_field("error", error)});
    return std::unexpected(std::move(error));
  }
  auto conn = step_connection([&] {
    return repo::checkout_for_operation(kTarget, "insert_file", {{"file_name", in.file_name}});
  });
  if (!conn) return std::unexpected(conn.error().text());
  // Most failures here show up in the id lookup below. A full or busy disk does not: SQLite may
  // have rolled back the open batch with it, and the lookup would find a row that is gone.
  if (auto inserted = (*conn)->execute(
          "INSERT INTO files (full_path, directory_path, file_name, file_size, discovered_at)\n"
          "     VALUES (?1, ?2, ?3, ?4, datetime('now'))\n"
          "     ON CONFLICT(directory_path, file_name) DO NOTHING",
          {in.file_path, in.directory, in.file_name, *size});
      !inserted && is_passing_intake_failure(inserted.error().text(), in.fs)) {
    telemetry::warn(
        kTarget, "[Database] - falha transitória ao inserir file",
        {{"file_name", in.file_name}, telemetry::error_field("error", inserted.error().text())});
    return std::unexpected(inserted.error().text());
  }
  auto id = (*conn)->query_scalar<std::int64_t>(
      "SELECT id FROM files WHERE directory_path = ?1 AND file_name = ?2",
      {in.directory, in.file_name});
  if (!id) {
    telemetry::error(
        kTarget, "[Database] - deu erro ao buscar file_id após inserção",
        {{"file_name", in.file_name}, telemetry::error_field("error", id.error().text())});
    return std::unexpected("Erro ao buscar file_id: " + id.error().text());
  }
  warn_if_slow("[Database] insert_file demorou mais de 50ms", started, *id, in);
  return *id;
}

// insert_monitoring_file_complete for the intake's file; no status gives 'valid'.
std::expected<void, std::string> record_verdict(const Intake& in, std::int64_t file_id,
                                                std::optional<fd::MonitoringFileStatus> status) {
  std::optional<std::string> text;
  if (status) text = std::string(fd::monitoring_file_status_text(*status));
  return in_batch_or(
      [&](database::Connection& db) {
        return fd::insert_monitoring_file_complete(db, file_id, in.target_id, in.monitoring_id,
                                                   in.root_path, in.relative_folder, text);
      },
      [&] {
        return fd::insert_monitoring_file_complete(file_id, in.target_id, in.monitoring_id,
                                                   in.root_path, in.relative_folder, text);
      });
}

std::expected<ProcessOutcome, std::string> take_valid(const Intake& in,
                                                      const repo::DiscoveredFile& file,
                                                      const Sender<ChecksumMessage>& checksum_tx) {
  auto file_id = insert_discovered_file(in, file);
  if (!file_id) return std::unexpected("Erro ao inserir file: " + file_id.error());

  auto verdict = in_batch_or(
      [&](database::Connection& db) {
        return fd::get_monitoring_file_status(db, *file_id, in.target_id);
      },
      [&] { return fd::get_monitoring_file_status(*file_id, in.target_id); });
  if (!verdict) return std::unexpected("Erro db check monitoring status: " + verdict.error());
  if (*verdict && **verdict != fd::monitoring_file_status_text(fd::MonitoringFileStatus::Valid)) {
    return ProcessOutcome::skipped;
  }
  if (!*verdict) {
    // The names check needs the remote folder; a subfolder without one yet is queued unchecked.
    const auto remote_folder =
        resolve_remote_folder_id(in.target_id, in.file_name, in.relative_folder);
    if (!in.relative_folder || remote_folder) {
      auto known = repo::target_midias_cache::contains(in.target_id, remote_folder, in.file_name);
      if (!known) return std::unexpected("Erro db check server: " + known.error());
      // With replacing on, the name is sent again and replaces the remote file.
      if (*known && !repo::read_bool_preference(repo::kReplaceSameNamePreference)) {
        auto recorded = record_verdict(in, *file_id, fd::MonitoringFileStatus::InServer);
        if (!recorded) return std::unexpected("Erro insert monitoring: " + recorded.error());
        return ProcessOutcome::in_server;
      }
    }
    auto recorded = record_verdict(in, *file_id, std::nullopt);
    if (!recorded) return std::unexpected("Erro insert monitoring: " + recorded.error());
  }

  auto sent = queue_monitoring_upload(*file_id, in.target_id, in.monitoring_id, file,
                                      in.relative_folder.value_or(""), in.root_path, checksum_tx);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return *sent ? ProcessOutcome::sent_to_checksum : ProcessOutcome::processed;
}

std::expected<ProcessOutcome, std::string> take_refused(const Intake& in,
                                                        const std::string& reason) {
  auto file_id = insert_file(in);
  if (!file_id) return std::unexpected("Erro ao inserir file inválido: " + file_id.error());

  const auto verdict = fd::classify_refusal(reason, in.file_name);
  // The row is a record only; the file is skipped whatever happens to it.
  (void)record_verdict(in, *file_id, verdict);
  if (verdict == fd::MonitoringFileStatus::InvalidExtension) {
    const auto size = file_size(in.fs, in.file_path).value_or(0);
    modules::notifications::notify_invalid(std::string(in.target_id), std::string(in.file_path),
                                           in.file_name, static_cast<std::uint64_t>(size), reason);
  }
  return ProcessOutcome::skipped;
}

// A file whose name cannot be sent (not UTF-8) is never queued; the user is told, unless the
// skip list would have left it out anyway.
void refuse_unsendable_name(std::string_view target_id, std::string_view file_path,
                            std::string_view name, const platform::FileSystem& fs) {
  if (name.empty() || shared::is_valid_utf8(name) || shared::should_skip_file(name)) {
    return;
  }
  const auto size = file_size(fs, file_path);
  if (!size || *size == 0) return;  // gone, or still empty: nothing to tell yet
  const std::string shown_path = shared::lossy_utf8(file_path);
  // The log names the bytes as they are, so the file can be found and renamed.
  telemetry::warn(kTarget,
                  "[Discovery] Nome de arquivo não é UTF-8 válido; arquivo não será enviado",
                  {{"target_id", target_id}, {"file", shared::escape_bytes(file_path)}});
  modules::notifications::notify_invalid(
      std::string(target_id), shown_path, shared::lossy_utf8(name),
      static_cast<std::uint64_t>(*size), "Nome de arquivo inválido: " + shown_path);
}

}  // namespace

std::optional<std::int64_t> resolve_remote_folder_id(
    std::string_view target_id, std::string_view file_name,
    const std::optional<std::string>& relative_folder) {
  if (!relative_folder) return std::nullopt;
  const std::string_view media_type = shared::detect_media_type(file_name).value_or("video");
  auto id = in_batch_or(
      [&](database::Connection& db) {
        return repo::get_folder_id_for_path(db, target_id, *relative_folder, media_type);
      },
      [&] { return repo::get_folder_id_for_path(target_id, *relative_folder, media_type); });
  return id ? *id : std::nullopt;
}

std::expected<ProcessOutcome, std::string> process_file_async(
    std::string_view target_id, std::string_view file_path, std::string_view root_path,
    const Sender<ChecksumMessage>& checksum_tx, const platform::FileSystem& fs) {
  auto split = split_name(file_path);
  if (!split) {
    refuse_unsendable_name(target_id, file_path, last_component(file_path), fs);
    return std::unexpected(std::string(kInvalidNameText));
  }
  if (shared::should_skip_file(split->first)) return ProcessOutcome::skipped;
  // A file still empty is left for a later offer; an unreadable size decides nothing yet.
  if (auto size = file_size(fs, file_path); size && *size == 0) return ProcessOutcome::skipped;

  Intake in{
      target_id,    file_path,    root_path, std::move(split->first), std::move(split->second),
      std::nullopt, std::nullopt, fs};
  auto monitoring_id = in_batch_or(
      [&](database::Connection& db) { return repo::get_monitoring_id_only(db, target_id); },
      [&] { return repo::get_monitoring_id_only(target_id); });
  if (monitoring_id) in.monitoring_id = *monitoring_id;
  if (auto relative = modules::monitor::extract_relative_folder(file_path, root_path);
      !relative.empty()) {
    in.relative_folder = std::move(relative);
  }

  auto candidate = repo::DiscoveredFile::from_path(file_path, fs);
  if (!candidate) return take_refused(in, candidate.error());
  return take_valid(in, *candidate, checksum_tx);
}

bool is_passing_intake_failure(std::string_view error, const platform::FileSystem& fs) {
  const auto pool = database::get_pool();
  return shared::is_db_write_outage(
      error, [&] { return pool && fs.stat((*pool)->path().string()).has_value(); });
}

}  // namespace tovrel::actors::monitoring::discovery
