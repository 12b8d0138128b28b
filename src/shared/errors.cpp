/*
 * Both the text form and the IPC form of an error take their fixed words from one table, indexed
 * by the error's kind.
 */
#include "shared/errors.hpp"

#include "shared/text.hpp"

namespace tovrel::shared {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
};

// Rows follow the declaration order of AppError::Kind, because info() uses the enumerator's number
// as the index. A kind added to the enum needs its row at the same position.
constexpr KindInfo kKinds[] = {
    {"Database", "Erro de banco: "},
    {"Io", "Erro de I/O: "},
    {"Serialization", "Erro de serialização: "},
    {"Validation", "Erro de validação: "},
    {"NotFound", "Não encontrado: "},
    {"Lock", "Erro de lock: "},
    {"Initialization", "Erro de inicialização: "},
    {"Network", "Erro de rede: "},
    {"Permission", "Permissão negada: "},
    {"Internal", "Erro interno: "},
};

const KindInfo& info(AppError::Kind kind) {
  auto index = static_cast<std::size_t>(kind);
  // A kind beyond the table falls back to the last row, so Internal has to stay last.
  if (index >= std::size(kKinds)) index = std::size(kKinds) - 1;
  return kKinds[index];
}

}  // namespace

std::string_view AppError::variant_name() const { return info(kind_).name; }

std::string_view AppError::prefix() const { return info(kind_).prefix; }

std::string AppError::to_string() const {
  std::string out(prefix());
  out += message_;
  return out;
}

nlohmann::json AppError::to_ipc() const {
  nlohmann::json out = nlohmann::json::object();
  out[std::string(variant_name())] = lossy_utf8(message_);
  return out;
}

}  // namespace tovrel::shared
