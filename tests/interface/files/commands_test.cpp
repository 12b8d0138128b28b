// The file, folder, command-line and link rows as the interface calls them: argument keys, reply
// forms and the refusals of outside input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "platform/command_line.hpp"
#include "platform/opener.hpp"
#include "support/ipc.hpp"
#include "support/platform/recording_opener.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::interface {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Registers the file commands alone, so these tests depend on no other rows of the program's
// table.
test::IpcHarness file_rows() {
  ipc::CommandTable table;
  register_file_commands(table);
  return test::IpcHarness(std::move(table));
}

TEST(FileCommands, ChunksAnswerNumbersAndOutsideNumbersAllocateNothing) {
  const auto dir = test::fresh_dir("chunk");
  const auto file = dir / "a.jpg";
  // The length 4 is needed because the data starts with a NUL byte; read as a plain C string it
  // would be empty. 0x80 and 0xff must come back as 128 and 255, not as negative numbers.
  std::ofstream(file, std::ios::binary) << std::string("\x00\x7f\x80\xff", 4);
  auto ipc = file_rows();

  auto r = ipc.call("read_file_chunk", {{"path", file.string()}, {"start", 0}, {"length", 10}});
  ASSERT_TRUE(r && r->ok) << (r ? r->text : "no reply");
  EXPECT_EQ(r->text, "[0,127,128,255]");

  // Start 4 equals the file size, which is a valid position: the reply is an empty list, not an
  // error.
  r = ipc.call("read_file_chunk", {{"path", file.string()}, {"start", 4}, {"length", 10}});
  EXPECT_EQ(r->text, "[]");

  // With start 1 this length makes start + length wrap round to 0 in 64 bits. The reply must still
  // be the three bytes from position 1 to the end.
  const auto huge = std::numeric_limits<std::uint64_t>::max();
  r = ipc.call("read_file_chunk", {{"path", file.string()}, {"start", 1}, {"length", huge}});
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->value, json::array({127, 128, 255}));

  // A negative start fails while the arguments are read, so the error names the key and the
  // handler does not run.
  r = ipc.call("read_file_chunk", {{"path", file.string()}, {"start", -1}, {"length", 1}});
  ASSERT_FALSE(r->ok);
  EXPECT_TRUE(r->value.get<std::string>().starts_with(
      "invalid args `start` for command `read_file_chunk`: "))
      << r->text;
  // The calls with start 0, 4 and 1 reached the handler; the one with -1 did not add to the count.
  EXPECT_EQ(ipc.handler_starts("read_file_chunk"), 3u);

  r = ipc.call("read_file_chunk", {{"path", dir.string()}, {"start", 0}, {"length", 1}});
  EXPECT_EQ(r->value, json("Caminho não é um arquivo"));
  // Cut at the NUL byte, this path would name the existing a.jpg. Not found is expected because
  // the whole string counts as the path.
  r = ipc.call("read_file_chunk",
               {{"path", file.string() + std::string("\0", 1)}, {"start", 0}, {"length", 1}});
  EXPECT_EQ(r->value, json("Arquivo não encontrado"));
}

TEST(FileCommands, ListingAndMetadataReplies) {
  const auto dir = test::fresh_dir("listing");
  std::ofstream(dir / "IMG_0001.JPG") << "12345";
  auto ipc = file_rows();

  auto r = ipc.call("list_files_in_folder", {{"path", dir.string()}, {"recursive", false}});
  ASSERT_TRUE(r->ok) << r->text;
  ASSERT_EQ(r->value.size(), 1u);
  // Comparing the raw text, not the parsed value, also fixes the key order: name comes first, then
  // path.
  EXPECT_TRUE(r->text.starts_with(R"([{"name":"IMG_0001.JPG","path":")")) << r->text;
  EXPECT_EQ(r->value[0]["size"], 5);
  EXPECT_EQ(r->value[0]["mime_type"], "image/jpeg");
  EXPECT_TRUE(r->value[0]["modified"].is_string());

  // The path exists but is a file, and a listing answers that with the same text as for a missing
  // folder.
  r = ipc.call("list_files_in_folder",
               {{"path", (dir / "IMG_0001.JPG").string()}, {"recursive", true}});
  EXPECT_EQ(r->value, json("Diretório não encontrado"));

  r = ipc.call("read_file_metadata", {{"path", (dir / "IMG_0001.JPG").string()}});
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->value["extension"], "JPG");
  r = ipc.call("read_file_metadata", {{"path", (dir / "none.jpg").string()}});
  EXPECT_EQ(r->value, json("Arquivo não encontrado"));
}

