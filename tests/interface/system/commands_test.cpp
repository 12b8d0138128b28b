// The system rows as the interface calls them, and the dashboard address they open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "interface/system/dashboard.hpp"
#include "modules/system/disk_alert.hpp"
#include "platform/paths.hpp"
#include "support/eventually.hpp"
#include "support/file_modes.hpp"
#include "support/ipc.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_opener.hpp"
#include "support/test_dirs.hpp"
#include "support/token.hpp"

namespace tovrel::interface::system {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;

// A file that cannot be opened reads as empty text, so a search in it finds nothing and the
// caller's check fails there.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new table and harness for each call, so one test's calls and events do not show up in
// another's.
test::IpcHarness system_rows() {
  ipc::CommandTable table;
  register_system_commands(table);
  return test::IpcHarness(std::move(table));
}

// No dashboard variable set, a data folder of its own, a token in the store.
class Dashboard : public ::testing::Test {
 protected:
  test::ScopedEnv data{"XDG_DATA_HOME", test::fresh_dir("data").string()};
  // Declared before runtime_env, whose initializer reads it: members are built in the order they
  // are declared, and the other way round would read a path not yet constructed.
  std::filesystem::path runtime = test::fresh_dir("runtime");
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.string()};
  // Both variables are unset, so a value in the environment of whoever runs the tests cannot
  // replace the built-in base address.
  test::ScopedEnv first{kDashboardUrlVariable, std::nullopt};
  test::ScopedEnv second{kDashboardUrlFallbackVariable, std::nullopt};
  test::ScopedToken token{"tok"};
};

