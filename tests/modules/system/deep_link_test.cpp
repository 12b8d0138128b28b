#include "modules/system/deep_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::modules::system {
namespace {

namespace fs = std::filesystem;

// The flag counts only as the argument right after the program name, spelled exactly. Everything
// behind it is taken as it stands: a missing path, an empty string and even a second "--upload"
// come back as files.
TEST(ExtractUploadFiles, OnlyAFirstArgumentUploadCounts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/tovrel"}, {}},
      {{}, {}},
      {{"/usr/bin/tovrel", "--upload", "a", "b"}, {"a", "b"}},
      {{"/usr/bin/tovrel", "--upload", "/não/existe.jpg", "", "--upload"},
       {"/não/existe.jpg", "", "--upload"}},
      {{"/usr/bin/tovrel", "a", "--upload", "b"}, {}},
      {{"/usr/bin/tovrel", "--UPLOAD", "a"}, {}},
      {{"/usr/bin/tovrel", "--upload=a"}, {}},
      {{"/usr/bin/tovrel", "--upload"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_upload_files(c.args), c.files);

  // Opened after the table, whose bare "--upload" case would otherwise add to the count of "0
  // arquivo(s)" lines expected below.
  const test::LogCapture logs;
  std::vector<std::string> many = {"/usr/bin/tovrel", "--upload"};
  for (int i = 0; i < 10000; ++i) many.push_back("/fotos/" + std::to_string(i) + ".jpg");
  const auto files = extract_upload_files(many);
  ASSERT_EQ(files.size(), 10000u);
  EXPECT_EQ(files.back(), "/fotos/9999.jpg");
  // A flag with no files gives the same empty result as no flag, but still logs its count.
  EXPECT_EQ(extract_upload_files({"/usr/bin/tovrel", "--upload"}).size(), 0u);
  EXPECT_EQ(logs->matching("[DeepLink] - argv --upload contém 10000 arquivo(s)").size(), 1u);
  EXPECT_EQ(logs->matching("[DeepLink] - argv --upload contém 0 arquivo(s)").size(), 1u);
}

TEST(HandleDeepLink, LinksTable) {
  const auto dir = test::fresh_dir("link");
  const std::string a = (dir / "a.jpg").string(), b = (dir / "b.jpg").string();
  // The temporary stream closes at the end of the statement, so the file exists before any link is
  // handled.
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  fs::create_directories(dir / "album");
  // The link itself exists but its target is never created, so an existence check that follows
  // links must drop it.
  fs::create_symlink(dir / "none.jpg", dir / "dangling.jpg");
  const std::string folder = (dir / "album").string();
  const std::string none = (dir / "none.jpg").string();

  struct Case {
    std::string link;
    std::vector<std::string> files;  // empty: the error below
    std::string error;
    // Parameters absent from the link must leave these defaults in the payload.
    std::optional<std::string> target = std::nullopt, folder_id = std::nullopt;
    bool recursive = false;
  };
  // The scheme ignores case but the action does not, nor is "%6F" decoded in it; a path or
  // fragment after the action is ignored. The last value of a repeated parameter wins:
  // "recursive=true&recursive=1" ends as false, since just the exact word "true" turns it on, and
  // a trailing empty "files=" wipes the earlier list. Missing files are dropped while at least one
  // remains. "%00" must not cut a path short, or a.jpg followed by it would pass as the existing
  // a.jpg.
  const std::vector<Case> cases = {
      {"tovrel://upload?files=" + a + ",%20" + b, {a, b}, ""},
      {"TOVREL://upload?files=" + a, {a}, ""},
      {"tovrel://upload/anything?files=" + a + "#x", {a}, ""},
      {"tovrel://upload?files=" + a + "&files=" + b, {b}, ""},        // the later list replaces
      {"tovrel://upload?files=+" + a, {a}, ""},                       // "+" is a space, trimmed
      {"tovrel://upload?files=%E2%80%83" + a + "%C2%A0,,", {a}, ""},  // Unicode white space
      {"tovrel://upload?files=" + a + "%2C" + b, {a, b}, ""},         // "%2C" splits like ","
      {"tovrel://upload?files=" + folder, {folder}, ""},              // a folder is kept
      {"tovrel://upload?files=" + none + "," + a + ",%2Fnone%00.jpg", {a}, ""},
      {"tovrel://upload?album=12&folder=34&recursive=true&files=" + a, {a}, "", "12", "34", true},
      {"tovrel://upload?album=1&album=2&recursive=true&recursive=1&files=" + a,
       {a},
       "",
       "2",
       std::nullopt,
       false},
      {"tovrel://upload?recursive=True&files=" + a, {a}, ""},
      {"tovrel://upload?files=" + a + "&x=1&=y", {a}, ""},
      {"tovrel://UPLOAD?files=" + a, {}, "Ação inválida. Esperado: upload"},
      {"tovrel:upload?files=" + a, {}, "Ação inválida. Esperado: upload"},
      {"tovrel:///upload?files=" + a, {}, "Ação inválida. Esperado: upload"},
      {"tovrel://upl%6Fad?files=" + a, {}, "Ação inválida. Esperado: upload"},
      {"tovrel://download?files=" + a, {}, "Ação inválida. Esperado: upload"},
      {"file://" + a, {}, "Scheme inválido. Esperado: tovrel"},
      {"javascript:alert(1)", {}, "Scheme inválido. Esperado: tovrel"},
      {"https://upload?files=" + a, {}, "Scheme inválido. Esperado: tovrel"},
      {"not a link", {}, "URL inválida: relative URL without a base"},
      {"-x", {}, "URL inválida: relative URL without a base"},
      {"tovrel://upload", {}, "Nenhum arquivo especificado"},
      {"tovrel://upload?files=,%20,+", {}, "Nenhum arquivo especificado"},
      {"tovrel://upload?album=1", {}, "Nenhum arquivo especificado"},
      {"tovrel://upload?files=" + a + "&files=", {}, "Nenhum arquivo especificado"},
      {"tovrel://upload?files=" + none, {}, "Nenhum arquivo válido encontrado"},
      {"tovrel://upload?files=" + (dir / "dangling.jpg").string(),
       {},
       "Nenhum arquivo válido encontrado"},
      {"tovrel://upload?files=" + a + "%00", {}, "Nenhum arquivo válido encontrado"},
  };
  for (const auto& c : cases) {
    auto payload = handle_deep_link(c.link);
    // An empty list marks a case that must fail; the error text is compared only here, so the
    // other cases leave it blank.
    if (c.files.empty()) {
      ASSERT_FALSE(payload.has_value()) << c.link;
      EXPECT_EQ(payload.error(), c.error) << c.link;
      continue;
    }
    ASSERT_TRUE(payload.has_value()) << c.link << ": " << payload.error();
    // Compares the whole payload, so a target, folder or recursive flag set by mistake fails the
    // case too.
    EXPECT_EQ(*payload, (DeepLinkPayload{c.files, c.target, c.folder_id, c.recursive})) << c.link;
  }
}

TEST(HandleDeepLink, PayloadJsonAndLogLines) {
  const auto dir = test::fresh_dir("json");
  const std::string a = (dir / "a.jpg").string();
  std::ofstream(a) << "a";
  const test::LogCapture logs;
  // One existing file, one missing file and one unknown parameter: the last two are logged and
  // skipped, and the link still succeeds.
  auto payload = handle_deep_link("tovrel://upload?files=" + a + ",/nao/ha.jpg&cor=azul");
  ASSERT_TRUE(payload.has_value());
  // Keys keep this order, and an absent target or folder is written as null instead of being left
  // out. The path is spliced in raw, so it must need no JSON escaping.
  EXPECT_EQ(to_json(*payload).dump(),
            R"({"files":[")" + a + R"("],"target_id":null,"folder_id":null,"recursive":false})");
  const std::vector<std::string> lines = {
      "[DeepLink] - deep link recebido: tovrel://upload?files=" + a + ",/nao/ha.jpg&cor=azul",
      "[DeepLink] - parâmetro desconhecido: cor = azul",
      "[DeepLink] - arquivo não encontrado: /nao/ha.jpg",
      "[DeepLink] - deep link processado: 1 arquivos válidos"};
  // Each line must appear exactly once and at Info level, the missing file and the unknown
  // parameter included.
  for (const auto& line : lines) {
    const auto found = logs->matching(line);
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_EQ(found[0].level, telemetry::Level::Info);
  }
}

}  // namespace
}  // namespace tovrel::modules::system
