/*
 * Keeps a buffer of rows already claimed in the database and answers each worker's request from
 * its front. A request tops the buffer up; a claim that finds nothing opens a back-off window,
 * during which askers that gave a wake channel are listed and sent Wake once waiting no longer
 * makes sense. A pause or held claims send the buffer back to the table. Buffered rows also carry
 * a held mark, released when they leave the buffer without reaching a worker. Buffer, window and
 * waiter list have no lock, so the methods must run one at a time on one thread.
 */
#include "actors/upload/queue_actor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "http/upload/dto_helpers.hpp"
#include "modules/tray/state.hpp"
#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload {

namespace {

constexpr std::string_view kTarget = "app::actors::upload::queue_actor";
namespace held = database::repositories::queue::held_uploads;

telemetry::Field queue_tag() { return {"target", "upload.queue"}; }

// Errors arrive as plain text, so this case is told by its wording: rewording one of these
// messages at its source would move it to the other error branches of the refill, which open no
// window.
bool is_not_open(std::string_view error) {
  return error.find("Database não inicializado") != std::string_view::npos ||
         error.find("Faça login primeiro") != std::string_view::npos ||
         error.find("not initialized") != std::string_view::npos;
}

}  // namespace

// One flag for the whole process, built on first use, so it can be set from another thread before
// or after an actor exists.
std::atomic<bool>& claims_stopped() {
  static std::atomic<bool> stopped{false};
  return stopped;
}

std::optional<std::string> storage_name_for(const PendingUpload& row) {
  auto source = http::upload::source_name(row.file_path);
  if (!source) return std::nullopt;
  return http::upload::storage_name(http::upload::original_name(*source));
}

QueueActor::QueueActor(Sender<QueueMessage> receiver, QueueActorSettings settings)
    : receiver_(std::move(receiver)), settings_(std::move(settings)) {
  if (settings_.paused == nullptr) settings_.paused = &modules::tray::UPLOADS_PAUSED;
  if (!settings_.claim) {
    settings_.claim = [](const database::PoolHandle& pool, std::size_t limit) {
      return database::repositories::queue::claim_pending_uploads_batch(pool, limit,
                                                                        &storage_name_for);
    };
  }
}

void QueueActor::run() {
  telemetry::info(kTarget, "[Queue] Iniciando queue actor",
                  {{"buffer_size", kQueueBufferSize},
                   {"refill_threshold", kQueueRefillThreshold},
                   queue_tag()});
  telemetry::debug(kTarget, "[Queue] Aguardando banco de dados ser inicializado...", {queue_tag()});
  settings_.wait_for_database();
  telemetry::info(kTarget, "[Queue] Banco inicializado, iniciando trabalho", {queue_tag()});
  // Woken at least every pause_poll, so that a pause returns the buffer without a request.
  for (;;) {
    // Timed only while askers wait: the window's end is their word.
    std::optional<QueueMessage> message;
    // With claims held the window's end frees nobody, since idle_until_word stays true. A timed
    // wait would then have no rest left and return at once, again and again.
    if (waiters_.empty() || settings_.claims_held()) {
      message = receiver_->recv();
    } else {
      message = receiver_->recv_for(rest_of_window());
    }
    if (!message) {
      // No message means either a timeout or a closed channel. After a timeout the loop goes on to
      // the wake below, which finds the window over.
      if (receiver_->closed()) break;
    } else if (auto* request = std::get_if<NextUpload>(&*message)) {
      handle(std::move(*request));
    } else if (std::holds_alternative<PendingRows>(*message)) {
      end_backoff_for_new_rows();
    } else {
      return_buffer_if_paused();
    }
    wake_waiters_unless_idle();
  }
  wake_waiters();  // nobody is left waiting for an actor that has ended
  // Only the held marks and the buffer go; no status is written, so these rows stay 'uploading'
  // until the stalled recovery.
  release_all();
}

bool QueueActor::idle_until_word() const {
  return !claims_stopped().load() && !settings_.paused->load() && buffer_.empty() &&
         (settings_.claims_held() || rest_of_window().count() > 0);
}

// The rest is measured on the settings' clock, then divided by its rate. With a 10 s window opened
// 4 s ago, 6000 ms remain at rate 1.0 and 3000 ms at rate 2.0. Rounding up keeps the timed wait
// from ending just before the window does.
std::chrono::milliseconds QueueActor::rest_of_window() const {
  if (!last_empty_at_) return std::chrono::milliseconds(0);
  const auto rest = *last_empty_at_ + std::chrono::seconds(backoff_secs_) - settings_.clock();
  if (rest <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
  // At least a millisecond, so that a window with any rest left counts as open.
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(
                      std::chrono::duration<double, std::milli>(rest) / settings_.clock_rate));
}

