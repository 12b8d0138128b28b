#include "modules/system/disk_alert.hpp"

#include <string>

#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::system {
namespace {

constexpr std::string_view kTarget = "app::modules::system::disk_alert";

}  // namespace

std::atomic<bool>& DISK_FULL_ACTIVE() {
  static std::atomic<bool> active{false};
  return active;
}

shared::SetOnce<std::shared_ptr<platform::AppHandle>>& APP_HANDLE() {
  static auto* handle = new shared::SetOnce<std::shared_ptr<platform::AppHandle>>();
  return *handle;
}

void emit_state(bool active) {
  const auto handle = APP_HANDLE().get();
  if (!handle || !*handle) {
    telemetry::debug(kTarget,
                     std::string("[DiskAlert] app handle não inicializado, evento ") +
                         kDiskFullEvent + " perdido",
                     {{"active", active}});
    return;
  }
  const nlohmann::ordered_json payload = {{"active", active}};
  if (auto sent = (*handle)->emit(kDiskFullEvent, payload); !sent) {
    telemetry::warn(kTarget, std::string("[DiskAlert] falha ao emitir ") + kDiskFullEvent,
                    {{"error", sent.error()}, {"active", active}});
    return;
  }
  telemetry::info(
      kTarget, std::string("[DiskAlert] estado atualizado: active=") + (active ? "true" : "false"),
      {{"active", active}});
}

void raise_if_disk_full(std::string_view error) {
  if (!shared::is_disk_full_db_error(error)) return;
  if (!DISK_FULL_ACTIVE().exchange(true)) emit_state(true);
}

void clear_disk_full() {
  if (DISK_FULL_ACTIVE().exchange(false)) emit_state(false);
}

}  // namespace tovrel::modules::system
