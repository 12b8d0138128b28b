/*
 * Decides whether this launch may be the running instance, by a lock on a file in the data folder.
 * acquire_instance_lock sorts the result into three states, and on success moves responsibility
 * for the open descriptor into an InstanceGuard. The lock lasts as long as that descriptor stays
 * open, so the guard must be kept for the life of the process.
 */
#include "main/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "database/connection.hpp"
#include "platform/fs.hpp"
#include "platform/local_filesystem.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::main {
namespace {

constexpr std::string_view kTarget = "app::instance_lock";

InstanceLock unavailable(std::string reason) {
  telemetry::warn(kTarget,
                  "[SingleInstance] não foi possível avaliar o lock de instância; seguindo",
                  {{"motivo", reason}});
  InstanceLock out;
  out.state = InstanceLock::State::Unavailable;
  out.reason = std::move(reason);
  return out;
}

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor and drop the lock.
InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
  // Without this test a self-move would close the guard's own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceGuard::~InstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock acquire_instance_lock(const InstanceLockDeps& deps) {
  auto dir = deps.data_dir ? deps.data_dir() : database::get_app_data_dir();
  if (!dir) return unavailable("diretório de dados: " + dir.error());
  if (auto made = platform::create_private_dirs(*dir); !made) {
    return unavailable("criar diretório de dados: " + shared::os_error_text(made.error()));
  }
  const auto path = *dir / std::string(kInstanceLockFile);
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
  // after this process ends.
  const auto opened = deps.fs->open(path.string(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (!opened)
    return unavailable("abrir arquivo de lock: " + shared::os_error_text(opened.error()));
  const int fd = *opened;

  const int locked =
      deps.flock ? deps.flock(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB);
  if (locked != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Only this error means another holder; other failures let start-up go on.
    if (error == EWOULDBLOCK) {
      telemetry::info(kTarget,
                      "[SingleInstance] já existe uma instância em execução — encerrando esta");
      InstanceLock out;
      out.state = InstanceLock::State::HeldElsewhere;
      return out;
    }
    return unavailable("try_lock: " + shared::os_error_text(error));
  }
  telemetry::debug(kTarget, "[SingleInstance] lock de instância adquirido",
                   {{"lock", path.string()}});
  InstanceLock out;
  out.state = InstanceLock::State::Acquired;
  out.guard.emplace(path, fd);
  return out;
}

}  // namespace tovrel::main