void QueueActor::wake_waiters_unless_idle() {
  if (!waiters_.empty() && !idle_until_word()) wake_waiters();
}

void QueueActor::wake_waiters() {
  // A worker that has ended since it asked has a closed channel: nothing to tell it.
  for (const auto& waiter : std::exchange(waiters_, {})) (void)waiter->send(Wake{});
}

// Each path sends one answer. Its second value tells the asker that a Wake will follow; without a
// row or that promise it has to ask again by itself.
void QueueActor::handle(NextUpload request) {
  if (claims_stopped().load()) {
    (void)request.reply.send(NextAnswer{});
    return;
  }
  // Comes before anything is handed out, so that a worker does not receive a row claimed from a
  // database that is no longer the current one.
  drop_rows_of_other_pools();
  if (settings_.paused->load()) {
    // Asked just before the pause: nothing is handed out or claimed until the resume.
    return_buffer_if_paused();
    (void)request.reply.send(NextAnswer{});
    return;
  }
  if (settings_.claims_held()) {
    // No token to sign with: the asker waits for the token store's word.
    return_buffer_if_paused();
    // If giving the buffer back failed, rows remain and idle_until_word is false, so a listed
    // asker would be woken straight away; it gets no promise instead.
    const bool promised = request.wake != nullptr && buffer_.empty();
    if (promised && std::ranges::find(waiters_, request.wake) == waiters_.end()) {
      waiters_.push_back(request.wake);
    }
    (void)request.reply.send(NextAnswer{std::nullopt, promised});
    return;
  }
  if (buffer_.empty()) refill_buffer_with_retry_and_backoff();

  std::optional<ClaimedUpload> row;
  if (!buffer_.empty()) {
    row.emplace(std::move(buffer_.front()));
    buffer_.pop_front();
    telemetry::trace(kTarget, "[Queue] Upload reservado entregue ao worker",
                     {{"worker_id", request.worker_id},
                      {"upload_id", row->upload.id},
                      {"file_name", row->upload.file_name},
                      queue_tag()});
  }
  // Copied now because the row is moved into the answer below, and its id is still needed if that
  // answer cannot be delivered.
  const std::optional<std::string> id =
      row ? std::optional<std::string>(row->upload.id) : std::nullopt;
  // Nothing before the window's end or a word: the asker waits for its Wake.
  const bool promised = !row && request.wake != nullptr && idle_until_word();
  if (promised && std::ranges::find(waiters_, request.wake) == waiters_.end()) {
    waiters_.push_back(request.wake);
  }
  // A worker that stopped waiting loses the row: it stays 'uploading' until the stalled
  // recovery, which may take it now that nothing here holds it.
  if (!request.reply.send(NextAnswer{std::move(row), promised}) && id) held::release(*id);

  // Topping up after the reply spares the worker the wait for the claim. With 25 rows buffered,
  // handing one out leaves 24, below the threshold, and the claim asks for 76. If it finds nothing
  // the window opens, but the 24 are still handed out.
  if (buffer_.size() < kQueueRefillThreshold) refill_buffer_with_retry_and_backoff();
}

void QueueActor::end_backoff_for_new_rows() {
  if (!last_empty_at_ || settings_.paused->load()) return;
  // Only the wait ends: a claim that finds nothing still opens the next, longer window.
  last_empty_at_.reset();
  telemetry::debug(kTarget, "[Queue] Novos uploads pendentes - fim do backoff",
                   {{"backoff_secs", backoff_secs_}, queue_tag()});
}

void QueueActor::drop_rows_of_other_pools() {
  if (buffer_.empty()) return;
  auto current = settings_.get_pool();
  // Without a current pool the comparison is with null, so rows claimed from a real pool are all
  // dropped. Nothing is written to their own database.
  const database::PoolHandle pool = current ? *current : nullptr;
  std::size_t dropped = 0;
  for (auto it = buffer_.begin(); it != buffer_.end();) {
    if (it->pool == pool) {
      ++it;
      continue;
    }
    held::release(it->upload.id);
    it = buffer_.erase(it);
    ++dropped;
  }
  if (dropped > 0) {
    telemetry::info(kTarget, "[Queue] Banco trocado - buffer descartado",
                    {{"dropped", dropped}, queue_tag()});
  }
}

