/*
 * Tests the parts of upload paging that need no database: parsing the JSON parameters, turning
 * them into a WHERE clause with bound values, and choosing the sentence shown for a stored error.
 * The tests run tables of cases, and parsed parameters go straight into build_where_clause, so a
 * wrong clause may come from either step.
 */
#include "database/repositories/uploads_pagination.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::database::repositories::uploads_pagination {
namespace {

// Renders bound values as one string, with text in quotes and integers bare, so that 12 and '12'
// cannot be mistaken for each other. Other value types appear as "?".
std::string shown(const Params& params) {
  std::vector<std::string> out;
  for (const auto& p : params) {
    const auto& v = p.storage();
    if (const auto* s = std::get_if<std::string>(&v)) {
      out.push_back("'" + *s + "'");
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out.push_back(std::to_string(*i));
    } else {
      out.push_back("?");
    }
  }
  return fmt::format("{}", fmt::join(out, ","));
}

TEST(UploadsWhereClause, FromParamsJson) {
  struct Case {
    std::string json;
    std::string clause;
    std::string params;
  };
  // The status list is split at commas, trimmed and stripped of blank parts; one value gives "=",
  // several give IN. Of the monitoring filters, monitoring_only wins over manual_only, which wins
  // over monitoring_id. The long case shows that conditions follow a fixed order, not that of the
  // JSON keys, and that unknown keys are ignored.
  const Case cases[] = {
      {"{}", "", ""},
      {R"({"page":2,"per_page":10,"order_by":"x","order_dir":"ASC"})", "", ""},
      {R"({"status":" failed , ,cancelled "})", "WHERE u.status IN (?,?)", "'failed','cancelled'"},
      {R"({"status":","})", "", ""},
      {R"({"status":"done"})", "WHERE u.status = ?", "'done'"},
      {R"({"target_id":""})", "WHERE u.target_id = ?", "''"},
      {R"({"monitoring_only":true,"manual_only":true,"monitoring_id":3})",
       "WHERE u.monitoring_id IS NOT NULL", ""},
      {R"({"manual_only":true,"monitoring_id":3})", "WHERE u.monitoring_id IS NULL", ""},
      {R"({"monitoring_only":false,"monitoring_id":12})", "WHERE u.monitoring_id = ?", "12"},
      {R"({"monitoring_id":null})", "", ""},
      {R"({"search":""})", "WHERE f.file_name LIKE ?", "'%%'"},
      {R"({"date_from":"2025-05-10","date_to":"2025-05-10"})",
       "WHERE datetime(u.created_at) >= datetime(?) AND "
       "datetime(u.created_at) <= datetime(?, '+1 day', '-1 second')",
       "'2025-05-10','2025-05-10'"},
      {R"({"date_to":"2025-05-11 02:59:59"})", "WHERE datetime(u.created_at) <= datetime(?)",
       "'2025-05-11 02:59:59'"},
      {R"({"media_type":"video","max_size":9,"min_size":-1,"search":"a_b","target_id":"t",)"
       R"("status":"failed","manual_only":true,"date_from":"x","ignored":[1]})",
       "WHERE u.status = ? AND u.target_id = ? AND u.monitoring_id IS NULL AND f.file_name LIKE ? "
       "AND datetime(u.created_at) >= datetime(?) AND f.file_size >= ? AND f.file_size <= ? AND "
       "f.media_type = ?",
       "'failed','t','%a_b%','x',-1,9,'video'"},
  };
  for (const auto& c : cases) {
    auto params = UploadsQueryParams::parse(c.json);
    ASSERT_TRUE(params.has_value()) << c.json << ": " << params.error();
    const WhereClause clause = build_where_clause(*params);
    EXPECT_EQ(clause.text, c.clause) << c.json;
    // Values are bound by position, so their order has to follow the question marks in the clause;
    // checking the text alone would miss a swap.
    EXPECT_EQ(shown(clause.params), c.params) << c.json;
  }
  // The manual form, which no JSON value selects, gives the condition of manual_only.
  UploadsQueryParams manual;
  manual.monitoring_id = MonitoringIdFilter::manual();
  EXPECT_EQ(build_where_clause(manual).text, "WHERE u.monitoring_id IS NULL");
}

TEST(UploadsWhereClause, RefusedParams) {
  const std::string untagged = "data did not match any variant of untagged enum MonitoringIdFilter";
  struct Case {
    std::string json;
    std::string error_part;
  };
  // Wrong types are refused, not converted: "12", 1.0 and true are no monitoring id.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. A repeated key is an
  // error, although an unknown one is not.
  const Case cases[] = {
      {R"({"page":-1})", "`page`"},
      {R"({"per_page":1.5})", "`per_page`"},
      {R"({"monitoring_id":"12"})", untagged},
      {R"({"monitoring_id":1.0})", untagged},
      {R"({"monitoring_id":true})", untagged},
      {R"({"monitoring_id":9223372036854775808})", untagged},
      {R"({"max_size":9223372036854775808})", "`max_size`"},
      {R"({"manual_only":1})", "`manual_only`"},
      {R"({"status":"a","status":"b"})", "duplicate field `status`"},
      {R"({"status":"a"} x)", ""},
      {R"([])", "UploadsQueryParams"},
  };
  for (const auto& c : cases) {
    auto params = UploadsQueryParams::parse(c.json);
    ASSERT_FALSE(params.has_value()) << c.json;
    // Looks for a fragment, usually the field name, so the rest of the parser's wording may
    // change.
    EXPECT_NE(params.error().find(c.error_part), std::string::npos) << params.error();
  }
}

TEST(UploadErrorTexts, ByCategory) {
  struct Case {
    std::string error;
    std::string message;
  };
  // Known file and access errors map to fixed sentences, while connection errors and unknown texts
  // come back unchanged. For an HTTP refusal with a JSON body the message inside it is used; the
  // S3 error carries XML and is shown whole.
  const Case cases[] = {
      {"Operation not permitted (os error 1)",
       "O macOS bloqueou o acesso do Tovrel a este arquivo. Reautorize a pasta monitorada e tente "
       "novamente."},
      {"Permission denied (os error 13)",
       "Permissão de leitura negada para este arquivo. Revise as permissões do arquivo ou "
       "selecione a pasta novamente."},
      {"No such file or directory (os error 2)",
       "Arquivo local não encontrado. Ele pode ter sido movido ou removido antes do upload."},
      {"TargetNotFound",
       "Álbum ou evento não encontrado na Tovrel. Sincronize os destinos e tente novamente."},
      {"AccessDenied",
       "Sua inscrição neste álbum não está confirmada. Verifique no painel e libere o acesso antes "
       "de monitorar."},
      {"connection error: Connection refused", "connection error: Connection refused"},
      {"something odd", "something odd"},
      // A refusal of the service: its own sentence, not the request line before it.
      {"HTTP 400 Bad Request | target_id=5102 folder_id=Some(1014) request_id=None "
       "url=http://svc/api/up/salvar-foto | {\"success\":false,\"message\":\"Arquivo recusado\"}",
       "Arquivo recusado"},
      {"Erro S3: HTTP 403 Forbidden | key=a.jpg | <Error><Code>SlowDown</Code></Error>",
       "Erro S3: HTTP 403 Forbidden | key=a.jpg | <Error><Code>SlowDown</Code></Error>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_user_message(c.error), c.message) << c.error;
}

}  // namespace
}  // namespace tovrel::database::repositories::uploads_pagination
