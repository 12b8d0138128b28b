#pragma once
// The text error of a queue operation answered as the command's Database error.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "shared/errors.hpp"

namespace tovrel::interface::upload {

template <class T>
std::expected<T, shared::AppError> as_database(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(shared::AppError::database(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace tovrel::interface::upload