void QueueActor::refill_buffer_with_retry_and_backoff() {
  const auto now = settings_.clock();
  if (last_empty_at_) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_empty_at_).count();
    // Whole seconds are compared, so 9.9 s into a 10 s window counts as 9 and still skips the
    // claim. A negative difference counts as 0.
    const std::uint64_t elapsed = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
    if (elapsed < backoff_secs_) {
      telemetry::trace(kTarget, "[Queue] Dentro do backoff - pulando refill",
                       {{"remaining_secs", backoff_secs_ - elapsed},
                        {"backoff_secs", backoff_secs_},
                        queue_tag()});
      return;
    }
  }

  auto result = try_refill_buffer();
  if (result && *result) {
    last_empty_at_.reset();
    backoff_secs_ = kQueueBaseBackoffSecs;
  } else if (result) {
    // The clock is read again so that the window starts after the claim, however long it took.
    // Starting from the base of 5, successive empty claims give windows of 10, 20, 30 and then 30
    // s.
    last_empty_at_ = settings_.clock();
    backoff_secs_ = std::min(backoff_secs_ * 2, kQueueMaxBackoffSecs);
    telemetry::debug(kTarget,
                     fmt::format("[Queue] Fila vazia - próximo refill em {}s", backoff_secs_),
                     {{"backoff_secs", backoff_secs_}, queue_tag()});
  } else if (is_not_open(result.error())) {
    last_empty_at_ = settings_.clock();
    // Unlike an empty queue, a database that is not open does not lengthen the wait: 5 stays 5 and
    // 20 stays 20.
    backoff_secs_ = std::clamp(backoff_secs_, kQueueMinNotOpenBackoffSecs, kQueueMaxBackoffSecs);
    telemetry::debug(kTarget, "[Queue] Banco não inicializado - aguardando próxima janela",
                     {{"backoff_secs", backoff_secs_}, queue_tag()});
  } else if (shared::is_transient_db_error(result.error())) {
    telemetry::warn(kTarget, "[Queue] Falha transitória ao reabastecer buffer de uploads",
                    {{"error", result.error()}, queue_tag()});
  } else {
    telemetry::error(kTarget, "[Queue] Erro ao reabastecer buffer de uploads",
                     {{"error", result.error()}, queue_tag()});
  }
}

std::expected<bool, std::string> QueueActor::try_refill_buffer() {
  const std::size_t n = buffer_.size();
  if (n >= kQueueBufferSize) return true;
  const std::size_t needed = kQueueBufferSize - n;

  // Read once: the batch is tagged with the pool it was claimed from.
  auto pool = settings_.get_pool();
  if (!pool) return std::unexpected(pool.error());
  std::expected<std::vector<PendingUpload>, std::string> rows;
  // A throwing claim becomes an ordinary error that keeps the exception's text, so the caller can
  // sort it by wording and the actor's loop goes on.
  try {
    rows = settings_.claim(*pool, needed);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Erro ao reservar lote de uploads: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Erro ao reservar lote de uploads: exceção desconhecida"));
  }
  if (!rows) return std::unexpected(rows.error());

  if (rows->empty()) {
    telemetry::trace(kTarget, "[Queue] Nenhum upload pendente encontrado",
                     {{"buffer_size", n}, {"needed", needed}, queue_tag()});
    return false;
  }
  const std::size_t fetched = rows->size();
  telemetry::debug(kTarget, "[Queue] Buffer reabastecido",
                   {{"before", n},
                    {"after", n + fetched},
                    {"fetched", fetched},
                    {"needed", needed},
                    queue_tag()});
  // Appended at the back and taken from the front, so rows leave in the order the claim gave them.
  for (auto& row : *rows) buffer_.push_back(ClaimedUpload{std::move(row), *pool});
  return true;
}

void QueueActor::return_buffer_if_paused() {
  if (buffer_.empty() || (!settings_.paused->load() && !settings_.claims_held())) return;
  // The write below uses the first row's pool for the whole batch, which holds only once rows of
  // other pools are gone.
  drop_rows_of_other_pools();
  if (buffer_.empty()) return;
  std::vector<PendingUpload> rows;
  rows.reserve(buffer_.size());
  // Copied, not moved, because a failed write must leave the buffer whole for the next attempt.
  for (const auto& row : buffer_) rows.push_back(row.upload);
  auto returned = database::repositories::queue::return_claimed_uploads(buffer_.front().pool, rows);
  if (!returned) {
    telemetry::warn(kTarget, "[Queue] Erro ao devolver buffer à fila durante a pausa",
                    {{"error", returned.error()}, {"buffered", buffer_.size()}, queue_tag()});
    return;
  }
  // Released only after the write succeeded; earlier, the stalled recovery could take rows that
  // are still buffered here.
  release_all();
  // Pending again: the first request after the resume claims at once.
  last_empty_at_.reset();
  backoff_secs_ = kQueueBaseBackoffSecs;
  telemetry::info(kTarget,
                  settings_.paused->load()
                      ? "[Queue] Uploads pausados - buffer devolvido à fila"
                      : "[Queue] Sem token do usuário - buffer devolvido à fila",
                  {{"returned", *returned}, queue_tag()});
}

void QueueActor::release_all() {
  for (const auto& row : buffer_) held::release(row.upload.id);
  buffer_.clear();
}

}  // namespace tovrel::actors::upload
