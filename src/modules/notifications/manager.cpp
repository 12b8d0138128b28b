/*
 * Collects files under a key made of kind and target, and delivers each collected batch through
 * storage, the interface event and sometimes the desktop. add_batch puts files into the open batch
 * under one mutex, then claims the key under a second one, so that a key has one flush waiting for
 * it. The scheduled task releases the key and calls flush_batch, which takes the batch out of the
 * map and works on it without a lock. Delivery stores before it emits; a failure in either is
 * logged and does not stop the next step.
 */
#include "modules/notifications/manager.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include "database/connection.hpp"
#include "database/helpers.hpp"
#include "modules/i18n/i18n.hpp"
#include "runtime/spawn.hpp"
#include "shared/error_helpers.hpp"
#include "shared/json.hpp"
#include "shared/time.hpp"
#include "shared/uuid.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::notifications {
namespace {

constexpr std::string_view kLogTarget = "app::modules::notifications::manager";
// Shared by batch_message and the preview list in flush_batch, so both name the same leading
// files.
constexpr std::size_t kPreviewSize = 3;

// The texts are handed to i18n::tf with {count} and {target_suffix} filled in; a translation has
// to keep both placeholders to show them.
struct TitleKeys {
  std::string_view kind;
  std::string_view singular;
  std::string_view plural;
};

constexpr std::array<TitleKeys, 7> kTitles{{
    {"discovered", "{count} arquivo detectado{target_suffix}",
     "{count} arquivos detectados{target_suffix}"},
    {"enqueued", "{count} arquivo na fila{target_suffix}",
     "{count} arquivos na fila{target_suffix}"},
    {"uploading", "Enviando {count} arquivo{target_suffix}",
     "Enviando {count} arquivos{target_suffix}"},
    {"completed", "{count} arquivo enviado{target_suffix}",
     "{count} arquivos enviados{target_suffix}"},
    {"error", "{count} erro{target_suffix}", "{count} erros{target_suffix}"},
    {"duplicate", "{count} duplicata ignorada{target_suffix}",
     "{count} duplicatas ignoradas{target_suffix}"},
    {"invalid", "{count} arquivo inválido{target_suffix}",
     "{count} arquivos inválidos{target_suffix}"},
}};
constexpr TitleKeys kGenericTitle{"", "{count} notificação{target_suffix}",
                                  "{count} notificações{target_suffix}"};

// Other kinds, such as "enqueued" or "duplicate", are still stored and emitted; they just raise no
// desktop notification.
bool shows_native(std::string_view kind) {
  return kind == "error" || kind == "completed" || kind == "discovered";
}

std::chrono::milliseconds window_duration(std::uint64_t secs) {
  // The cap keeps the multiplication by 1000 within the signed millisecond type. 30 gives 30000
  // ms; with a 64-bit count, anything above 9223372036854775 seconds is cut to that value instead
  // of overflowing.
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max()) / 1000;
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(secs, kMaxSecs)) * 1000);
}

// Reached once the write retries have given up, or when the data could not be serialised;
// transient database errors are only a warning.
void report_persist_failure(const std::string& error) {
  if (shared::is_transient_db_error(error)) {
    telemetry::warn(kLogTarget, "[Notification] - falha transitória ao persistir notificação",
                    {telemetry::error_field("error", error)});
  } else {
    telemetry::error(kLogTarget, "[Notification] - deu erro ao persistir notificação",
                     {telemetry::error_field("error", error)});
  }
}

}  // namespace

// The ascending order comes from nlohmann::json, which sorts object keys, not from the order of
// these assignments.
nlohmann::json to_json_value(const NotificationData& data) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& file : data.files) {
    nlohmann::json item = nlohmann::json::object();
    item["name"] = file.name;
    item["path"] = file.path;
    item["size"] = file.size;
    files.push_back(std::move(item));
  }
  nlohmann::json value = nlohmann::json::object();
  value["count"] = data.count;
  if (data.error_details) value["error_details"] = *data.error_details;
  value["files"] = std::move(files);
  value["message"] = data.message;
  value["preview"] = data.preview;
  value["target_name"] = data.target_name;
  value["title"] = data.title;
  return value;
}

// Before translation, ("completed", 1, "Fotos") gives "1 arquivo enviado para Fotos" and a count
// of 2 gives "2 arquivos enviados para Fotos". A kind absent from kTitles keeps the generic title,
// and a count of 0 takes the plural.
std::string batch_title(std::string_view kind, std::size_t count, std::string_view target_name) {
  const TitleKeys* keys = &kGenericTitle;
  for (const auto& row : kTitles) {
    if (row.kind == kind) keys = &row;
  }
  // The suffix brings its own leading space, so a batch without a target name ends cleanly after
  // the noun.
  const std::string suffix =
      target_name.empty() ? std::string() : i18n::tf(" para {target}", {{"target", target_name}});
  const std::string count_text = std::to_string(count);
  return i18n::tf(count == 1 ? keys->singular : keys->plural,
                  {{"count", count_text}, {"target_suffix", suffix}});
}

