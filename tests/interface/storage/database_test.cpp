// The answers of the database commands for each way their queued work can end, with the
// bootstrap and the reset replaced.
#include "interface/storage/database.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/log_capture.hpp"

namespace tovrel::interface::storage {
namespace {

using Answer = std::expected<std::string, std::string>;

TEST(DatabaseCommands, InitAnswersWhatItsBootstrapEndedWith) {
  struct Case {
    const char* name;
    DatabaseGate::BootstrapFn bootstrap;
    Answer expected;
  };
  // Covers the three ways a bootstrap can end: a path, an error of its own, and an exception. The
  // error passes through untouched, while the exception's what() gets a prefix and becomes an
  // error answer instead of leaving the job.
  const Case cases[] = {
      {"path", [](auto&, auto&, auto&) -> Answer { return "/data/users/u1/tovrel.db"; },
       "/data/users/u1/tovrel.db"},
      {"error text unchanged",
       [](auto&, auto&, auto&) -> Answer {
         return std::unexpected(
             "Falha ao inicializar banco novo após reset. Erro original: a. "
             "Erro após reset: b");
       },
       std::unexpected(
           "Falha ao inicializar banco novo após reset. Erro original: a. Erro após reset: b")},
      {"throw", [](auto&, auto&, auto&) -> Answer { throw std::runtime_error("disco sumiu"); },
       std::unexpected("Erro ao executar inicialização: disco sumiu")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate for each case, so no job or open user of the case before can influence the
    // answer.
    DatabaseGate gate({c.bootstrap, nullptr, nullptr, nullptr});
    EXPECT_EQ(init_user_database(gate, "u1", std::nullopt, std::nullopt), c.expected);
  }
}

TEST(DatabaseCommands, TheBootstrapGetsNameAndEmailOrTheirAbsence) {
  // Declared before the gate, whose step writes to it by reference, so it outlives the gate. It is
  // read only after the command has answered, when the step has already run.
  std::string seen;
  DatabaseGate gate({[&](const std::string& id, const std::optional<std::string>& name,
                         const std::optional<std::string>& email) -> Answer {
                       seen = id + "/" + name.value_or("-") + "/" + email.value_or("-");
                       return "p";
                     },
                     nullptr, nullptr, nullptr});
  ASSERT_TRUE(init_user_database(gate, "u1", std::nullopt, std::nullopt));
  EXPECT_EQ(seen, "u1/-/-");
  ASSERT_TRUE(init_user_database(gate, "u2", std::string("Ana"), std::string("a@b.c")));
  EXPECT_EQ(seen, "u2/Ana/a@b.c");
}

TEST(DatabaseCommands, AFailedResetIsLoggedAndAnsweredWithItsDisplayText) {
  test::LogCapture logs;
  DatabaseGate gate(
      {nullptr,
       [](const std::string&) -> std::expected<void, database::DatabaseManagementError> {
         // The Kind supplies the leading "Erro ao fechar pool de conexões: " and this text follows
         // it, which together make the answer expected below.
         return std::unexpected(
             database::DatabaseManagementError{database::DatabaseManagementError::Kind::PoolClose,
                                               "banco ainda em uso, arquivos mantidos: x"});
       },
       nullptr, nullptr});
  EXPECT_EQ(reset_database_command(gate, "u1"),
            Answer(std::unexpected(
                "Erro ao fechar pool de conexões: banco ainda em uso, arquivos mantidos: x")));
  // The start is logged with the user's id before the outcome is known, so it appears for a reset
  // that fails too.
  const auto started = logs->matching("Iniciando reset do banco de dados");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(telemetry::value_text(started[0].find("user_id")->value), "u1");
  // The failure must appear once, at error level and under the command's own target, besides being
  // returned to the caller.
  const auto failed = logs->matching("[Interface] - erro ao resetar banco");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, telemetry::Level::Error);
  EXPECT_EQ(failed[0].target, "app::interface::storage::database");
}

}  // namespace
}  // namespace tovrel::interface::storage
