#pragma once
// Strict reading of JSON records (repeated keys refused, integers range-checked, no numeric
// strings) and writing that never throws on text that is not UTF-8.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::shared {

// Parses one JSON value (white space around it allowed, nothing else). A key given twice in
// any object fails with "duplicate field `key`"; syntax errors name the line and column.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// True when arrays and objects open more than `limit` levels inside each other. A lexical scan
// (strings skipped), so it also guards the readers that build a document of any depth.
bool nesting_exceeds(std::string_view text, std::size_t limit);

// Compact JSON; bytes that are not UTF-8 are written as U+FFFD instead of throwing.
std::string dump_json(const nlohmann::ordered_json& value);
std::string dump_json(const nlohmann::json& value);

// A JSON null for an absent value, else the value.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

namespace json_detail {

// How a value that did not fit is described in errors: "string \"10\"", "floating point `1.5`".
std::string describe(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::json& value, std::string_view expected);

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

}  // namespace json_detail

// Converts one JSON value into T: std::string, bool, any integer type (integral JSON numbers
// only, within T's range), float/double (any number), std::vector<U>, or nlohmann::json as is.
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view name = integer_name<T>();
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(value, name));
      }
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
          return std::unexpected(invalid_value(value, name));
        }
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(invalid_value(value, name));
        }
      }
      return static_cast<T>(v);
    }
    return std::unexpected(invalid_type(value, name));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) {
      return std::unexpected(invalid_type(value, sizeof(T) == 4 ? "f32" : "f64"));
    }
    return value.get<T>();
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    T out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto converted = read_value<typename T::value_type>(item);
      if (!converted) return std::unexpected(std::move(converted.error()));
      out.push_back(std::move(*converted));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "read_value: unsupported type");
  }
}

// Reads the fields of one JSON object. Keys that name no field are simply never asked for.
// The reader refers to the object it was made from, which must outlive it.
class ObjectReader {
 public:
  // `expected` names the record in the type error for a non-object, e.g. "struct Log".
  static std::expected<ObjectReader, std::string> from(const nlohmann::json& value,
                                                       std::string_view expected = "a map");

  // Absent: "missing field `key`". Null counts as present (and fails unless T is json).
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return std::unexpected(missing(key));
    return with_field(read_value<T>(*value), key);
  }

  // Absent or null gives no value.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    auto converted = with_field(read_value<T>(*value), key);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return std::optional<T>{std::move(*converted)};
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const nlohmann::json& object() const { return *object_; }

  static std::string missing(std::string_view key);

 private:
  explicit ObjectReader(const nlohmann::json* object) : object_(object) {}
  const nlohmann::json* find(std::string_view key) const;

  template <class T>
  static std::expected<T, std::string> with_field(std::expected<T, std::string> result,
                                                  std::string_view key) {
    if (!result) result.error() += " for field `" + std::string(key) + "`";
    return result;
  }

  const nlohmann::json* object_;
};

// The key of a record field, optionally with a second name it may be given under instead.
struct Aliased {
  Aliased(const char* k) : key(k) {}       // NOLINT: a plain key converts
  Aliased(std::string_view k) : key(k) {}  // NOLINT
  Aliased(std::string_view k, std::string_view a) : key(k), alias(a) {}
  std::string_view key;
  std::string_view alias;
};

template <class T>
struct ValueReader {
  std::expected<T, std::string> operator()(const nlohmann::json& value) const {
    return read_value<T>(value);
  }
};

// Reads the fields of one record in field order. The record is an object, or (through `from`)
// an array of its values in field order, unreadable when it has more values than fields read.
// A field given under both its names is a "duplicate field". A wrong value in any present field
// is reported before an absent required field, and of several absent fields the first in field
// order. A nested record is read by passing its reader as `read`.
class RecordFields {
 public:
  explicit RecordFields(const ObjectReader& reader) : value_(&reader.object()) {}
  // An object or an array; `expected` names the record in the type error of anything else.
  static std::expected<RecordFields, std::string> from(const nlohmann::json& value,
                                                       std::string_view expected);

  // Absent: "missing field `key`". Null is read like any value.
  template <class T, class Read = ValueReader<T>>
  RecordFields& required(Aliased keys, T& out, Read read = {}) {
    const nlohmann::json* value = next(keys);
    if (value == nullptr) {
      if (!missing_ && !wrong_) missing_ = ObjectReader::missing(keys.key);
      return *this;
    }
    if (!wrong_) keep(read(*value), keys.key, out);
    return *this;
  }

  // Absent or null gives no value.
  template <class T, class Read = ValueReader<T>>
  RecordFields& optional(Aliased keys, std::optional<T>& out, Read read = {}) {
    const nlohmann::json* value = next(keys);
    if (value == nullptr || value->is_null() || wrong_) return *this;
    auto converted = read(*value);
    if (converted) {
      out = std::move(*converted);
    } else {
      fail(std::move(converted.error()), keys.key);
    }
    return *this;
  }

  // Absent keeps `out` as it is (its default); null is read like any value.
  template <class T, class Read = ValueReader<T>>
  RecordFields& defaulted(Aliased keys, T& out, Read read = {}) {
    const nlohmann::json* value = next(keys);
    if (value != nullptr && !wrong_) keep(read(*value), keys.key, out);
    return *this;
  }

  template <class R>
  std::expected<R, std::string> finish(R record) {
    check_length();
    if (wrong_) return std::unexpected(std::move(*wrong_));
    if (missing_) return std::unexpected(std::move(*missing_));
    return record;
  }

 private:
  RecordFields(const nlohmann::json* value, bool array) : value_(value), array_(array) {}
  // The value of the next field, none when absent; a duplicate is recorded as wrong.
  const nlohmann::json* next(const Aliased& keys);
  void check_length();
  void fail(std::string error, std::string_view key);

  template <class V, class T>
  void keep(std::expected<V, std::string> value, std::string_view key, T& out) {
    if (value) {
      out = std::move(*value);
    } else {
      fail(std::move(value.error()), key);
    }
  }

  const nlohmann::json* value_;
  bool array_ = false;
  std::size_t index_ = 0;
  std::optional<std::string> wrong_;
  std::optional<std::string> missing_;
};

// Strict parse of one JSON text (see parse_strict), then T::from_json.
template <class T>
std::expected<T, std::string> parse_record(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return T::from_json(*doc);
}

}  // namespace tovrel::shared