// Up to three files give just their names joined by commas. Five files a to e give "a, b, c... e
// mais 2", where 2 is 5 minus the 3 shown. An empty list gives an empty text.
std::string batch_message(const std::vector<FileInfo>& files) {
  const std::size_t shown = std::min(kPreviewSize, files.size());
  std::string preview;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) preview += ", ";
    preview += files[i].name;
  }
  if (files.size() <= shown) return preview;
  const std::string remaining = std::to_string(files.size() - shown);
  return i18n::tf("{preview}... e mais {remaining}",
                  {{"preview", preview}, {"remaining", remaining}});
}

FlushScheduler::~FlushScheduler() = default;

void RuntimeFlushScheduler::schedule(std::function<std::chrono::milliseconds()> delay,
                                     std::function<void()> task) {
  runtime::spawn("notif-flush", [delay = std::move(delay), task = std::move(task)] {
    runtime::sleep_plain(delay());
    task();
  });
}

// The constructor is private, so std::make_shared cannot reach it. The manager has to be owned by
// a shared_ptr because add_batch calls shared_from_this, which throws on an object without one.
std::shared_ptr<NotificationManager> NotificationManager::create(
    std::shared_ptr<platform::AppHandle> app_handle, NotificationManagerOptions options) {
  return std::shared_ptr<NotificationManager>(
      new NotificationManager(std::move(app_handle), std::move(options)));
}

// Each empty option is replaced here, so later code calls these members without checking them. The
// application handle may stay null: emit and show_native then return at once, while storing still
// works.
NotificationManager::NotificationManager(std::shared_ptr<platform::AppHandle> app_handle,
                                         NotificationManagerOptions options)
    : batch_window_secs_(options.batch_window_secs),
      app_handle_(std::move(app_handle)),
      native_notifications_enabled_(options.native_notifications_enabled),
      scheduler_(options.scheduler ? std::move(options.scheduler)
                                   : std::make_shared<RuntimeFlushScheduler>()),
      persist_(options.persist ? std::move(options.persist)
                               : PersistFn(database::repositories::create_notification)),
      retry_sleep_(options.retry_sleep ? std::move(options.retry_sleep)
                                       : runtime::SleepFn(runtime::sleep_plain)),
      give_memory_back_(options.give_memory_back
                            ? std::move(options.give_memory_back)
                            : std::function<void()>(database::give_memory_back)) {}

std::uint64_t NotificationManager::batch_window_secs() const {
  // Relaxed order is enough because the number stands alone: no other data is published through
  // it.
  return batch_window_secs_.load(std::memory_order_relaxed);
}

void NotificationManager::set_batch_window_secs(std::uint64_t secs) {
  batch_window_secs_.store(secs, std::memory_order_relaxed);
}

void NotificationManager::add_batch(std::string notification_type, std::vector<FileInfo> files,
                                    std::string target_id, std::string target_name,
                                    std::optional<std::string> error_details) {
  if (files.empty()) return;
  // Built before the moves below empty both strings; kind "error" and target "42" give "error:42".
  std::string key = notification_type + ":" + target_id;
  {
    std::lock_guard lock(batches_mutex_);
    // Only a newly opened batch takes the name and error details; later adds contribute their
    // files and their other arguments are dropped.
    auto [it, opened] = batches_.try_emplace(key);
    if (opened) {
      it->second.notification_type = std::move(notification_type);
      it->second.target_id = std::move(target_id);
      it->second.target_name = std::move(target_name);
      it->second.error_details = std::move(error_details);
    }
    auto& list = it->second.files;
    list.insert(list.end(), std::make_move_iterator(files.begin()),
                std::make_move_iterator(files.end()));
  }
  bool first = false;
  {
    std::lock_guard lock(scheduled_mutex_);
    // Claimed only after the files are in the batch, so the flush this add may rely on can find
    // them. A key already present means a waiting task will deliver them.
    first = scheduled_.insert(key).second;
  }
  if (!first) return;

  // The task holds a shared_ptr, so the manager outlives the wait even if everyone else lets go of
  // it.
  auto self = shared_from_this();
  scheduler_->schedule([self] { return window_duration(self->batch_window_secs()); },
                       [self, key = std::move(key)] {
                         {
                           // The key is released before the flush. In the reverse order, an add
                           // landing between the two steps would open a new batch, see the key
                           // still claimed and schedule nothing, leaving its files waiting. With
                           // this order the worst case is an extra flush that finds no batch and
                           // returns.
                           std::lock_guard lock(self->scheduled_mutex_);
                           self->scheduled_.erase(key);
                         }
                         self->flush_batch(key);
                       });
}

