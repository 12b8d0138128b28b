#pragma once
// Reads a record's fields in declaration order from a strict JSON object; the first failure
// (missing key, wrong type, out of range) is kept and nothing more is read.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shared/json.hpp"

namespace tovrel::database::repositories {

class RecordFields {
 public:
  explicit RecordFields(const shared::ObjectReader& reader) : reader_(reader) {}

  template <class T>
  RecordFields& required(std::string_view key, T& out) {
    if (!error_) keep(reader_.required<T>(key), out);
    return *this;
  }

  template <class T>
  RecordFields& optional(std::string_view key, std::optional<T>& out) {
    if (!error_) keep(reader_.optional<T>(key), out);
    return *this;
  }

  // The record, or the first failure.
  template <class R>
  std::expected<R, std::string> finish(R record) {
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  template <class V, class T>
  void keep(std::expected<V, std::string> value, T& out) {
    if (value) {
      out = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
  }

  const shared::ObjectReader& reader_;
  std::optional<std::string> error_;
};

// Parses `text` strictly (a key given twice is refused) and reads it with `from_json`.
template <class R, class FromJson>
std::expected<R, std::string> parse_record(std::string_view text, FromJson&& from_json) {
  auto doc = shared::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_json(*doc);
}

}  // namespace tovrel::database::repositories
