/*
 * Resets a user's database by emptying the write-ahead log, withdrawing the pools on the file and
 * then deleting or renaming the database files. reset_database drives the sequence, and its order
 * matters: no file is touched until each pool found on it has confirmed its retirement.
 * ResetSettings supplies the file system, the waits and the choice between deletion through
 * delete_db_file and renaming through move_aside. The path of a renamed database is parked in
 * MOVED_ASIDE until take_moved_aside collects it. Failures come back as a DatabaseManagementError,
 * whose kind picks the message prefix.
 */
#include "database/management.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "database/connection.hpp"
#include "shared/guarded.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {

namespace {
constexpr std::string_view kTarget = "app::database::management";

DatabaseManagementError make_error(DatabaseManagementError::Kind kind, std::string text) {
  return DatabaseManagementError{kind, std::move(text)};
}

// "tovrel.db" -> "tovrel.db-wal": the extension is replaced, as SQLite names its companions.
std::filesystem::path companion(const std::filesystem::path& db_file, std::string_view extension) {
  auto out = db_file;
  // replace_extension adds the dot itself, so the extension is passed without one.
  out.replace_extension(std::string(extension));
  return out;
}
// Path of the last database moved aside and not yet collected. A later move overwrites it, so at
// most one path waits here.
shared::Guarded<std::optional<std::filesystem::path>> MOVED_ASIDE;

// Leaves out the "-wal" and "-shm" companions so that a copy counts once towards the limit,
// however many files it has.
bool is_copy_name(const std::string& name, const std::string& prefix) {
  return name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm");
}

// Only the newest copies stay; a copy that cannot go is left for the next reset.
void prune_copies(const std::filesystem::path& db_file, const ResetSettings& settings) {
  const std::string dir = db_file.parent_path().string();
  const std::string prefix = db_file.filename().string() + ".corrupt-";
  // Pruning is best effort: a directory that cannot be listed ends it quietly, and the reset still
  // succeeds.
  auto listing = settings.fs->list(dir);
  if (!listing) return;
  std::vector<std::string> copies;
  while (auto name = (*listing)->next()) {
    if (!*name) break;
    if (is_copy_name(**name, prefix)) copies.push_back(std::move(**name));
  }
  // The stamp in the name has a fixed width and runs from year to second, so descending text order
  // puts the newest stamp first. With five copies and a limit of 3, the loop below removes those
  // at indexes 3 and 4.
  std::ranges::sort(copies, std::greater<>());
  for (std::size_t i = KEPT_DAMAGED_COPIES; i < copies.size(); ++i) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::filesystem::path path = db_file.parent_path() / (copies[i] + suffix);
      // A copy may have been made without one or both companions, so each file is looked up before
      // it is unlinked.
      if (settings.fs->stat(path.string())) (void)settings.fs->unlink(path.string());
    }
    telemetry::info(kTarget, "[Database] cópia antiga do banco danificado removida",
                    {{"path", (db_file.parent_path() / copies[i]).string()}});
  }
}

// Renames whichever of the three files exist, keeping their suffixes so that the copy can still be
// opened together with its log. Finding none of them is a success.
std::expected<void, DatabaseManagementError> move_aside(const std::filesystem::path& db_file,
                                                        const ResetSettings& settings) {
  std::filesystem::path aside = db_file;
  aside += ".corrupt-" + settings.aside_stamp();
  // Two resets within one second keep both copies.
  for (int n = 2; settings.fs->stat(aside.string()); ++n) {
    // The name is rebuilt from the database path in each round, otherwise the suffixes would pile
    // up. The second copy under one stamp ends in "-2", the third in "-3".
    aside = db_file;
    aside += fmt::format(".corrupt-{}-{}", settings.aside_stamp(), n);
  }
  bool moved_db = false;
  // The database file goes last, so a companion that cannot be renamed ends the call with the
  // database still under its own name.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::filesystem::path from = db_file;
    from += suffix;
    if (!settings.fs->stat(from.string())) continue;
    std::filesystem::path to = aside;
    to += suffix;
    if (auto moved = settings.fs->rename(from.string(), to.string()); !moved) {
      return std::unexpected(
          make_error(DatabaseManagementError::Kind::FileSystem,
                     fmt::format("Erro ao mover {} para {}: {}", from.filename().string(),
                                 to.filename().string(), shared::os_error_text(moved.error()))));
    }
    // Only the empty suffix, which stands for the database file itself, sets this. Moving
    // companions alone neither logs the warning nor publishes a path.
    moved_db = moved_db || *suffix == '\0';
  }
  if (moved_db) {
    telemetry::warn(kTarget, "[Database] banco danificado movido para o lado antes do reset",
                    {{"path", aside.string()}});
    MOVED_ASIDE.exchange(aside);
  }
  prune_copies(db_file, settings);
  telemetry::info(kTarget, "   ✅ Banco resetado (arquivos antigos mantidos ao lado)");
  return {};
}

}  // namespace