TEST_F(Dashboard, BaseChoiceAndResolution) {
  struct Case {
    std::optional<std::string> first, second;
    std::string path, expected;  // the address, or the error text
  };
  // Text that is not UTF-8 makes the first variable count as unset, and the second is used. An
  // empty first variable is different: it counts as set, and ends in the "vazia" error even with a
  // good second one.
  const std::string bad_utf8 = "https://a.example\xFF";
  const Case cases[] = {
      {{}, {}, "/albums/4711", "https://app.tovrel.com/dashboard/albums/4711?token=tok"},
      {{},
       "https://painel.example.com",
       "/checkin",
       "https://painel.example.com/dashboard/checkin?token=tok"},
      {{},
       "https://painel.example.com/painel///",
       "/checkin",
       "https://painel.example.com/painel/checkin?token=tok"},
      {{},
       " HTTPS://Painel.Example.com:443/App/ ",
       "/events/e-1",
       "https://painel.example.com/App/events/e-1?token=tok"},
      {"https://primeiro.example", "https://segundo.example", "/checkin",
       "https://primeiro.example/dashboard/checkin?token=tok"},
      {bad_utf8, "https://segundo.example", "/checkin",
       "https://segundo.example/dashboard/checkin?token=tok"},
      {"", "https://segundo.example", "/checkin", "URL base do dashboard vazia"},
      {{}, "   ", "/checkin", "URL base do dashboard vazia"},
      {{}, "///", "/checkin", "URL base do dashboard vazia"},
      {{}, "ftp://files.example.com", "/checkin", "URL base do dashboard deve usar HTTP ou HTTPS"},
      {{},
       "painel.example.com",
       "/checkin",
       "URL base do dashboard inválida: relative URL without a base"},
      {{}, "https://", "/checkin", "URL base do dashboard inválida: empty host"},
      // The token never crosses the network in clear, but for a service on this machine.
      {{}, "http://painel.example.com", "/checkin", "URL base do dashboard deve usar HTTPS"},
      {{}, "http://127.example.com", "/checkin", "URL base do dashboard deve usar HTTPS"},
      {{},
       "http://127.0.0.1:8080",
       "/checkin",
       "http://127.0.0.1:8080/dashboard/checkin?token=tok"},
      {{}, "http://localhost:3000/app", "/checkin", "http://localhost:3000/app/checkin?token=tok"},
      {{}, "http://[::1]:9", "/checkin", "http://[::1]:9/dashboard/checkin?token=tok"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv a(kDashboardUrlVariable, c.first);
    test::ScopedEnv b(kDashboardUrlFallbackVariable, c.second);
    auto url = dashboard_url(c.path);
    EXPECT_EQ(url ? *url : url.error(), c.expected)
        << c.first.value_or("-") << " / " << c.second.value_or("-");
  }
}

TEST_F(Dashboard, PathRules) {
  // Paths refused for their shape, before the list of known pages is looked at: outer white space,
  // no leading slash, a query or fragment, a ".." segment, a backslash, or something a URL reader
  // could take for another host or scheme, as in "//evil.example/checkin".
  const char* invalid[] = {" /checkin",
                           "/checkin ",
                           "/checkin\n",
                           "checkin",
                           "",
                           "/albums/1?x=2",
                           "/albums/1#x",
                           "/albums/../x",
                           "/albums/..",
                           "/a\\b",
                           "//evil.example/checkin",
                           "/x://y"};
  for (const char* path : invalid) {
    EXPECT_EQ(dashboard_url(path).error(), "Path do dashboard inválido") << path;
  }
  // These have an acceptable shape but match no page that may be opened, so the error text is the
  // other one. Matching is exact: capitals, an end slash, a missing id or an extra segment all
  // fail. "%2e%2e" is not decoded to ".."; it fails because "%" may not stand in an id. A space
  // inside the path lands here too, while one at either end is a fault of shape.
  const char* refused[] = {"/Checkin",          "/checkin/",      "/albums/",  "/albums/12/",
                           "/albums/1/2",       "/albums/1 2",    "/settings", "/albums/12%2F",
                           "/events/\xC3\xA1l", "/albums/%2e%2e", "/albums"};
  for (const char* path : refused) {
    EXPECT_EQ(dashboard_url(path).error(), "Path do dashboard não permitido") << path;
  }
  EXPECT_EQ(dashboard_url("/events/abc_1-2").value(),
            "https://app.tovrel.com/dashboard/events/abc_1-2?token=tok");
}

TEST_F(Dashboard, TheTokenIsTrimmedFormEncodedAndCheckedFirst) {
  // The outer space and tab are trimmed first. Inside, the space becomes "+", so a real "+" has to
  // become %2B; "/" becomes %2F, "é" its two UTF-8 bytes %C3%A9, "&" %26 and "=" %3D. Left as they
  // are, "&" and "=" would split the query.
  token.set(" a b+/é&=\t");
  EXPECT_EQ(dashboard_url("/checkin").value(),
            "https://app.tovrel.com/dashboard/checkin?token=a+b%2B%2F%C3%A9%26%3D");

  // From here on each call has more than one fault, and the error that comes back shows which
  // check runs first: the token, then the path, then the base address. A token of white space
  // alone counts as no token, with the same text.
  test::ScopedEnv base(kDashboardUrlFallbackVariable, "ftp://x");
  EXPECT_EQ(dashboard_url("/../x").error(), "Path do dashboard inválido") << "path before base";
  token.set(" \t ");
  EXPECT_EQ(dashboard_url("/../x").error(), "Token não encontrado. Faça login novamente.");
  token.set(std::nullopt);
  EXPECT_EQ(dashboard_url("/../x").error(), "Token não encontrado. Faça login novamente.");
}

TEST_F(Dashboard, TheCommandOpensTheAddressAndLogsOnlyThePath) {
  test::ScopedOpener opener;
  test::LogCapture logs;
  auto ipc = system_rows();
  token.set("segredo-123");

  // A command with nothing to return answers JSON null, which is the text "null" here.
  auto r = ipc.call("open_dashboard_checkin", {{"path", "/albums/42"}});
  ASSERT_TRUE(r && r->ok) << (r ? r->text : "no reply");
  EXPECT_EQ(r->text, "null");
  // What would be launched is a page of the runtime folder; the token is only inside it.
  ASSERT_EQ(opener->launched().size(), 1u);
  // The launched address ends up on a command line that other processes can read, so it may name
  // the page file but must not hold the token.
  const std::string launched = opener->launched()[0];
  EXPECT_TRUE(launched.starts_with("file://" + (runtime / "tovrel-uploader" / "painel").string() +
                                   "/painel-"))
      << launched;
  EXPECT_EQ(launched.find("segredo-123"), std::string::npos);
  EXPECT_NE(read_text(launched.substr(7))
                .find("https://app.tovrel.com/dashboard/albums/42?token=segredo-123"),
            std::string::npos);
  const auto opened = logs->matching("[Painel] abrindo dashboard no navegador");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(telemetry::value_text(opened[0].find("dashboard_path")->value), "/albums/42");
  // The token could slip into a message as well as into a field, so the search covers both, in
  // each event captured and not just in the one about the dashboard.
  for (const auto& e : logs->events()) {
    EXPECT_EQ(e.message.find("segredo-123"), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(telemetry::value_text(f.value).find("segredo-123"), std::string::npos) << f.name;
    }
  }

  // On failure the reply's value is the error text itself, as a JSON string. This path is turned
  // down before a page is written or the opener is called.
  r = ipc.call("open_dashboard_checkin", {{"path", "/settings"}});
  EXPECT_EQ(r->value, json("Path do dashboard não permitido"));
  opener->fail_launch("nenhum navegador");
  r = ipc.call("open_dashboard_checkin", {{"path", "/checkin"}});
  EXPECT_EQ(r->value, json("Erro ao abrir dashboard: nenhum navegador"));
  // Still the one launch from the first call: the refused path did not reach the opener, and a
  // launch that fails is not listed.
  EXPECT_EQ(opener->launched().size(), 1u);
}

// The signed-in address never reaches another process's command line: the browser is given a
// private page that sends it on, and the page is gone when its time is up.
TEST_F(Dashboard, TheSignedInAddressTravelsInAPrivatePageThatIsRemoved) {
  test::ScopedOpener opener;
  token.set("segredo-456");
  const auto parent = test::fresh_dir("pages");
  // The parent has to be this user's alone or no page is written in it, so the mode is set here
  // and not left to the umask.
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all);
  std::vector<std::filesystem::path> due;
  // The callback only notes the page and deletes nothing. That keeps the file on disk to be read
  // below, and makes due the list of pages handed over for removal.
  const DashboardPageDeps deps{
      .remove_later = [&](std::filesystem::path page) { due.push_back(page); }, .parent = parent};
  ASSERT_TRUE(open_dashboard_checkin("/checkin", deps));
  ASSERT_EQ(due.size(), 1u);
  const auto page = due[0];
  EXPECT_EQ(page.parent_path(), parent / "painel");
  EXPECT_EQ(test::mode_of(parent / "painel"), 0700);
  EXPECT_EQ(test::mode_of(page), 0600);
  EXPECT_EQ(opener->launched(), std::vector<std::string>{"file://" + page.string()});
  const std::string html = read_text(page);
  // A refresh with a delay of 0 sends the browser on at once. The address stands in the page in
  // full, token included, which is why the file and folder modes above matter.
  EXPECT_NE(
      html.find(R"(content="0;url=https://app.tovrel.com/dashboard/checkin?token=segredo-456")"),
      std::string::npos)
      << html;

  // A second page goes to the same private folder, which an older run may have left open.
  ASSERT_EQ(::chmod((parent / "painel").c_str(), 0755), 0);
  // The page is written before the launch is tried, so a failed launch still leaves a file holding
  // the token. It has to be handed over for removal all the same.
  opener->fail_launch("nenhum navegador");
  EXPECT_EQ(open_dashboard_checkin("/checkin", deps).error(),
            "Erro ao abrir dashboard: nenhum navegador");
  // Opening a page sets a loosened folder back from 0755 to 0700; an existing folder is not taken
  // as it is found.
  EXPECT_EQ(test::mode_of(parent / "painel"), 0700);
  ASSERT_EQ(due.size(), 2u) << "a page the browser never got is removed too";
  // The second page has a name of its own, so it does not overwrite one that a browser may still
  // be reading.
  EXPECT_NE(due[1], page);
}

// The pages' folder is used only where it is this user's alone: a runtime folder another user
// made, opened to all or swapped for a link gets no page and none of its files is removed; the
// data folder's run/ takes the page instead.
TEST_F(Dashboard, APlantedPagesFolderGetsNothing) {
  test::ScopedOpener opener;
  token.set("segredo-789");
  const auto root = test::fresh_dir("planted");
  const auto elsewhere = root / "elsewhere";
  std::filesystem::create_directories(elsewhere / "painel");
  // Both the name and the age of one hour fit what the sweep removes. If it followed the planted
  // link, this file would be gone; it stays only because the folder is refused.
  const auto left = elsewhere / "painel" / "painel-0a1b.html";
  std::ofstream(left) << "theirs";
  std::filesystem::last_write_time(left, std::filesystem::file_time_type::clock::now() - 1h);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    // Giving a folder to another user takes root, so that row is skipped for an ordinary user.
    bool root_only;
  };
  const std::vector<Case> cases = {
      {"a link", [&](const auto& f) { std::filesystem::create_directory_symlink(elsewhere, f); },
       false},
      {"open to all",
       [](const auto& f) {
         std::filesystem::create_directories(f / "painel");
         // The folder still belongs to this user; only its mode is wrong. Ownership and mode are
         // therefore two separate grounds for refusal.
         std::filesystem::permissions(f, std::filesystem::perms::all);
       },
       false},
      {"another user's",
       [](const auto& f) {
         std::filesystem::create_directories(f / "painel");
         std::filesystem::permissions(f, std::filesystem::perms::owner_all);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    // The address of c minus the start of the vector is the row's index, giving p-0, p-1 and p-2,
    // so no case meets what another one planted. It works only because c is a reference into the
    // vector; a copy would have an unrelated address.
    const auto planted = root / (std::string("p-") + std::to_string(&c - cases.data()));
    c.plant(planted);
    std::vector<std::filesystem::path> due;
    // A parent named in the deps is the only place tried: when it is refused the call fails, and
    // nothing is written or scheduled. The fallback to the data folder belongs to the call without
    // deps, further down.
    const auto refused = open_dashboard_checkin(
        "/checkin",
        {.remove_later = [&](std::filesystem::path p) { due.push_back(p); }, .parent = planted});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(due.empty());
    // The sweep is given the same folder directly, since it must refuse it by itself and not count
    // on an earlier call having done so.
    sweep_dashboard_pages({planted});
    EXPECT_TRUE(std::filesystem::exists(left));
  }
  EXPECT_EQ(opener->launched().size(), 0u);
  EXPECT_TRUE(std::filesystem::exists(left));
  EXPECT_EQ(read_text(left), "theirs");
  // A default-made directory_iterator is the end, so the distance is the number of entries. Just
  // the planted file means that no page was written through the link either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere / "painel"),
                          std::filesystem::directory_iterator()),
            1);

  // With the runtime folder swapped for a link, the page goes to the data folder's run/.
  std::filesystem::remove_all(runtime);
  // The runtime folder itself is made anew and stays usable; only the tovrel-uploader entry inside
  // it is a link.
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directory_symlink(elsewhere, runtime / "tovrel-uploader");
  ASSERT_TRUE(open_dashboard_checkin("/checkin"));
  ASSERT_EQ(opener->launched().size(), 1u);
  const auto data_run = platform::app_data_dir() / "run";
  EXPECT_TRUE(
      opener->launched()[0].starts_with("file://" + (data_run / "painel").string() + "/painel-"))
      << opener->launched()[0];
  EXPECT_EQ(test::mode_of(data_run), 0700);
  // This page was written with the default removal, which would leave it on disk until its time is
  // up, so it is taken away here.
  remove_dashboard_pages();
}

