#include "database/bootstrap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::database {
namespace {

TEST(ParseSemverCore, AcceptsOneToThreeNumericParts) {
  struct Case {
    std::string text;
    std::optional<SemverCore> expected;
  };
  const std::vector<Case> cases = {
      {"2.6.2", SemverCore{2, 6, 2}},
      {"2.5", SemverCore{2, 5, 0}},
      {"3", SemverCore{3, 0, 0}},
      {"2.6.2-beta.1", SemverCore{2, 6, 2}},
      {"2.6.2+build.7", SemverCore{2, 6, 2}},
      {"18446744073709551615.0.1", SemverCore{18446744073709551615ull, 0, 1}},
      {"v2.6.2", std::nullopt},
      {"2..9", std::nullopt},
      {"2.6.2.1", std::nullopt},
      {"2.6.2.", std::nullopt},
      {"2.6.", std::nullopt},
      {"", std::nullopt},
      {"-beta", std::nullopt},
      {"2.x.1", std::nullopt},
      {"2.+6", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_semver_core(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(KeepsDatabaseAfterFailure, OnlyPassingFailuresAndUnmadeTestsKeepTheFile) {
  struct Case {
    std::string error;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"Erro ao criar tabelas: Erro ao obter conexão: timed out waiting for connection", true},
      {"Erro ao criar tabelas: Erro ao criar logs: database is locked", true},
      {"Erro ao registrar versão do banco: database or disk is full", true},
      {"Erro ao criar tabelas: Erro ao criar uploads: disk I/O error", true},
      {"Erro ao abrir banco: unable to open database file", true},
      {"Erro ao criar tabelas: Erro na migration: Erro ao buscar definição da tabela: database is busy", true},
      {"Erro ao criar tabelas: Erro na migration: Erro ao buscar definição da tabela: no such column: sql", true},
      {"Erro ao executar quick_check: file is not a database", false},
      {"database disk image is malformed (quick_check): *** in database main ***", false},
      {"Erro ao criar tabelas: Erro na migration: Erro ao buscar definição da tabela: database disk image is "
       "malformed",
       false},
      {"Erro ao abrir banco: out of memory", true},
      {"Erro ao criar tabelas: Erro ao criar logs: database table is locked", true},
      // Lasting: an old table the migrations cannot bring up to date.
      {"Erro ao criar tabelas: Erro ao criar logs: no such column: level", false},
      {"Erro ao criar tabelas: Erro ao adicionar coluna deleted_at: duplicate column name: x", false},
      {"Erro ao registrar versão do banco: no such table: schema_migrations", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keeps_database_after_failure(c.error), c.keep) << c.error;
  }
}

}  // namespace
}  // namespace tovrel::database
