/*
 * Pins down two decisions made while the database starts up: how a version text becomes three
 * numbers, and whether a failed start keeps the database file or lets it be wiped. Both tests are
 * tables of rows run through one function, with the row's text printed on a mismatch. The first
 * feeds parse_semver_core; the second passes keeps_database_after_failure an error text together
 * with the SQLite failures recorded on the way to it. Those failures are built by a small helper,
 * so that primary and extended result codes agree in each row.
 */
#include "database/bootstrap.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace tovrel::database {
namespace {

TEST(ParseSemverCore, AcceptsOneToThreeNumericParts) {
  struct Case {
    // Printed in quotes when a row fails, so that the empty text still shows up in the output.
    std::string text;
    // Holds nullopt where the text must be refused as a whole; a partly readable text such as
    // "2.x.1" does not yield its leading numbers.
    std::optional<SemverCore> expected;
  };
  // Missing parts become zero, so "2.5" gives 2, 5, 0, and a "-" or "+" suffix is dropped. A part
  // that is present but empty is refused: "2.6" would pass, "2.6." does not. The largest 64-bit
  // value, 18446744073709551615, is accepted, and one more is refused rather than wrapping to 0.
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

// Takes just the extended code and derives the primary one from its low byte. SQLITE_BUSY_SNAPSHOT
// is 517, and 517 & 0xff is 5, SQLITE_BUSY; a plain code such as SQLITE_FULL comes out unchanged
// in both fields.
SqlError sqlite(int extended_code, std::string message) {
  return SqlError{extended_code & 0xff, extended_code, std::move(message)};
}

// One row per result code the bootstrap meets: only damage and a lasting schema failure wipe.
TEST(KeepsDatabaseAfterFailure, OnlyDamageAndLastingSchemaFailuresWipe) {
  struct Case {
    std::string error;
    // Oldest first; the last entry is what ended the attempt. The order matters: corruption
    // followed by a lock keeps the file, while a lock followed by a missing table wipes it. The
    // list is empty when no SQLite call failed, as with a pool time-out.
    std::vector<SqlError> failures;
    // True when the file must survive the failure, false when it may be wiped and made again.
    bool keep;
  };
  // SQLITE_ERROR appears on both sides, so the code alone cannot decide: the message does. A
  // missing "level" column wipes, a duplicate column keeps, and a missing "sql" column keeps
  // because it arose while looking up a table's definition.
  const std::vector<Case> cases = {
      {"Erro ao criar tabelas: Erro ao criar logs: database is locked",
       {sqlite(SQLITE_BUSY, "database is locked")},
       true},
      {"Erro ao criar tabelas: Erro na migration: database is locked",
       {sqlite(SQLITE_BUSY_SNAPSHOT, "database is locked")},
       true},
      {"Erro ao criar tabelas: Erro ao criar logs: database table is locked",
       {sqlite(SQLITE_LOCKED, "database table is locked")},
       true},
      {"Erro ao registrar versão do banco: attempt to write a readonly database",
       {sqlite(SQLITE_READONLY, "attempt to write a readonly database")},
       true},
      {"Erro ao registrar versão do banco: attempt to write a readonly database",
       {sqlite(SQLITE_READONLY_DBMOVED, "attempt to write a readonly database")},
       true},
      {"Erro ao criar pool: access permission denied",
       {sqlite(SQLITE_PERM, "access permission denied")},
       true},
      {"Erro ao criar tabelas: Erro ao criar logs: locking protocol",
       {sqlite(SQLITE_PROTOCOL, "locking protocol")},
       true},
      {"Erro ao verificar schema_migrations: authorization denied",
       {sqlite(SQLITE_AUTH, "authorization denied")},
       true},
      {"Erro ao abrir banco: unable to open database file",
       {sqlite(SQLITE_CANTOPEN, "unable to open database file")},
       true},
      {"Erro ao registrar versão do banco: database or disk is full",
       {sqlite(SQLITE_FULL, "database or disk is full")},
       true},
      {"Erro ao criar tabelas: Erro ao criar uploads: disk I/O error",
       {sqlite(SQLITE_IOERR_SHORT_READ, "disk I/O error")},
       true},
      {"Erro ao abrir banco: out of memory", {sqlite(SQLITE_NOMEM, "out of memory")}, true},
      {"Erro ao criar tabelas: Erro ao obter conexão: timed out waiting for connection", {}, true},
      // Unknown texts keep the file, even when they say "malformed".
      {"Erro ao criar tabelas: Erro ao criar logs: malformed JSON",
       {sqlite(SQLITE_ERROR, "malformed JSON")},
       true},
      {"Erro ao criar tabelas: Erro ao adicionar coluna deleted_at: duplicate column name: x",
       {sqlite(SQLITE_ERROR, "duplicate column name: x")},
       true},
      // Damage found earlier but not what failed the attempt.
      {"Erro ao criar tabelas: Erro ao criar logs: database is locked",
       {sqlite(SQLITE_CORRUPT, "database disk image is malformed"),
        sqlite(SQLITE_BUSY, "database is locked")},
       true},
      // A constraint test that could not be made.
      {"Erro ao criar tabelas: Erro na migration: Erro ao buscar definição da tabela: no such column: sql",
       {sqlite(SQLITE_ERROR, "no such column: sql")},
       true},
      // Wiped.
      {"Erro ao executar quick_check: file is not a database",
       {sqlite(SQLITE_NOTADB, "file is not a database")},
       false},
      {"database disk image is malformed (quick_check): *** in database main ***",
       {sqlite(SQLITE_CORRUPT,
               "database disk image is malformed (quick_check): *** in database main ***")},
       false},
      {"Erro ao criar tabelas: Erro ao criar logs: database disk image is malformed",
       {sqlite(SQLITE_CORRUPT_INDEX, "database disk image is malformed")},
       false},
      {"Erro ao criar tabelas: Erro ao criar notifications_fts: database disk image is malformed",
       {sqlite(SQLITE_CORRUPT_VTAB, "database disk image is malformed")},
       false},
      {"Erro ao criar tabelas: Erro ao criar logs: no such column: level",
       {sqlite(SQLITE_ERROR, "no such column: level")},
       false},
      {"Erro ao registrar versão do banco: no such table: schema_migrations",
       {sqlite(SQLITE_BUSY, "database is locked"),
        sqlite(SQLITE_ERROR, "no such table: schema_migrations")},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keeps_database_after_failure(c.error, c.failures), c.keep) << c.error;
  }
}

}  // namespace
}  // namespace tovrel::database