// A page outlives neither its 30 s nor the program: pages an earlier run left go at start (the
// younger ones at their mark), and the end of the program takes the ones it wrote.
TEST_F(Dashboard, PagesGoAtTheirTimeOrAtTheEnd) {
  test::ScopedOpener opener;
  const auto parent = test::fresh_dir("pages");
  const auto folder = parent / "painel";
  std::filesystem::create_directories(folder);
  for (const auto& f : {parent, folder})
    std::filesystem::permissions(f, std::filesystem::perms::owner_all);
  // Read once, so that the four ages are measured from the same moment.
  const auto now = std::filesystem::file_time_type::clock::now();
  struct Left {
    std::string name;
    std::chrono::seconds age;
    bool removed_at_start;
    bool removed_at_mark;
  };
  // The ages lie on either side of the 30 s mark. At 31 s a page goes during the sweep; at 29 s it
  // stays and has about one second left. notas.txt is far older than the mark and still stays,
  // because its name is not that of a page.
  const std::vector<Left> left = {
      {"painel-0a1b.html", std::chrono::seconds(3600), true, true},
      {"painel-2c3d.html", std::chrono::seconds(31), true, true},
      {"painel-4e5f.html", std::chrono::seconds(29), false, true},
      {"notas.txt", std::chrono::seconds(3600), false, false},  // not a page of ours
  };
  for (const auto& l : left) {
    std::ofstream(folder / l.name) << "token=x";
    // Writing a file sets its time to the present, so the older time has to be set after the
    // write.
    std::filesystem::last_write_time(folder / l.name, now - l.age);
  }
  sweep_dashboard_pages({parent});
  for (const auto& l : left)
    EXPECT_EQ(std::filesystem::exists(folder / l.name), !l.removed_at_start) << l.name;
  // The page aged 29 s is due about a second after the sweep, by a removal that the sweep itself
  // has scheduled. The 10 s are only an upper limit for a slow machine.
  EXPECT_TRUE(
      test::eventually([&] { return !std::filesystem::exists(folder / "painel-4e5f.html"); }, 10s));
  for (const auto& l : left)
    EXPECT_EQ(std::filesystem::exists(folder / l.name), !l.removed_at_mark) << l.name;

  // An empty remove_later leaves the built-in removal in place, so these pages are among those the
  // program keeps track of and takes away at its end.
  ASSERT_TRUE(open_dashboard_checkin("/checkin", {.remove_later = {}, .parent = parent}));
  ASSERT_TRUE(open_dashboard_checkin("/albums/12", {.remove_later = {}, .parent = parent}));
  // The folder is read again at each call. Its order is not fixed, so the first check only counts,
  // and names are compared once a single file is left.
  const auto pages = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      out.push_back(e.path().filename().string());
    return out;
  };
  // The two new pages and notas.txt: neither page has reached its 30 s yet.
  EXPECT_EQ(pages().size(), 3u);
  remove_dashboard_pages();
  EXPECT_EQ(pages(), std::vector<std::string>{"notas.txt"});
}

