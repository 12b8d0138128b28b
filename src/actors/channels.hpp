#pragma once
// How actors are reached: the stored sender of an actor is its channel, and a send to an actor
// that has ended fails with the message's name in the text.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"

namespace tovrel::actors {

template <class M>
using Sender = std::shared_ptr<runtime::Channel<M>>;

// The cause of a send to an actor whose channel was closed.
inline constexpr std::string_view kChannelClosed = "channel closed";

// The name a message is known by in send failures: its own kName, or that of the variant
// alternative it holds.
template <class M>
std::string_view message_name(const M& message) {
  if constexpr (requires { M::kName; }) {
    return M::kName;
  } else {
    return std::visit(
        [](const auto& held) -> std::string_view { return std::decay_t<decltype(held)>::kName; },
        message);
  }
}

// "Erro ao enviar <name>: <cause>".
inline std::string send_error_text(std::string_view name, std::string_view cause) {
  std::string text = "Erro ao enviar ";
  text.append(name).append(": ").append(cause);
  return text;
}

// Queues the message; fails only when the actor has ended (its channel is closed).
template <class M>
std::expected<void, std::string> send_message(const Sender<M>& to, M message) {
  const std::string_view name = message_name(message);
  if (to == nullptr || !to->send(std::move(message))) {
    return std::unexpected(send_error_text(name, kChannelClosed));
  }
  return {};
}

}  // namespace tovrel::actors
