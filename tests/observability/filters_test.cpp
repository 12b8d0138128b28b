#include "observability/filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::observability {
namespace {

TEST(IsDropNoise, Table) {
  struct Case {
    std::string text;
    bool noise;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"Erro qualquer ao gravar", false},
      {"Erro HTTP 404 ao listar", true},
      {"erro Http 404", true},
      {"falhou com 404", true},
      {"falhou com 4045", false},
      {"código 404x devolvido", false},
      {"resposta 404 do servidor", true},
      {"status 404", true},
      {"Database não inicializado. Faça login primeiro.", true},
      {"BANCO NÃO INICIALIZADO", true},
      {"OPERATION CANCELLED pelo cliente", true},
      {"Timeout waiting for connection", true},
      {"O upload demorou mais de 5 min", true},
      {"[Worker] - Upload falhou (aviso local)", true},
      {"TargetNotFound: alvo 7", true},
      {"single_instance failed to listen on socket", true},
      {"Conexão indisponível temporariamente", true},
      {"MÁXIMO DE TENTATIVAS DE CONEXÃO AO BANCO", true},
      {"Upload error notification sent", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_drop_noise(c.text), c.noise) << c.text;
  }
}

}  // namespace
}  // namespace tovrel::observability