TEST(SystemCommands, OpenUrlHandsWebLinksOnly) {
  test::ScopedOpener opener;
  auto ipc = system_rows();
  auto r = ipc.call("open_url", {{"url", "https://loja.example/baixar?v=2.7"}});
  ASSERT_TRUE(r && r->ok) << (r ? r->text : "no reply");
  EXPECT_EQ(r->text, "null");
  EXPECT_EQ(opener->launched(), std::vector<std::string>{"https://loja.example/baixar?v=2.7"});

  // A local file, something a launcher could read as an option, a bare path and a script address:
  // each gets the command's own error prefix and does not reach the opener, as the count of one
  // launch at the end confirms.
  for (const char* refused : {"file:///etc/passwd", "-h", "/nao/existe", "javascript:alert(1)"}) {
    r = ipc.call("open_url", {{"url", refused}});
    ASSERT_FALSE(r->ok) << refused;
    EXPECT_TRUE(r->value.get<std::string>().starts_with("Erro ao abrir URL: ")) << r->text;
  }
  opener->fail_launch("sem navegador");
  r = ipc.call("open_url", {{"url", "https://a.example"}});
  EXPECT_EQ(r->value, json("Erro ao abrir URL: sem navegador"));
  EXPECT_EQ(opener->launched().size(), 1u);
}

