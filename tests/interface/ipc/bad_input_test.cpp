// Bad input, generated from the command table: for every row with a required key, a call
// without it answers the exact missing-key text and a call with a wrongly typed value the
// argument error, and neither reaches the handler. The real table's rows join as they land.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "shared/json.hpp"
#include "support/ipc.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::ipc {
namespace {

using nlohmann::json;

// A value of the wrong JSON type for each kind; none for an argument that takes anything.
std::optional<json> wrong_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return json(12.5);
    case ArgKind::Integer: return json(1.5);
    case ArgKind::Boolean: return json("true");
    case ArgKind::TextList: return json("a,b");
    case ArgKind::Record: return json(7);
    case ArgKind::RecordList: return json::object();
    case ArgKind::Any: return std::nullopt;
  }
  return std::nullopt;
}

// Commands with no argument legitimately run on {} (exit_app would end the run): skipped.
void expect_bad_input_refused(const CommandTable& table) {
  test::IpcHarness ipc(table);
  for (const auto& row : table.commands()) {
    const ArgSpec* first = nullptr;
    for (const auto& arg : row.args) {
      if (arg.required) {
        first = &arg;
        break;
      }
    }
    if (first == nullptr) continue;
    SCOPED_TRACE(row.name);

    const auto missing = ipc.call(row.name, json::object());
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->value, json(invalid_args_text(row.name, first->key,
                                                     missing_key_detail(row.name, first->key))));

    const auto not_object = ipc.call(row.name, json::array({1, 2}));
    ASSERT_TRUE(not_object.has_value());
    EXPECT_EQ(not_object->value, missing->value);

    if (const auto wrong = wrong_value(first->kind)) {
      const auto typed = ipc.call(row.name, json{{first->key, *wrong}});
      ASSERT_TRUE(typed.has_value());
      EXPECT_FALSE(typed->ok);
      ASSERT_TRUE(typed->value.is_string()) << typed->text;
      const std::string prefix =
          "invalid args `" + first->key + "` for command `" + row.name + "`: ";
      EXPECT_EQ(typed->value.get<std::string>().rfind(prefix, 0), 0U) << typed->text;
    }
    EXPECT_EQ(ipc.handler_starts(row.name), 0U);
  }
}

TEST(BadInput, ProgramTableRefusesBadArguments) { expect_bad_input_refused(build_command_table()); }

// The text of an error reply: a plain text, or the message of an {Variant: message} object.
std::string error_text(const test::IpcReply& reply) {
  if (reply.value.is_string()) return reply.value.get<std::string>();
  if (reply.value.is_object() && reply.value.size() == 1 && reply.value.begin()->is_string()) {
    return reply.value.begin()->get<std::string>();
  }
  return reply.text;
}

