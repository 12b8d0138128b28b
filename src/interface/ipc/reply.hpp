#pragma once
// The reply of one command call: the writer that turns a handler's result into JSON text, and
// the responder that makes sure every call is answered exactly once.
//
// Written forms: records through their own to_json (member or free function, snake_case
// keys); std::optional none and the unit result as null; texts as JSON strings; lists as
// arrays; byte buffers (std::vector<std::uint8_t>) as arrays of numbers 0-255; AppError as
// {"Variant": "message"}; a text error as a JSON string.
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/errors.hpp"
#include "shared/json.hpp"

namespace tovrel::interface::ipc {

// One answer as the transport delivers it: success or failure, with its JSON text.
struct Reply {
  bool ok = true;
  std::string json;
  friend bool operator==(const Reply&, const Reply&) = default;
};
using ReplySink = std::function<void(Reply)>;

// The unit result.
struct Unit {};

// "[1,2,255]": one number per byte.
std::string write_bytes(std::span<const std::uint8_t> bytes);

namespace reply_detail {

template <class T>
concept MemberJson = requires(const T& v) {
  {v.to_json()};
};
template <class T>
concept FreeJson = requires(const T& v) {
  { to_json(v) } -> std::convertible_to<nlohmann::ordered_json>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
nlohmann::ordered_json to_value(const T& value) {
  if constexpr (std::is_same_v<T, Unit> || std::is_same_v<T, std::nullptr_t>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return value;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (is_optional<T>::value) {
    if (!value) return nullptr;
    return to_value(*value);
  } else if constexpr (MemberJson<T>) {
    return nlohmann::ordered_json(value.to_json());
  } else if constexpr (FreeJson<T>) {
    return nlohmann::ordered_json(to_json(value));
  } else if constexpr (is_vector<T>::value && !std::is_same_v<T, std::vector<std::uint8_t>>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(to_value(item));
    return out;
  } else {
    return nlohmann::ordered_json(value);
  }
}

}  // namespace reply_detail

// The JSON text of a handler's successful result.
template <class T>
std::string write_reply(const T& value) {
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return write_bytes(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::uint8_t>>>) {
    return value ? write_bytes(*value) : std::string("null");
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return shared::dump_json(value);
  } else {
    return shared::dump_json(reply_detail::to_value(value));
  }
}

// {"Variant": "message"}
std::string write_error(const shared::AppError& error);
// The text as a JSON string.
std::string write_error(std::string_view text);

// Answers one call exactly once. A second answer is dropped; a responder dropped without an
// answer (a handler that forgot, or threw) answers {"Internal": ...} itself, so the caller never
// waits forever. `forget` is for the one command that never answers (the process ends).
class Responder {
 public:
  Responder() = default;
  Responder(std::string command, ReplySink sink);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  template <class T>
  void resolve(const T& value) {
    if (!pending()) return;
    resolve_json(write_reply(value));
  }
  void resolve_json(std::string json);
  void reject(const shared::AppError& error);
  void reject(std::string_view text);
  void forget();

  // True while an answer is still owed.
  bool pending() const { return static_cast<bool>(sink_); }
  const std::string& command() const { return command_; }

 private:
  void send(Reply reply);

  std::string command_;
  ReplySink sink_;
};

// The text a responder answers when it is dropped unanswered.
std::string unanswered_text(std::string_view command);

}  // namespace tovrel::interface::ipc
