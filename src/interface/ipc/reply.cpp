/*
 * Writes replies as JSON text and delivers at most one per call. A non-empty sink_ means an answer
 * is owed: resolving and rejecting both end in send, which empties it before calling out, while
 * forget empties it without a reply. Destruction and move assignment answer a call that is still
 * pending with an internal error. Byte buffers take their own path through a digit table built at
 * compile time.
 */
#include "interface/ipc/reply.hpp"

#include <array>

#include <fmt/format.h>

#include "telemetry/log.hpp"

namespace tovrel::interface::ipc {
namespace {

constexpr std::string_view kTarget = "interface::ipc";

// The decimal digits of every byte value, so a buffer is written without formatting calls.
struct ByteDigits {
  std::array<std::array<char, 3>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  constexpr ByteDigits() {
    for (int v = 0; v < 256; ++v) {
      if (v >= 100) {
        // For 207 this gives 2, then 20 % 10 = 0, then 7.
        text[v] = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                   static_cast<char>('0' + v % 10)};
        length[v] = 3;
      } else if (v >= 10) {
        text[v] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0};
        length[v] = 2;
      } else {
        text[v] = {static_cast<char>('0' + v), 0, 0};
        length[v] = 1;
      }
    }
  }
};
constexpr ByteDigits kDigits{};

}  // namespace

std::string write_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Worst case is three digits and a comma per byte plus two brackets: two bytes of 255 use 9 of
  // the 10 characters, an empty buffer exactly 2.
  out.resize(bytes.size() * 4 + 2);
  char* p = out.data();
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *p++ = ',';
    const auto b = bytes[i];
    const auto& d = kDigits.text[b];
    // Three characters are copied whatever the length and only the pointer step varies: for 7, the
    // two padding zeros are overwritten next or cut by the final resize.
    p[0] = d[0];
    p[1] = d[1];
    p[2] = d[2];
    p += kDigits.length[b];
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

std::string write_error(const shared::AppError& error) { return shared::dump_json(error.to_ipc()); }

std::string write_error(std::string_view text) {
  return shared::dump_json(nlohmann::json(std::string(text)));
}

std::string unanswered_text(std::string_view command) {
  return fmt::format("O comando `{}` terminou sem resposta", command);
}

Responder::Responder(std::string command, ReplySink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

// The exchange matters because a moved-from std::function is left in an unspecified state, and
// both responders could then count as pending.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (pending())
      send({false, write_error(shared::AppError::internal(unanswered_text(command_)))});
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (!pending()) return;
  telemetry::error(kTarget, "[IPC] comando terminou sem resposta", {{"command", command_}});
  send({false, write_error(shared::AppError::internal(unanswered_text(command_)))});
}

void Responder::resolve_json(std::string json) { send({true, std::move(json)}); }

void Responder::reject(const shared::AppError& error) { send({false, write_error(error)}); }

void Responder::reject(std::string_view text) { send({false, write_error(text)}); }

void Responder::forget() { sink_ = nullptr; }

void Responder::send(Reply reply) {
  if (!sink_) return;
  // Emptied before the call, so a sink that throws or answers again through this responder cannot
  // cause a second delivery.
  auto sink = std::exchange(sink_, nullptr);
  try {
    sink(std::move(reply));
  } catch (const std::exception& e) {
    telemetry::error(kTarget, "[IPC] falha ao entregar resposta",
                     {{"command", command_}, telemetry::error_field("error", e.what())});
  }
}

}  // namespace tovrel::interface::ipc