void NotificationManager::flush_batch(const std::string& key) {
  BatchAccumulator batch;
  {
    std::lock_guard lock(batches_mutex_);
    auto it = batches_.find(key);
    if (it == batches_.end()) return;
    // Moving the batch out and erasing its entry under the lock gives its files to exactly one
    // flush; adds from here on open a new batch and are not held up by the database write.
    batch = std::move(it->second);
    batches_.erase(it);
  }
  if (batch.files.empty()) return;

  // The count, title, message and preview are all taken before data.files receives the vector,
  // which empties batch.files.
  const std::size_t n = batch.files.size();
  NotificationData data;
  data.title = batch_title(batch.notification_type, n, batch.target_name);
  data.message = batch_message(batch.files);
  for (std::size_t i = 0; i < std::min(kPreviewSize, n); ++i) {
    data.preview.push_back(batch.files[i].name);
  }
  data.count = n;
  data.target_name = batch.target_name;
  data.error_details = batch.error_details;
  data.files = std::move(batch.files);

  {
    // The inner scope destroys this JSON tree before give_memory_back_ runs; clearing data further
    // down does the same for the file list. Held any longer, that memory could not be returned.
    const nlohmann::json value = to_json_value(data);
    persist(batch.notification_type, batch.target_id, value);
    emit(batch.notification_type, value);
  }
  if (native_notifications_enabled_ && shows_native(batch.notification_type)) {
    show_native(data.title, data.message);
  }
  if (n >= kFilesPerMemoryReturn) {
    data = {};
    give_memory_back_();
  }
}

// Runs entirely on the calling thread, write retries included. The notice has an empty target id,
// a count of 0 and no files, and raises no desktop notification.
void NotificationManager::deliver_system(std::string title, std::string message) {
  NotificationData data;
  data.title = std::move(title);
  data.message = std::move(message);
  const nlohmann::json value = to_json_value(data);
  persist(std::string(kSystemKind), "", value);
  emit(std::string(kSystemKind), value);
}

void NotificationManager::persist(const std::string& kind, const std::string& target_id,
                                  const nlohmann::json& data) {
  database::repositories::NewNotification row;
  // A serialisation failure means no stored row, but the callers still go on to emit the event.
  try {
    row.data = shared::dump_json(data);
  } catch (const std::exception& e) {
    report_persist_failure(std::string("Erro ao serializar data: ") + e.what());
    return;
  }
  row.id = shared::new_uuid_v4();
  row.type = kind;
  row.target_id = target_id;
  row.created_at = shared::now_db();
  // The row is complete before the first attempt, so every retry inserts the same id and creation
  // time.
  auto result = database::with_write_retry_config(
      database::kNotificationsCreateNotification, [&] { return persist_(row); }, retry_sleep_);
  if (!result) report_persist_failure(result.error());
}

void NotificationManager::emit(const std::string& kind, const nlohmann::json& data) {
  if (!app_handle_) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["type"] = kind;
  payload["data"] = data;
  std::expected<void, std::string> sent;
  // A thrown exception is turned into the same error as a returned one; left to escape, it would
  // end flush_batch before the desktop notification.
  try {
    sent = app_handle_->emit(std::string(kBatchEvent), payload);
  } catch (const std::exception& e) {
    sent = std::unexpected(std::string(e.what()));
  }
  if (!sent) {
    telemetry::error(kLogTarget, "[Notification] - deu erro ao emitir evento de notificação",
                     {telemetry::error_field("error", "Erro ao emitir evento: " + sent.error())});
  }
}

void NotificationManager::show_native(const std::string& title, const std::string& message) {
  if (!app_handle_) return;
  const auto focused = app_handle_->main_window_focused();
  // An unknown focus state counts as not focused, so the notification is shown rather than lost.
  if (focused.value_or(false)) {
    telemetry::debug(kLogTarget,
                     "[Notification] - janela em foco, pulando notificação nativa (frontend vai "
                     "mostrar toast)");
    return;
  }
  app_handle_->show_notification(title, message);
  telemetry::debug(kLogTarget, "[Notification] - notificação nativa enviada", {{"title", title}});
}

}  // namespace tovrel::modules::notifications