TEST(FileCommands, OpenersReceiveNothingFromRefusedCalls) {
  const auto dir = test::fresh_dir("open");
  const auto file = dir / "IMG_0001.JPG";
  std::ofstream(file) << "x";
  // The logs folder is derived from this variable, so open_logs_folder works inside the test
  // folder and not in the user's own data.
  test::ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").string());
  auto recording = std::make_shared<platform::RecordingOpener>();
  // set_opener replaces the opener in use and returns the earlier one, which is kept here to be
  // put back at the end of the test.
  const auto previous = platform::set_opener(recording);
  auto ipc = file_rows();

  auto r = ipc.call("open_file_location", {{"path", (dir / "gone.jpg").string()}});
  ASSERT_FALSE(r->ok);
  EXPECT_EQ(r->value,
            json({{"NotFound", "Arquivo não encontrado: " + (dir / "gone.jpg").string()}}));
  // A path that looks like a command option is handled as a plain file name: it does not exist, so
  // the error repeats it unchanged and the opener is not called.
  r = ipc.call("open_file_location", {{"path", "-x"}});
  EXPECT_EQ(r->value, json({{"NotFound", "Arquivo não encontrado: -x"}}));
  EXPECT_TRUE(recording->shown().empty());

  r = ipc.call("open_file_location", {{"path", file.string()}});
  ASSERT_TRUE(r->ok) << r->text;
  // A command with no result still replies, with JSON null.
  EXPECT_EQ(r->text, "null");
  EXPECT_EQ(recording->shown(), std::vector<std::string>{"file://" + file.string()});

  r = ipc.call("open_logs_folder");
  ASSERT_TRUE(r->ok) << r->text;
  EXPECT_EQ(recording->launched(),
            std::vector<std::string>{
                "file://" + (dir / "data" / "com.tovrel.desktop-uploader" / "logs").string()});
  platform::set_opener(previous);
}

TEST(FileCommands, CommandLineAndUploadLinks) {
  const auto dir = test::fresh_dir("links");
  const std::string a = (dir / "a.jpg").string();
  std::ofstream(a) << "a";
  auto ipc = file_rows();

  // The test process was not started with --upload.
  ASSERT_GE(platform::command_line().size(), 1u);
  auto r = ipc.call("get_cli_args");
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->text, "[]");

  // The album number arrives as text, so target_id is "7" in quotes. The link gives no folder and
  // no recursive flag, which leaves null and false.
  r = ipc.call("handle_deep_link", {{"url", "tovrel://upload?album=7&files=" + a}});
  ASSERT_TRUE(r->ok) << r->text;
  EXPECT_EQ(r->text,
            R"({"files":[")" + a + R"("],"target_id":"7","folder_id":null,"recursive":false})");

  // Each link fails at a different check. The one with the wrong action names a file that exists,
  // so the action alone is enough to refuse it. A link without files and a link whose files do not
  // exist get different texts. The last has no scheme, so it already fails as a URL.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"tovrel://upload?files=/x-does-not-exist.jpg", "Nenhum arquivo válido encontrado"},
      {"file:///x.jpg", "Scheme inválido. Esperado: tovrel"},
      {"javascript:alert(1)", "Scheme inválido. Esperado: tovrel"},
      {"tovrel://evil.example?files=" + a, "Ação inválida. Esperado: upload"},
      {"tovrel://upload?album=1", "Nenhum arquivo especificado"},
      {"not a link", "URL inválida: relative URL without a base"},
  };
  for (const auto& [url, error] : refusals) {
    r = ipc.call("handle_deep_link", {{"url", url}});
    ASSERT_FALSE(r->ok) << url;
    EXPECT_EQ(r->value, json(error)) << url;
  }
}

}  // namespace
}  // namespace tovrel::interface
