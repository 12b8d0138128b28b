#pragma once
// The one argument reader of every command: each argument by its key from the call's JSON
// object, strictly typed, failing with the shell's argument error text.
//
//   T                         required: absent key -> "command c missing required key k";
//                             null or a wrong type -> the reader's type-mismatch detail
//   std::optional<T>          optional: absent key or null -> none; a wrong type fails
//   std::string, bool, integers (range-checked, no fractions), std::vector<std::string>,
//   records (types with `static std::expected<R, std::string> from_json(const json&)`),
//   std::vector<record>, nlohmann::json (any value, as given)
//
// The full error text is "invalid args `k` for command `c`: <detail>".
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/json.hpp"

namespace tovrel::interface::ipc {

// "invalid args `key` for command `command`: detail"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail);
// "command c missing required key k"
std::string missing_key_detail(std::string_view command, std::string_view key);

// What a command's argument is, as the bad-input tests and the docs need to know it.
enum class ArgKind { Text, Integer, Boolean, TextList, Record, RecordList, Any };

struct ArgSpec {
  std::string key;
  ArgKind kind = ArgKind::Any;
  bool required = true;
  friend bool operator==(const ArgSpec&, const ArgSpec&) = default;
};

template <class T>
concept Record = requires(const nlohmann::json& j) {
  { T::from_json(j) } -> std::same_as<std::expected<T, std::string>>;
};

namespace args_detail {

template <class T>
struct optional_of {
  using type = T;
  static constexpr bool value = false;
};
template <class T>
struct optional_of<std::optional<T>> {
  using type = T;
  static constexpr bool value = true;
};

template <class T>
struct record_list : std::false_type {};
template <Record T, class A>
struct record_list<std::vector<T, A>> : std::true_type {
  using item = T;
};

// One present value converted to T; the detail of the mismatch otherwise.
template <class T>
std::expected<T, std::string> convert(const nlohmann::json& value) {
  if constexpr (Record<T>) {
    return T::from_json(value);
  } else if constexpr (record_list<T>::value) {
    using Item = typename record_list<T>::item;
    if (!value.is_array()) {
      return std::unexpected(shared::json_detail::invalid_type(value, "a sequence"));
    }
    T out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto record = Item::from_json(item);
      if (!record) return std::unexpected(std::move(record.error()));
      out.push_back(std::move(*record));
    }
    return out;
  } else {
    return shared::read_value<T>(value);
  }
}

template <class T>
constexpr ArgKind kind_of() {
  using V = typename optional_of<T>::type;
  if constexpr (Record<V>) return ArgKind::Record;
  else if constexpr (std::is_same_v<V, std::string>) return ArgKind::Text;
  else if constexpr (std::is_same_v<V, bool>) return ArgKind::Boolean;
  else if constexpr (std::is_integral_v<V>) return ArgKind::Integer;
  else if constexpr (std::is_same_v<V, std::vector<std::string>>) return ArgKind::TextList;
  else if constexpr (record_list<V>::value) return ArgKind::RecordList;
  else if constexpr (std::is_same_v<V, nlohmann::json>) return ArgKind::Any;
  else static_assert(sizeof(V) == 0, "unsupported command argument type");
}

}  // namespace args_detail

// The declaration of one argument of type T (std::optional<...> for an optional one).
template <class T>
ArgSpec arg_spec(std::string key) {
  return {std::move(key), args_detail::kind_of<T>(), !args_detail::optional_of<T>::value};
}

// The arguments of one call. `payload_error` is set when the call's argument text was not
// readable JSON: every read then fails with it, so no handler runs on garbage.
struct CallArgs {
  std::string_view command;
  const nlohmann::json& payload;
  const std::optional<std::string>& payload_error;
};

// Reads argument `key` as T; the error is the full "invalid args ..." text.
template <class T>
std::expected<T, std::string> read_arg(const CallArgs& args, std::string_view key) {
  using Opt = args_detail::optional_of<T>;
  if (args.payload_error) {
    return std::unexpected(invalid_args_text(args.command, key, *args.payload_error));
  }
  const nlohmann::json* value = nullptr;
  if (args.payload.is_object()) {
    const auto it = args.payload.find(key);
    if (it != args.payload.end()) value = &*it;
  }
  if constexpr (Opt::value) {
    if (value == nullptr || value->is_null()) return T{};
    auto converted = args_detail::convert<typename Opt::type>(*value);
    if (!converted) {
      return std::unexpected(invalid_args_text(args.command, key, converted.error()));
    }
    return T{std::move(*converted)};
  } else {
    if (value == nullptr) {
      return std::unexpected(
          invalid_args_text(args.command, key, missing_key_detail(args.command, key)));
    }
    auto converted = args_detail::convert<T>(*value);
    if (!converted) {
      return std::unexpected(invalid_args_text(args.command, key, converted.error()));
    }
    return converted;
  }
}

}  // namespace tovrel::interface::ipc
