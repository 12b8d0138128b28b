#pragma once
// The one error type with which commands answer the interface: a kind plus its message,
// written as text for logs and as a one-member object for the IPC reply.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tovrel::shared {

class AppError {
 public:
  // Declaration order is part of the contract.
  enum class Kind {
    Database,
    Io,
    Serialization,
    Validation,
    NotFound,
    Lock,
    Initialization,
    Network,
    Permission,
    Internal,
  };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static AppError database(std::string msg) { return {Kind::Database, std::move(msg)}; }
  static AppError io(std::string msg) { return {Kind::Io, std::move(msg)}; }
  static AppError serialization(std::string msg) { return {Kind::Serialization, std::move(msg)}; }
  static AppError validation(std::string msg) { return {Kind::Validation, std::move(msg)}; }
  static AppError not_found(std::string msg) { return {Kind::NotFound, std::move(msg)}; }
  static AppError lock(std::string msg) { return {Kind::Lock, std::move(msg)}; }
  static AppError initialization(std::string msg) { return {Kind::Initialization, std::move(msg)}; }
  static AppError network(std::string msg) { return {Kind::Network, std::move(msg)}; }
  static AppError permission(std::string msg) { return {Kind::Permission, std::move(msg)}; }
  static AppError internal(std::string msg) { return {Kind::Internal, std::move(msg)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Database", "Io", ... "Internal".
  std::string_view variant_name() const;
  // The prefix of the text form, e.g. "Erro de banco: ".
  std::string_view prefix() const;
  // Prefix followed by the message, nothing added.
  std::string to_string() const;
  // {"<variant name>": "<message>"}; bytes that are not UTF-8 become U+FFFD so that
  // writing the reply never fails.
  nlohmann::json to_ipc() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

// A text failure as an AppError of the given kind; a value passes unchanged.
template <class T>
std::expected<T, AppError> as_app_error(AppError::Kind kind,
                                        std::expected<T, std::string>&& result) {
  if (!result) return std::unexpected(AppError(kind, std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

template <class T>
std::expected<T, AppError> as_database_error(std::expected<T, std::string>&& result) {
  return as_app_error(AppError::Kind::Database, std::move(result));
}

}  // namespace tovrel::shared
