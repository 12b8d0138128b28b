/*
 * Runs the loop that alternates between periodic ticks and channel messages. A due tick starts a
 * pass over the uploads in preparing, while a message goes through handle_message to
 * resolve_and_enqueue, which looks up the remote folder and inserts a queue row. Both run one
 * after the other on the thread of run, so a long pass delays the messages behind it. Failures
 * travel up as error strings and end in log_failure, so a failed tick or message leaves the loop
 * running.
 */
#include "actors/monitoring/folder_actor/actor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "actors/monitoring/folder_actor/preparing.hpp"
#include "database/connection.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/repositories/monitor.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "modules/monitor/watcher_helpers.hpp"
#include "modules/notifications/notify.hpp"
#include "runtime/sleep.hpp"
#include "runtime/tick_schedule.hpp"
#include "shared/text.hpp"
#include "shared/time.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::folder_actor {
namespace {

namespace repo = database::repositories;
using telemetry::Field;
using telemetry::Level;
using Clock = std::chrono::steady_clock;

// A failed tick or message: INFO while no database is open, else ERROR.
void log_failure(const std::string& error, std::string_view missing_db_line,
                 std::string_view failure_form) {
  if (reports_missing_database(error)) {
    folder_log(Level::Info, missing_db_line, {telemetry::error_field("error", error)});
  } else {
    // failure_form arrives at run time, so fmt::runtime is needed in place of the compile-time
    // check. The form must hold one {} for the error, since a malformed one throws when it is
    // formatted.
    folder_log(Level::Error, fmt::format(fmt::runtime(failure_form), error));
  }
}

}  // namespace

std::optional<std::string> enqueue_extension(std::string_view file_name) {
  auto ext = shared::path_extension(file_name);
  if (!ext) return std::nullopt;
  return shared::to_lower_ascii(*ext);
}

FolderActor::FolderActor(std::shared_ptr<platform::AppHandle> app,
                         std::shared_ptr<runtime::Channel<FolderMessage>> inbox,
                         FolderActorSettings settings, FolderActorServices services)
    : app_(std::move(app)),
      inbox_(std::move(inbox)),
      settings_(settings),
      services_(std::move(services)) {
  // Empty service slots are filled here, so the loop can call them without checks. A caller may
  // replace just one, such as the clock, and keep the rest.
  if (!services_.wait_for_database) {
    services_.wait_for_database = [](std::stop_token stop) {
      return database::wait_for_database_initialized(stop);
    };
  }
  if (!services_.process_preparing) {
    services_.process_preparing = [] { return process_preparing_uploads(); };
  }
  if (!services_.now) services_.now = [] { return Clock::now(); };
}

void FolderActor::run(std::stop_token stop) {
  // The timer exists before the wait: its first tick is due at once.
  runtime::TickSchedule schedule(services_.now(), settings_.period, runtime::MissedTicks::Burst);
  folder_log(Level::Debug, "[Folder] Aguardando banco de dados ser inicializado...");
  // False means stop was requested during the wait, so the loop ends before any tick or message
  // touches the database.
  if (!services_.wait_for_database(stop)) return;
  folder_log(Level::Info, "[Folder] Banco inicializado, iniciando processamento");
  // The ticks missed while no database was open are one run, not a burst that would spend
  // the attempts of every failing group within seconds.
  schedule.collapse_missed(services_.now());

  while (!stop.stop_requested()) {
    const auto now = services_.now();
    // Ticks come before messages. After each tick the clock is read again, because the pass may
    // have lasted beyond the next due time.
    if (schedule.take_if_due(now)) {
      on_tick();
      continue;
    }
    // The cast cuts off fractions of a millisecond, so one is added to wake after the due time.
    // With 4.7 ms left the wait is 5 ms; with 0.4 ms left it would otherwise be 0 and the loop
    // would spin until the tick.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(schedule.next_due() - now) +
        std::chrono::milliseconds(1);
    // A null inbox is treated like a closed one: the ticks go on without messages.
    if (!inbox_ || inbox_->closed()) {
      // recv_for answers at once on a closed channel: sleep to the tick instead of spinning.
      runtime::sleep_for(stop, wait);
      continue;
    }
    // At most one message is taken per round, so a due tick is not held up by a long queue. An
    // empty result just leads back to the stop and tick checks.
    if (auto message = inbox_->recv_for(stop, wait)) on_message(std::move(*message));
  }
}

