/*
 * Checks the two outward forms of an AppError: a Portuguese text made of a prefix per kind and the
 * message, and a JSON object whose single key is the kind's name and whose value is the bare
 * message. The JSON is compared after dump_json, so its handling of invalid UTF-8 is part of the
 * result.
 */
#include "shared/errors.hpp"

#include <gtest/gtest.h>

#include "shared/json.hpp"

namespace tovrel::shared {
namespace {

TEST(AppErrorTest, TextAndIpcFormsOfEveryVariant) {
  struct Case {
    AppError error;
    AppError::Kind kind;
    std::string text;
    std::string ipc;
  };
  const std::vector<Case> cases = {
      {AppError::database("x"), AppError::Kind::Database, "Erro de banco: x",
       R"({"Database":"x"})"},
      {AppError::io("x"), AppError::Kind::Io, "Erro de I/O: x", R"({"Io":"x"})"},
      {AppError::serialization("x"), AppError::Kind::Serialization, "Erro de serialização: x",
       R"({"Serialization":"x"})"},
      {AppError::validation("x"), AppError::Kind::Validation, "Erro de validação: x",
       R"({"Validation":"x"})"},
      {AppError::not_found("x"), AppError::Kind::NotFound, "Não encontrado: x",
       R"({"NotFound":"x"})"},
      {AppError::lock("x"), AppError::Kind::Lock, "Erro de lock: x", R"({"Lock":"x"})"},
      {AppError::initialization("x"), AppError::Kind::Initialization, "Erro de inicialização: x",
       R"({"Initialization":"x"})"},
      {AppError::network("x"), AppError::Kind::Network, "Erro de rede: x", R"({"Network":"x"})"},
      {AppError::permission("x"), AppError::Kind::Permission, "Permissão negada: x",
       R"({"Permission":"x"})"},
      {AppError::internal("x"), AppError::Kind::Internal, "Erro interno: x", R"({"Internal":"x"})"},
  };
  // A lost row would shift the indexes compared below, so the test stops here at once.
  ASSERT_EQ(cases.size(), 10u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    // The row number must equal the kind's numeric value: Lock is row 5. Reordering the kinds or
    // inserting one between them fails here.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);  // declaration order
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(dump_json(c.error.to_ipc()), c.ipc);
    EXPECT_EQ(c.error.message(), "x");
  }
}

// The prefix is added without looking at the message, so one that already begins with "Erro de
// rede: " shows it twice and an empty one leaves the prefix alone. to_string passes the byte FF
// through; only the written JSON replaces it.
TEST(AppErrorTest, MessagesAreKeptVerbatim) {
  struct Case {
    AppError error;
    std::string text;
    std::string ipc;
  };
  const std::vector<Case> cases = {
      {AppError::database(""), "Erro de banco: ", R"({"Database":""})"},
      {AppError::network("Erro de rede: timeout"), "Erro de rede: Erro de rede: timeout",
       R"({"Network":"Erro de rede: timeout"})"},
      {AppError::validation("a \"b\"\nc\\d"), "Erro de validação: a \"b\"\nc\\d",
       R"({"Validation":"a \"b\"\nc\\d"})"},
      {AppError::io("ação"), "Erro de I/O: ação", R"({"Io":"ação"})"},
      // Bytes that are not UTF-8 (e.g. from a file name) still give a writable reply.
      {AppError::io("a\xFF"), "Erro de I/O: a\xFF", "{\"Io\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipc);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(dump_json(c.error.to_ipc()), c.ipc);
    EXPECT_EQ(c.error.to_ipc().size(), 1u);
  }
}

}  // namespace
}  // namespace tovrel::shared