// Flooring to whole seconds keeps %S from printing a fraction, which gives the stamps the constant
// width that prune_copies relies on for sorting.
std::string utc_file_stamp() {
  return fmt::format("{:%Y%m%dT%H%M%SZ}",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Reads and clears in one exchange, so a second call returns nothing until another database is
// moved.
std::optional<std::filesystem::path> take_moved_aside() {
  return MOVED_ASIDE.exchange(std::nullopt);
}

std::string DatabaseManagementError::to_string() const {
  switch (kind) {
    case Kind::FileSystem: return "Erro no sistema de arquivos: " + text;
    case Kind::PoolClose: return "Erro ao fechar pool de conexões: " + text;
    case Kind::Init: return "Erro ao inicializar banco de dados: " + text;
    case Kind::CreateTables: return "Erro ao criar tabelas: " + text;
    case Kind::InvalidPath: return "Caminho do banco de dados inválido: " + text;
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

// Only a permission refusal is worth waiting for, since another handle may let go of the file. Any
// other error fails at once, even when the file vanishes between the stat and the unlink.
std::expected<bool, DatabaseManagementError> delete_db_file(const std::filesystem::path& path,
                                                            std::string_view label,
                                                            const ResetSettings& settings) {
  if (!settings.fs->stat(path.string())) return false;

  for (std::uint32_t attempt = 1; attempt <= DELETE_ATTEMPTS; ++attempt) {
    const auto removed = settings.fs->unlink(path.string());
    const int err = removed ? 0 : removed.error();
    if (err == 0) {
      telemetry::info(kTarget, fmt::format("   ✅ Deletado: {} (tentativa {})", label, attempt));
      return true;
    }
    const std::string reason = shared::os_error_text(err);
    const bool refused = err == EPERM || err == EACCES;
    if (!refused || attempt == DELETE_ATTEMPTS) {
      return std::unexpected(make_error(DatabaseManagementError::Kind::FileSystem,
                                        fmt::format("Erro ao deletar {}: {}", label, reason)));
    }
    // The wait grows by one step per attempt: 500 ms after the first, 3000 ms after the sixth. A
    // file that stays refused therefore costs 10.5 seconds of sleep before the seventh attempt
    // gives up.
    const std::uint64_t delay_ms = DELETE_RETRY_STEP_MS * attempt;
    telemetry::warn(kTarget, "[Database] - delete bloqueado por handle externo, tentando novamente",
                    {{"attempt", attempt},
                     {"max_attempts", DELETE_ATTEMPTS},
                     {"delay_ms", delay_ms},
                     {"error", reason}});
    settings.sleep(std::chrono::milliseconds(delay_ms));
  }
  return false;  // not reached: the last attempt returns above
}

// Blocks the calling thread while pools retire, during the settle pause and between delete
// attempts. A caller that holds a connection on this file makes its own reset run into the retire
// wait.
std::expected<void, DatabaseManagementError> reset_database(std::string_view user_id,
                                                            const ResetSettings& settings) {
  telemetry::info(kTarget,
                  fmt::format("🔄 [reset_database] Resetando banco para user_id: {}", user_id));
  auto db_file = get_user_db_path(user_id);
  if (!db_file) {
    return std::unexpected(make_error(DatabaseManagementError::Kind::InvalidPath, db_file.error()));
  }
  telemetry::info(kTarget, fmt::format("   Caminho do banco: {}", db_file->string()));

  telemetry::info(kTarget, "   Fazendo checkpoint WAL...");
  // Only pools on this file matter here.
  std::vector<PoolHandle> on_file = live_pools_on(*db_file);
  if (!on_file.empty()) {
    // The connection is scoped to this block, so it is given back before the pools are asked to
    // retire. Without a connection the checkpoint is skipped and the reset goes on.
    if (auto conn = on_file.front()->get()) {
      // Its outcome does not matter: the log file is deleted next.
      (void)(*conn)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
      telemetry::info(kTarget, "   ✅ Checkpoint concluído");
    }
  }

  telemetry::info(kTarget, "   Fechando pool de conexões...");
  std::optional<PoolHandle> unpublished;  // released after the lock
  {
    // Another user's published pool, and its ready flag, are not this reset's business.
    std::lock_guard lock(GLOBAL_POOL.mutex);
    // The list was taken before the lock, so the published pool is compared with it here. The
    // ready flag drops in the same locked section that empties the slot.
    if (GLOBAL_POOL.pool &&
        std::find(on_file.begin(), on_file.end(), *GLOBAL_POOL.pool) != on_file.end()) {
      DATABASE_READY.store(false);
      unpublished = std::exchange(GLOBAL_POOL.pool, std::nullopt);
    }
  }
  // Deleting files under open connections loses their writes, and a connection that reopens
  // the "-wal"/"-shm" names could attach to the next database: wait for them all first.
  for (const auto& pool : on_file) (void)pool->retire(std::chrono::milliseconds(0));
  // The first pass asked every pool to retire without waiting, and its results were ignored
  // because this pass decides. retire_wait is handed to each pool in turn, not shared among them.
  // If one fails, the files stay, but the pool is already unpublished and the ready flag already
  // cleared.
  for (const auto& pool : on_file) {
    if (auto closed = pool->retire(settings.retire_wait); !closed) {
      return std::unexpected(
          make_error(DatabaseManagementError::Kind::PoolClose,
                     fmt::format("banco ainda em uso, arquivos mantidos: {}", closed.error())));
    }
  }
  telemetry::info(kTarget, "   ✅ Pool fechado");

  telemetry::info(kTarget, "   Aguardando SQLite finalizar operações...");
  settings.sleep(settings.settle_delay);

  if (settings.aside_stamp) return move_aside(*db_file, settings);

  struct Target {
    std::filesystem::path path;
    std::string label;
  };
  // Companions come before the database, so a companion that cannot be deleted stops the reset
  // while the main file still exists.
  const Target targets[] = {
      {companion(*db_file, "db-wal"), "tovrel.db-wal"},
      {companion(*db_file, "db-shm"), "tovrel.db-shm"},
      {*db_file, "tovrel.db"},
  };
  int deleted = 0;
  for (const auto& t : targets) {
    auto gone = delete_db_file(t.path, t.label, settings);
    if (!gone) return std::unexpected(gone.error());
    // A missing file is not an error; it just does not count, and zero deletions still end in
    // success.
    if (*gone) ++deleted;
  }
  if (deleted == 0) {
    telemetry::info(kTarget, "   ℹ️ Nenhum arquivo de banco encontrado para deletar");
  } else {
    telemetry::info(kTarget, fmt::format("   ✅ {} arquivo(s) deletado(s)", deleted));
  }
  telemetry::info(kTarget, "   ✅ Banco resetado completamente (arquivos deletados)");
  telemetry::info(kTarget, "   ℹ️  Próxima inicialização do banco criará um SQLite vazio.");
  return {};
}

}  // namespace tovrel::database
