// The reply writer: the JSON forms a handler's result and errors take on the wire.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/reply.hpp"
#include "interface/sync/folders.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::ipc {
namespace {

// Pins the exact JSON text of handler results and errors, and the rule that a responder delivers
// at most one reply. The record below stands for a result type with a to_json member, and the
// folder type from the sync code covers the free function form. Most checks compare whole strings,
// so field order and escaping count too.
struct MemberRecord {
  std::string file_name;
  std::optional<std::int64_t> folder_id;
  nlohmann::ordered_json to_json() const {
    return {{"file_name", file_name},
            {"folder_id", folder_id ? nlohmann::ordered_json(*folder_id) : nullptr}};
  }
};

TEST(ReplyWriter, ValueForms) {
  EXPECT_EQ(write_reply(Unit{}), "null");
  EXPECT_EQ(write_reply(std::optional<std::string>{}), "null");
  EXPECT_EQ(write_reply(std::optional<std::string>{"a"}), R"("a")");
  // Valid UTF-8 passes through unescaped; only the quotes gain a backslash.
  EXPECT_EQ(write_reply(std::string("Ol\xC3\xA1 \"x\"")), "\"Ol\xC3\xA1 \\\"x\\\"\"");
  // A byte that is not valid UTF-8 becomes the replacement character, EF BF BD, and does not fail
  // the reply.
  EXPECT_EQ(write_reply(std::string("bad \xFF byte")), "\"bad \xEF\xBF\xBD byte\"");
  EXPECT_EQ(write_reply(std::int64_t{-3}), "-3");
  // The largest 64-bit value: a detour through a double would change its digits.
  EXPECT_EQ(write_reply(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(write_reply(true), "true");
  EXPECT_EQ(write_reply(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(write_reply(MemberRecord{"a.jpg", std::nullopt}),
            R"({"file_name":"a.jpg","folder_id":null})");
  EXPECT_EQ(write_reply(std::vector<MemberRecord>{{"a", 1}, {"b", 2}}),
            R"([{"file_name":"a","folder_id":1},{"file_name":"b","folder_id":2}])");
  EXPECT_EQ(write_reply(std::optional<MemberRecord>{}), "null");
  // A record written by a free to_json keeps its field order.
  EXPECT_EQ(write_reply(sync::DiscoveredFolder{"a/b", "b", "a", 2}),
            R"({"relative_path":"a/b","name":"b","parent_path":"a","depth":2})");
}

TEST(ReplyWriter, BytesAreNumberArrays) {
  EXPECT_EQ(write_reply(std::vector<std::uint8_t>{}), "[]");
  // Covers one, two and three digits on both sides of each change of width.
  EXPECT_EQ(write_reply(std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255}), "[0,9,10,99,100,255]");
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Compares all 256 byte values with what the JSON library writes for the same integers.
  EXPECT_EQ(write_reply(all), nlohmann::json(std::vector<int>(all.begin(), all.end())).dump());
}

TEST(ReplyWriter, ErrorForms) {
  EXPECT_EQ(write_error(shared::AppError::database("Erro ao ler")),
            R"({"Database":"Erro ao ler"})");
  EXPECT_EQ(write_error(shared::AppError::not_found("\xFF")), "{\"NotFound\":\"\xEF\xBF\xBD\"}");
  // A plain text error is a bare JSON string with no kind around it.
  EXPECT_EQ(write_error(std::string_view("Token n\xC3\xA3o encontrado")),
            "\"Token n\xC3\xA3o encontrado\"");
}

TEST(Responder, AnswersOnceAndOnDrop) {
  std::vector<Reply> replies;
  {
    Responder r("cmd_x", [&](Reply reply) { replies.push_back(reply); });
    // The duty to answer moves along, so two destructors give one reply.
    Responder moved = std::move(r);
    EXPECT_FALSE(r.pending());
    EXPECT_TRUE(moved.pending());
  }
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0],
            (Reply{false, R"({"Internal":"O comando `cmd_x` terminou sem resposta"})"}));
  replies.clear();
  {
    Responder r("cmd_y", [&](Reply reply) { replies.push_back(reply); });
    // Gives up that duty: the destructor then stays silent.
    r.forget();
  }
  EXPECT_TRUE(replies.empty());
}

}  // namespace
}  // namespace tovrel::interface::ipc
