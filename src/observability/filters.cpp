/*
 * Decides whether an error text is expected noise by searching its lower-cased form for fixed
 * phrases. An empty text is not noise.
 */
#include "observability/filters.hpp"

#include <array>
#include <string>

#include "shared/text.hpp"

namespace tovrel::observability {

namespace {

// The needles are compared with lower-cased text, so each must be written in lower case or it can
// never match. Spaces are part of a needle: " 404 " matches "got 404 from" but not "id 14042".
constexpr std::array<std::string_view, 32> kNoise{
    "banco não inicializado",
    "database não inicializado",
    "faça login primeiro",
    "not initialized",
    "timed out waiting for connection",
    "timeout waiting for connection",
    "pool timed out",
    "connection pool exhausted",
    "ao obter conexão",
    "ao pegar conexão",
    "conexão indisponível temporariamente",
    "máximo de tentativas de conexão ao banco",
    "nenhuma linha atualizada",
    "race condition esperada",
    "já está sendo processado",
    "aviso local, rede ou ausência de recurso",
    "upload falhou (aviso",
    "arquivo não encontrado",
    "foi deletado durante processamento",
    "path não existe",
    "foi deletado",
    "cancelado pelo usuário",
    "cancelled by user",
    "operation cancelled",
    "targetnotfound",
    "http 404",
    " 404 ",
    "status 404",
    "upload error notification",
    "error notification",
    "demorou mais de",
    "single_instance failed to listen",
};

}  // namespace

bool is_drop_noise(std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = shared::to_lower_unicode(text);
  for (const auto needle : kNoise) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  // Covers a text that stops right after the number: "got 404" has no trailing space, so the
  // needle " 404 " misses it.
  return lower.ends_with(" 404");
}

}  // namespace tovrel::observability
