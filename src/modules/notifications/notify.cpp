/*
 * Keeps the process-wide notification manager and turns events about single files into batches of
 * one file. notify_error and notify_invalid prepare the detail text and pass through
 * notify_single, which resolves the target's name on the calling thread and leaves the batching to
 * a spawned task. notify_system skips batching and delivers directly. Until a manager is
 * published, none of these entry points delivers anything.
 */
#include "modules/notifications/notify.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "database/repositories/targets.hpp"
#include "runtime/spawn.hpp"
#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::notifications {
namespace {

constexpr std::string_view kLogTarget = "app::modules::notifications";

}  // namespace

NotificationManagerSlot& NOTIFICATION_MANAGER() {
  // Never destroyed: flush tasks may still hold the manager at exit.
  static auto* slot = new NotificationManagerSlot();
  return *slot;
}

// The handle is copied under the lock, so the caller's manager stays alive even if another one is
// published meanwhile.
std::shared_ptr<NotificationManager> get_notification_manager() {
  auto& slot = NOTIFICATION_MANAGER();
  try {
    std::lock_guard lock(slot.mutex);
    return slot.manager;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

std::expected<void, std::string> publish_notification_manager(
    std::shared_ptr<NotificationManager> manager) {
  auto& slot = NOTIFICATION_MANAGER();
  // Declared outside the locked scope so that a replaced manager whose last owner was the slot is
  // destroyed after the mutex is released.
  std::shared_ptr<NotificationManager> previous;
  try {
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.manager, std::move(manager));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Lock error: ") + e.what());
  }
  return {};
}

std::expected<std::shared_ptr<NotificationManager>, std::string> init_notification_manager(
    std::shared_ptr<platform::AppHandle> app_handle) {
  auto manager = NotificationManager::create(std::move(app_handle));
  // Passes a copy of the handle, keeping one to return. If publishing fails, the slot is unchanged
  // and the new manager is dropped.
  auto published = publish_notification_manager(manager);
  if (!published) return std::unexpected(published.error());
  return manager;
}

void notify_single(std::string notification_type, std::string file_path, std::string file_name,
                   std::uint64_t file_size, std::string target_id,
                   std::optional<std::string> error_details) {
  auto manager = get_notification_manager();
  if (!manager) return;

  // The id stands in for the name when the lookup fails or finds no target; the two checks below
  // cover those cases in that order.
  std::string target_name = target_id;
  if (auto info = database::repositories::get_target_info(target_id); info && *info) {
    target_name = (*info)->name;
  }
  std::vector<FileInfo> files{FileInfo{std::move(file_name), file_size, std::move(file_path)}};
  // The lambda is mutable so that it can move its captures into add_batch. Nothing here orders
  // these tasks among themselves: when several errors for one target share a batch, the details
  // kept are those of the add that opens it.
  runtime::spawn("notify", [manager = std::move(manager), kind = std::move(notification_type),
                            files = std::move(files), target_id = std::move(target_id),
                            target_name = std::move(target_name),
                            error_details = std::move(error_details)]() mutable {
    manager->add_batch(std::move(kind), std::move(files), std::move(target_id),
                       std::move(target_name), std::move(error_details));
  });
}

void notify_error(std::string file_path, std::string file_name, std::uint64_t file_size,
                  std::string target_id, std::string error) {
  telemetry::debug(kLogTarget, "Upload error notification (notificando UI)",
                   {{"file_name", file_name},
                    {"file_path", file_path},
                    {"file_size", file_size},
                    {"target_id", target_id},
                    {"error", error}});
  // The permission explanation wins when there is one. value_or evaluates its argument either way,
  // so the general failure text is built on every call.
  auto details = shared::format_local_file_permission_error_for_user(error).value_or(
      shared::upload_failure_text(error));
  notify_single("error", std::move(file_path), std::move(file_name), file_size,
                std::move(target_id), std::move(details));
}

void notify_invalid(std::string target_id, std::string file_path, std::string file_name,
                    std::uint64_t file_size, std::string reason) {
  telemetry::debug(kLogTarget, "Arquivo inválido detectado",
                   {{"file_name", file_name},
                    {"file_path", file_path},
                    {"file_size", file_size},
                    {"target_id", target_id},
                    {"reason", reason}});
  // The log above keeps the bare reason; only the notification gets the prefix. This kind is
  // stored and emitted but raises no desktop notification.
  notify_single("invalid", std::move(file_path), std::move(file_name), file_size,
                std::move(target_id), "Inválido: " + reason);
}

// Unlike notify_single, this works on the calling thread, so the write and its retries are over
// when it returns.
void notify_system(std::string title, std::string message) {
  if (auto manager = get_notification_manager()) {
    manager->deliver_system(std::move(title), std::move(message));
  }
}

}  // namespace tovrel::modules::notifications
