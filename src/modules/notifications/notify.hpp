#pragma once
// The door through which the back end raises per-file notifications: the process-wide
// manager slot and the entry points that hand a file to its batch.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "modules/notifications/manager.hpp"
#include "platform/app_handle.hpp"

namespace tovrel::modules::notifications {

struct NotificationManagerSlot {
  std::mutex mutex;
  std::shared_ptr<NotificationManager> manager;
};

// Empty until the setup hook stores the manager.
NotificationManagerSlot& NOTIFICATION_MANAGER();

// A copy of the published handle; null when none is stored or the slot cannot be locked.
std::shared_ptr<NotificationManager> get_notification_manager();

// Replaces whatever the slot held; "Lock error: <cause>" when the slot cannot be locked.
std::expected<void, std::string> publish_notification_manager(
    std::shared_ptr<NotificationManager> manager);

// What the setup hook does: a manager with the 30 s window and desktop notifications on,
// published in NOTIFICATION_MANAGER.
std::expected<std::shared_ptr<NotificationManager>, std::string> init_notification_manager(
    std::shared_ptr<platform::AppHandle> app_handle);

// Hands one file to the batch of its kind and target; does nothing before a manager exists.
// The target's name is looked up here; the batching runs on a task of its own.
void notify_single(std::string notification_type, std::string file_path, std::string file_name,
                   std::uint64_t file_size, std::string target_id,
                   std::optional<std::string> error_details);

// A failed upload: "error" with the user's explanation of an OS read refusal, else the error.
void notify_error(std::string file_path, std::string file_name, std::uint64_t file_size,
                  std::string target_id, std::string error);

// A notice of the program itself, delivered at once; does nothing before a manager exists.
void notify_system(std::string title, std::string message);

// A monitored file of a kind the uploader does not take: "invalid" with "Inválido: <reason>".
void notify_invalid(std::string target_id, std::string file_path, std::string file_name,
                    std::uint64_t file_size, std::string reason);

}  // namespace tovrel::modules::notifications