TEST(SystemCommands, StateInformationAndTheQuietTestRows) {
  auto ipc = system_rows();
  // A reference to the flag the whole program shares, not a copy. Its value is kept and put back,
  // or later tests in the same process would see what this one left there.
  auto& flag = modules::system::DISK_FULL_ACTIVE();
  const bool before = flag.load();
  for (bool raised : {true, false}) {
    flag.store(raised);
    EXPECT_EQ(ipc.call("get_disk_full_state")->value, json(raised));
  }
  flag.store(before);

  auto info = ipc.call("get_system_info");
  ASSERT_TRUE(info && info->ok);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the text; plain json would sort them, and the
  // order could not be checked.
  const auto parsed = nlohmann::ordered_json::parse(info->text);
  for (const auto& [k, v] : parsed.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "os_version", "arch", "hostname"}));

  for (const char* quiet : {"test_sentry_error", "test_sentry_tracing"}) {
    auto r = ipc.call(quiet);
    ASSERT_TRUE(r && r->ok) << quiet;
    EXPECT_EQ(r->text, "null");
  }
  // One harness served all the calls above, so this shows that none of them sent an event to the
  // interface, not just the last two.
  EXPECT_TRUE(ipc.app().events().empty());
}

}  // namespace
}  // namespace tovrel::interface::system
