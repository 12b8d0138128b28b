#pragma once
// Field reading of the strict records (activity log, remote media, target statistics): a wrong
// value in any present field is reported before an absent required field, and of several absent
// fields the first in field order.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shared/json.hpp"

namespace tovrel::database::repositories {

class LogFields {
 public:
  explicit LogFields(const shared::ObjectReader& reader) : reader_(reader) {}

  template <class T>
  LogFields& required(std::string_view key, T& out) {
    if (!reader_.contains(key)) {
      if (!missing_) missing_ = shared::ObjectReader::missing(key);
      return *this;
    }
    if (!wrong_) keep(reader_.required<T>(key), out);
    return *this;
  }

  template <class T>
  LogFields& optional(std::string_view key, std::optional<T>& out) {
    if (!wrong_) keep(reader_.optional<T>(key), out);
    return *this;
  }

  template <class R>
  std::expected<R, std::string> finish(R record) {
    if (wrong_) return std::unexpected(std::move(*wrong_));
    if (missing_) return std::unexpected(std::move(*missing_));
    return record;
  }

 private:
  template <class V, class T>
  void keep(std::expected<V, std::string> value, T& out) {
    if (value) {
      out = std::move(*value);
    } else {
      wrong_ = std::move(value.error());
    }
  }

  const shared::ObjectReader& reader_;
  std::optional<std::string> wrong_;
  std::optional<std::string> missing_;
};

using RecordFields = LogFields;

}  // namespace tovrel::database::repositories
