// When the program runs through the bridge, the bridge's command line, and the dialogs of a
// shell without a display.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "main/bridge/bridge_mode.hpp"
#include "main/bridge/dialog_broker.hpp"
#include "support/eventually.hpp"

namespace tovrel::main::bridge {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of the map, so a reader built from a temporary map
// stays valid. An unset name gives nullopt, while a name set to nothing gives an empty string.
EnvReader reader(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(BridgeMode, DisplayAndForcedBridgeFromTheEnvironment) {
  struct Case {
    Env env;
    bool missing;
    bool forced;
  };
  // Either display variable is enough, but one set to an empty string counts as missing. Only the
  // value "1" is shown to force the bridge: "yes" does not.
  const std::vector<Case> cases = {
      {{}, true, false},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true, false},
      {{{"DISPLAY", ":0"}}, false, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, false, false},
      {{{"DISPLAY", ":0"}, {"TOVREL_BRIDGE", "1"}}, false, true},
      {{{"TOVREL_BRIDGE", "yes"}}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_missing(reader(c.env)), c.missing);
    EXPECT_EQ(bridge_forced(reader(c.env)), c.forced);
  }
}

TEST(BridgeMode, CommandLine) {
  using Args = std::vector<std::string>;
  const auto none = reader({});
  auto parsed = parse_bridge_args(Args{"app", "--bridge-port", "8431", "--bridge-test"}, none);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port, 8431);
  EXPECT_TRUE(parsed->test_mode);
  parsed = parse_bridge_args(Args{"app"}, none);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port, std::nullopt);
  EXPECT_FALSE(parsed->test_mode);
  // Port 0 is a valid request and stays distinct from no port at all, which leaves nullopt.
  EXPECT_EQ(parse_bridge_args(Args{"app", "--bridge-port", "0"}, none)->port, 0);
  // After --upload every argument is a file, even one that looks like a flag.
  parsed = parse_bridge_args(Args{"app", "--upload", "--bridge-test", "--bridge-port", "x"}, none);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->test_mode);
  EXPECT_EQ(parsed->port, std::nullopt);
  parsed =
      parse_bridge_args(Args{"app", "--upload", "/a.jpg"}, reader({{"TOVREL_BRIDGE_TEST", "1"}}));
  // The environment variable turns test mode on by itself, even where --upload has ended the
  // flags.
  EXPECT_TRUE(parsed->test_mode);
  // A missing value, 65536 (one past the highest port), a negative number and trailing letters
  // each fail the whole parse, instead of falling back to no port.
  for (const auto& bad :
       {Args{"app", "--bridge-port"}, Args{"app", "--bridge-port", "65536"},
        Args{"app", "--bridge-port", "-1"}, Args{"app", "--bridge-port", "80a"}}) {
    EXPECT_FALSE(parse_bridge_args(bad, none).has_value());
  }
}

TEST(DialogBroker, AnswersMustFitTheDialog) {
  struct Case {
    DialogKind kind;
    nlohmann::json answer;
    bool accepted;
  };
  // Null is a valid answer for the two pickers but not for a question, which takes only a boolean.
  // Inner braces build a JSON array: Open takes one if its elements are all strings, Folder
  // refuses even a single path in one.
  const std::vector<Case> cases = {
      {DialogKind::Ask, true, true},
      {DialogKind::Ask, "yes", false},
      {DialogKind::Ask, nullptr, false},
      {DialogKind::Open, nullptr, true},
      {DialogKind::Open, "/a.jpg", true},
      {DialogKind::Open, {"/a.jpg", "/b.mp4"}, true},
      {DialogKind::Open, {"/a.jpg", 3}, false},
      {DialogKind::Open, true, false},
      {DialogKind::Folder, "/fotos", true},
      {DialogKind::Folder, nullptr, true},
      {DialogKind::Folder, {"/fotos"}, false},
  };
  for (const auto& c : cases) {
    // A fresh broker for each case keeps an accepted answer from staying queued for the next.
    DialogBroker broker(DialogBroker::Mode::Scripted);
    EXPECT_EQ(broker.script(c.kind, c.answer).has_value(), c.accepted) << c.answer.dump();
  }
}

TEST(DialogBroker, ClosingEndsEveryWaitingDialogWithoutAnAnswer) {
  DialogBroker broker(DialogBroker::Mode::Page);
  platform::FolderPick pick;
  // This and the "x" below start as the opposite of what is expected, so the final checks prove
  // that the calls returned and wrote their results.
  bool asked = true;
  nlohmann::json opened = "x";
  std::thread a([&] { pick = broker.pick_folder("Pasta"); });
  std::thread b([&] {
    shell::AskDialog dialog;
    dialog.message = "Excluir?";
    asked = broker.ask(dialog);
  });
  std::thread c([&] { opened = broker.open({}); });
  // Closing before all three dialogs wait would leave a late one to meet an already closed broker,
  // which is the separate check at the end.
  ASSERT_TRUE(test::eventually([&] { return broker.pending().size() == 3; }));
  broker.close();
  // The threads write to this test's locals, so they are joined before the results are read.
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(pick, platform::FolderPick::lost());
  EXPECT_FALSE(asked);
  EXPECT_TRUE(opened.is_null());
  // A closed broker answers at once; if it queued this dialog, the test would hang, as nobody is
  // left to answer.
  EXPECT_EQ(broker.pick_folder("again"), platform::FolderPick::lost());
}

}  // namespace
}  // namespace tovrel::main::bridge