// Paths from outside: one with a NUL byte names nothing (the system would see only the part
// before it), and a monitoring root must be absolute. Every command that takes a path answers
// its own text; none crashes, none walks or stores the path.
TEST(BadInput, PathCommandsRefuseANulByteAndRelativeRoots) {
  const std::string nul("/usr\0/share", 11);
  const json monitor_start{
      {"targetId", "t"}, {"targetType", "album"}, {"targetName", "T"}, {"includeSubdirs", true}};
  const auto with = [](json args, const char* key, const std::string& path) {
    args[key] = path;
    return args;
  };
  const json stored{{"id", 1},
                    {"target_id", "t"},
                    {"target_name", "T"},
                    {"target_type", "album"},
                    {"include_subdirs", true},
                    {"status", "active"},
                    {"total_files_discovered", 0},
                    {"total_files_uploaded", 0},
                    {"created_at", "2026-01-01 00:00:00"},
                    {"updated_at", "2026-01-01 00:00:00"}};
  struct Case {
    const char* command;
    json args;
    std::string text;  // the error's text
  };
  const std::vector<Case> cases = {
      {"start_monitor", with(monitor_start, "folderPath", nul), "Pasta não existe: " + nul},
      {"start_monitor", with(monitor_start, "folderPath", "fotos"),
       "Caminho da pasta deve ser absoluto: fotos"},
      {"start_monitor", with(monitor_start, "folderPath", ""),
       "Caminho da pasta deve ser absoluto: "},
      {"update_monitoring_config",
       {{"targetId", "t"}, {"watchPath", nul}},
       "Caminho de pasta inválido: contém um caractere nulo"},
      {"update_monitoring_config",
       {{"targetId", "t"}, {"watchPath", "../etc"}},
       "Caminho da pasta deve ser absoluto: ../etc"},
      {"save_monitoring",
       {{"config", with(stored, "folder_path", nul)}},
       "Caminho de pasta inválido: contém um caractere nulo"},
      {"save_monitoring",
       {{"config", with(stored, "folder_path", "etc")}},
       "Caminho da pasta deve ser absoluto: etc"},
      {"discover_subfolders", {{"rootPath", nul}}, "Diretório não existe: " + nul},
      {"read_file_chunk", {{"path", nul}, {"start", 0}, {"length", 16}}, "Arquivo não encontrado"},
      {"list_files_in_folder", {{"path", nul}, {"recursive", true}}, "Diretório não encontrado"},
      {"read_file_metadata", {{"path", nul}}, "Arquivo não encontrado"},
      {"open_file_location", {{"path", nul}}, "Arquivo não encontrado: " + nul},
  };
  // Signed in, so that start_monitor reaches its path checks instead of the missing database.
  auto db = test::UserDb::open("bad_input_paths");
  ASSERT_TRUE(db.has_value()) << db.error();
  test::IpcHarness ipc(build_command_table());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const auto reply = ipc.call(c.command, c.args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(error_text(*reply), c.text) << reply->text;
  }
}

// An echoed value never fills an error with more than about 1 KiB of itself.
TEST(BadInput, HugeValuesAreCutInArgumentErrors) {
  const CommandTable table = build_command_table();
  test::IpcHarness ipc(table);
  for (const auto& row : table.commands()) {
    // The first argument, so that no other one is read (and missed) before it.
    if (row.args.empty()) continue;
    const ArgSpec* typed = &row.args.front();
    if (typed->kind != ArgKind::Integer && typed->kind != ArgKind::Boolean) continue;
    SCOPED_TRACE(row.name);
    const auto reply = ipc.call(row.name, json{{typed->key, std::string(1 << 20, 'x')}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_LT(reply->text.size(), 1400U) << reply->text.substr(0, 200);
    EXPECT_NE(reply->text.find("… (1048578 bytes)"), std::string::npos)
        << reply->text.substr(0, 200);
  }
}

struct Point {
  std::int64_t x = 0;
  static std::expected<Point, std::string> from_json(const json& value) {
    auto reader = shared::ObjectReader::from(value, "struct Point");
    if (!reader) return std::unexpected(reader.error());
    auto x = reader->required<std::int64_t>("x");
    if (!x) return std::unexpected(x.error());
    return Point{*x};
  }
};

// One row per argument kind, with optional keys before the required one.
CommandTable every_kind_table() {
  CommandTable t;
  t.add("takes_text", RunMode::Sync, {"note", "path"},
        [](std::optional<std::string>, std::string) {});
  t.add("takes_integer", RunMode::Async, {"limit", "start"},
        [](std::optional<std::uint32_t>, std::uint64_t) {});
  t.add("takes_boolean", RunMode::Async, {"flag"}, [](bool) {});
  t.add("takes_text_list", RunMode::Async, {"uploadIds"}, [](std::vector<std::string>) {});
  t.add("takes_record", RunMode::Async, {"params"}, [](Point) {});
  t.add("takes_record_list", RunMode::Async, {"items"}, [](std::vector<Point>) {});
  t.add("takes_anything", RunMode::Async, {"value"}, [](json) {});
  t.add("takes_context", RunMode::Sync, {"targetId"}, [](const CallContext&, std::string) {});
  return t;
}

TEST(BadInput, EveryArgumentKindIsRefusedBeforeItsHandler) {
  expect_bad_input_refused(every_kind_table());
}

}  // namespace
}  // namespace tovrel::interface::ipc