void FolderActor::on_tick() {
  if (auto done = services_.process_preparing(); !done) {
    log_failure(done.error(), "[Folder] Banco não inicializado ao processar uploads em preparing",
                "[Folder] Erro ao processar uploads em preparing: {}");
  }
}

void FolderActor::on_message(FolderMessage message) {
  if (auto done = handle_message(std::move(message)); !done) {
    log_failure(done.error(), "[Folder] Banco não inicializado ao processar mensagem",
                "[Folder] Erro ao processar mensagem: {}");
  }
}

std::expected<void, std::string> FolderActor::handle_message(FolderMessage message) {
  if (auto* request = std::get_if<EnqueueUpload>(&message)) return resolve_and_enqueue(*request);
  return {};  // a notice is accepted and dropped
}

// Ends in one of three ways: an error from a lookup or the insert, success without a queue row
// when the folder is not known yet, or success with the row inserted and the notification sent.
std::expected<void, std::string> FolderActor::resolve_and_enqueue(const EnqueueUpload& r) {
  auto monitoring_id = repo::get_monitoring_id_only(r.target_id);
  if (!monitoring_id) return std::unexpected(std::move(monitoring_id.error()));
  const std::string folder_name =
      modules::monitor::extract_relative_folder(r.file_path, r.monitoring_root);
  folder_log(Level::Debug, "[Folder] Extraído folder_name do arquivo",
             {{"target_id", r.target_id},
              {"file_path", r.file_path},
              {"monitoring_root", r.monitoring_root},
              {"folder_name", folder_name}});
  // The result has two layers: the outer one fails when the lookup itself fails, the inner one is
  // empty when no folder is known for this path and media type.
  auto folder_id = repo::get_folder_id_for_path(r.target_id, folder_name, r.media_type);
  if (!folder_id) return std::unexpected(std::move(folder_id.error()));
  std::vector<Field> found = {{"target_id", r.target_id}, {"folder_name", folder_name}};
  if (*folder_id) found.emplace_back("folder_id", **folder_id);
  found.emplace_back("media_type", r.media_type);
  folder_log(Level::Debug, "[Folder] Resultado da busca de folder_id no cache", std::move(found));

  // Success is returned although nothing was queued. This relies on the upload already being
  // stored as 'preparing', where a later tick finds it and creates the folder.
  if (!*folder_id && !folder_name.empty()) {
    folder_log(
        Level::Warn,
        "[Folder] ⚠️ Pasta não encontrada no cache, upload já está em 'preparing' e será "
        "processado pelo loop periódico",
        {{"target_id", r.target_id},
         {"folder_name", folder_name},
         {"file_path", r.file_path},
         {"file_name", r.file_name},
         {"media_type", r.media_type}});
    return {};
  }
  // A missing id can only mean an empty folder name here, because the named case has returned
  // above. The upload is then queued without a folder id.
  if (!*folder_id) {
    folder_log(
        Level::Debug, "[Folder] Arquivo está na raiz (folder_name vazio, folder_id None)",
        {{"target_id", r.target_id}, {"file_path", r.file_path}, {"file_name", r.file_name}});
  }

  repo::queue::PendingUpload upload;
  upload.id = r.upload_id;
  upload.target_id = r.target_id;
  upload.file_id = r.file_id;
  upload.file_path = r.file_path;
  upload.file_name = r.file_name;
  upload.file_size = r.file_size;
  upload.folder_id = *folder_id;
  upload.media_type = r.media_type;
  upload.file_mime = r.file_mime;
  upload.checksum = r.checksum;
  upload.file_extension = enqueue_extension(r.file_name);
  upload.discovered_at = shared::now_rfc3339();
  upload.monitoring_id = *monitoring_id;
  if (auto inserted = repo::queue::insert_upload_queue(upload); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }

  std::vector<Field> queued = {{"target_id", r.target_id},
                               {"file_id", r.file_id},
                               {"file_name", r.file_name},
                               {"file_size", r.file_size}};
  if (*folder_id) queued.emplace_back("folder_id", **folder_id);
  folder_log(Level::Debug, "[Folder] Upload enfileirado", std::move(queued));
  // Sent after the insert has succeeded, so a failed insert notifies nobody. The clamp matters
  // because the size is signed: -1 cast directly would become 18446744073709551615.
  modules::notifications::notify_single(
      "enqueued", r.file_path, r.file_name,
      static_cast<std::uint64_t>(std::max<std::int64_t>(r.file_size, 0)), r.target_id,
      std::nullopt);
  return {};
}

}  // namespace tovrel::actors::monitoring::folder_actor
