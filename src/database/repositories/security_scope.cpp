/*
 * Finds the stored bookmark that covers a file, resolves it to a folder and starts access to that
 * folder, handing the caller a move-only guard that stops the access again. A bookmark that cannot
 * be decoded or resolved, or that resolves as stale, is flagged in its monitoring, and a flagged
 * one is turned away before it is resolved. The guard points to the backend it was given, so that
 * backend must outlive it.
 */
#include "database/repositories/security_scope.hpp"

#include <utility>

#include <fmt/format.h>

#include "database/repositories/monitor.hpp"
#include "shared/base64.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

// The name of its first home, which log filters know it by.
constexpr std::string_view kTarget = "app::shared::security_scope";

}  // namespace

// Clearing the source's flag hands over the duty to stop, so one start is matched by one stop.
SecurityScopedAccess::SecurityScopedAccess(SecurityScopedAccess&& other) noexcept
    : backend_(other.backend_),
      folder_(std::move(other.folder_)),
      started_(std::exchange(other.started_, false)) {}

SecurityScopedAccess& SecurityScopedAccess::operator=(SecurityScopedAccess&& other) noexcept {
  // Without this test a self-move would stop the very access the guard is meant to keep.
  if (this != &other) {
    // Must come before the members are replaced, since the stop needs the old backend and folder.
    release();
    backend_ = other.backend_;
    folder_ = std::move(other.folder_);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

SecurityScopedAccess::~SecurityScopedAccess() { release(); }

// Clearing the flag makes a second call do nothing.
void SecurityScopedAccess::release() {
  if (started_) backend_->stop_access(folder_);
  started_ = false;
}

std::optional<SecurityScopedAccess> access_for_file_path(std::string_view file_path) {
  return access_for_file_path(file_path, platform::system_bookmarks());
}

std::optional<SecurityScopedAccess> access_for_file_path(std::string_view file_path,
                                                         platform::SecurityBookmarks& backend) {
  auto found = find_bookmark_for_file_path(file_path);
  if (!found) {
    telemetry::warn(kTarget, "[SecurityScope] erro ao buscar bookmark para arquivo",
                    {{"file_path", file_path}, telemetry::error_field("error", found.error())});
    return std::nullopt;
  }
  // No bookmark covers the file: an ordinary outcome, so nothing is logged.
  if (!*found) return std::nullopt;
  const BookmarkMatch& match = **found;

  if (match.stale) {
    telemetry::debug(
        kTarget, "[SecurityScope] bookmark já marcado como stale; acesso exige reautorização",
        {{"target_id", match.target_id}, {"root_path", match.root_path}, {"file_path", file_path}});
    return std::nullopt;
  }

  // Starts as a failure and is replaced in every branch below, so that bad base64 and a failed
  // resolve share one error path.
  std::expected<platform::ResolvedBookmark, std::string> resolved = std::unexpected(std::string());
  if (auto data = shared::base64_decode(match.bookmark_base64); !data) {
    resolved = std::unexpected(std::string("Bookmark inválido: base64 fora da forma canônica"));
  } else if (auto r = backend.resolve(*data); !r) {
    resolved =
        std::unexpected(fmt::format("Erro ao resolver security-scoped bookmark: {}", r.error()));
  } else {
    resolved = std::move(*r);
  }

  if (!resolved) {
    // A failed flag write is ignored: the next call simply tries again.
    (void)mark_monitoring_bookmark_stale(match.target_id);
    telemetry::warn(kTarget, "[SecurityScope] erro ao resolver bookmark",
                    {{"target_id", match.target_id},
                     {"root_path", match.root_path},
                     {"file_path", file_path},
                     telemetry::error_field("error", resolved.error())});
    return std::nullopt;
  }

  // Unlike a failed resolve, a stale one still yields a path, so access is attempted this time;
  // the flag affects later calls.
  if (resolved->stale) {
    (void)mark_monitoring_bookmark_stale(match.target_id);
    telemetry::warn(
        kTarget, "[SecurityScope] bookmark stale; usuário deve reautorizar a pasta",
        {{"target_id", match.target_id}, {"root_path", match.root_path}, {"file_path", file_path}});
  }

  // A refused start still answers a guard, with started() false, so callers must not take a
  // present guard as proof of access.
  const bool started = backend.start_access(resolved->path);
  if (!started) {
    telemetry::warn(
        kTarget, "[SecurityScope] startAccessingSecurityScopedResource retornou false",
        {{"target_id", match.target_id}, {"root_path", match.root_path}, {"file_path", file_path}});
  }
  return SecurityScopedAccess(backend, std::move(resolved->path), started);
}

}  // namespace tovrel::database::repositories
