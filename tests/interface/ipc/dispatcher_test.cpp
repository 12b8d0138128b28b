// The dispatcher: exact name matching, where each run mode runs, one reply per call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "shared/errors.hpp"
#include "support/ipc.hpp"
#include "support/platform/recording_app_handle.hpp"

namespace tovrel::interface::ipc {
namespace {

using nlohmann::json;

// Drives the dispatcher with small tables made on the spot and checks which handler a name
// reaches, on which thread it runs and what the reply sink receives. The matching and argument
// tests share the table below. Others build their own, with handlers that block, throw or
// misbehave. Where replies come from tasks, a test either polls under a lock or passes options
// that run the task inline. The last test uses the program's real table.
CommandTable sample_table() {
  CommandTable t;
  t.add("get_notification_batch_window_secs", RunMode::Async, [] { return 30; });
  // Echoes its argument, so a reply of 5 shows both that this handler ran and that the key was
  // decoded.
  t.add("set_notification_batch_window_secs", RunMode::Async, {"batchWindowSecs"},
        [](std::uint64_t secs) { return secs; });
  t.add("read_file_chunk", RunMode::Async, {"path", "start", "length"},
        [](std::string, std::uint64_t, std::uint64_t) {
          return std::vector<std::uint8_t>{1, 2};
        });
  // An empty optional is still an answer: it is written as null, which the matching test tells
  // apart from a name that is not recognised.
  t.add("get_token", RunMode::Sync, [] { return std::optional<std::string>{}; });
  return t;
}

TEST(Dispatcher, NamesMatchExactly) {
  test::IpcHarness ipc(sample_table());
  struct Case {
    // A std::string and not a C string, because one case holds a NUL byte in the middle.
    std::string name;
    std::optional<std::string> answer;  // the reply's JSON; none: not recognised
  };
  // The near misses change case, add a blank or newline, or drop or repeat the last letter. The
  // NUL case has 11 bytes, get_token plus NUL plus x, and would match get_token if the comparison
  // stopped at the NUL. The 35 letters are one more than the longest name in the table.
  const std::vector<Case> cases = {
      {"get_notification_batch_window_secs", "30"},
      {"Get_notification_batch_window_secs", std::nullopt},
      {"get_notification_batch_window_secs ", std::nullopt},
      {" get_notification_batch_window_secs", std::nullopt},
      {"get_notification_batch_window_sec", std::nullopt},
      {"get_notification_batch_window_secss", std::nullopt},
      {"get_notification_batch_window_secs\n", std::nullopt},
      {std::string("get_token\0x", 11), std::nullopt},
      {"", std::nullopt},
      {std::string(35, 'a'), std::nullopt},
      {"get_token", "null"},
      {"GET_TOKEN", std::nullopt},
  };
  for (const auto& c : cases) {
    // Dumped as JSON so that blanks, the newline and the NUL show up in a failure message.
    SCOPED_TRACE(json(c.name).dump());
    // Every case sends the same key, including the commands that take none: a surplus argument
    // must not disturb the call.
    const auto reply = ipc.call(c.name, json{{"batchWindowSecs", 5}});
    if (!c.answer) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->text, *c.answer);
  }
  // The two 34-byte names differ in their first letter only and reach their own handlers.
  EXPECT_EQ(ipc.call("set_notification_batch_window_secs", json{{"batchWindowSecs", 5}})->text,
            "5");
}

TEST(Dispatcher, UnknownNameAnswersTheShellsText) {
  Dispatcher d(sample_table(), std::make_shared<platform::RecordingAppHandle>());
  std::vector<Reply> replies;
  const auto sink = [&](Reply r) { replies.push_back(r); };
  // The name is get_token with one letter added. dispatch reports an unknown name by returning
  // false and leaves the sink alone, whereas invoke below turns the same miss into an error reply.
  EXPECT_FALSE(d.dispatch("get_tokens", json::object(), sink));
  EXPECT_TRUE(replies.empty());
  d.invoke("get_tokens", json::object(), sink);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0], (Reply{false, R"("Command get_tokens not found")"}));
}

TEST(Dispatcher, ReadFileChunkWithoutLengthNeverRunsItsHandler) {
  test::IpcHarness ipc(sample_table());
  const auto reply = ipc.call("read_file_chunk", json{{"path", "/x"}, {"start", 0}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->value, json("invalid args `length` for command `read_file_chunk`: command "
                               "read_file_chunk missing required key length"));
  // The missing key is found while the arguments are decoded, before the handler is entered, so it
  // never sees a partial set.
  EXPECT_EQ(ipc.handler_starts("read_file_chunk"), 0U);
  EXPECT_EQ(ipc.call("read_file_chunk", json{{"path", "/x"}, {"start", 0}, {"length", 2}})->text,
            "[1,2]");
}

// A synchronous row runs inside the shell's run_on_main, whatever thread delivered the call.
TEST(Dispatcher, SyncRowsRunOnTheMainThread) {
  auto app = std::make_shared<platform::RecordingAppHandle>();
  std::vector<bool> on_main;
  CommandTable t;
  // The context parameter is supplied by the dispatcher and is no argument key, so none is
  // declared for it.
  t.add("is_paused_command", RunMode::Sync, [&](const CallContext& ctx) {
    on_main.push_back(ctx.app()->on_main_thread());
    return false;
  });
  Dispatcher d(std::move(t), app);
  std::optional<Reply> reply;
  // The call arrives on a second thread, so running the handler directly on the caller would not
  // satisfy the test.
  std::thread bridge([&] {
    EXPECT_TRUE(d.dispatch("is_paused_command", json::object(), [&](Reply r) { reply = r; }));
  });
  // Joining first makes it sound to read on_main and reply here without a lock.
  bridge.join();
  EXPECT_EQ(on_main, std::vector<bool>{true});
  EXPECT_EQ(app->run_on_main_calls(), 1U);
  EXPECT_EQ(reply, (Reply{true, "false"}));
}

// Each asynchronous call is its own task, started and left running: a slow call does not hold
// back a later one, and replies come in the order the handlers finish.
TEST(Dispatcher, AsyncCallsRunSideBySide) {
  std::atomic<bool> release{false};
  CommandTable t;
  t.add("get_queue_items", RunMode::Async, {"targetId"}, [&](std::string id) {
    if (id == "slow") {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return id;
  });
  Dispatcher d(std::move(t), std::make_shared<platform::RecordingAppHandle>());
  std::mutex mutex;
  std::vector<std::string> order;
  // Called from the tasks, possibly at once, hence the lock.
  const auto sink = [&](Reply r) {
    std::lock_guard lock(mutex);
    order.push_back(r.json);
  };
  // The slow call goes first and cannot end until release is set further down. If dispatch waited
  // for it, the next line would never be reached.
  EXPECT_TRUE(d.dispatch("get_queue_items", json{{"targetId", "slow"}}, sink));
  EXPECT_TRUE(d.dispatch("get_queue_items", json{{"targetId", "fast"}}, sink));
  // One limit for both loops, so a lost reply ends in a failed comparison and not in an endless
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Released at the end of each pass, which lets the sink in between two looks.
    std::lock_guard lock(mutex);
    if (!order.empty()) break;
  }
  // Set only after the first reply is in, which fixes the order: fast, then slow.
  release = true;
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(mutex);
    if (order.size() == 2) break;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{R"("fast")", R"("slow")"}));
}

// Every recognised call gets exactly one reply, also from a handler that throws, forgets to
// answer or answers twice.
TEST(Dispatcher, ExactlyOneReplyPerCall) {
  CommandTable t;
  t.add("throws_std", RunMode::Async, []() -> int { throw std::runtime_error("boom"); });
  // An int carries no message, so the expected text stops after the command name, while the
  // runtime_error above adds its own.
  t.add("throws_other", RunMode::Sync, []() -> int { throw 42; });
  // A raw handler answers through the invocation itself. Returning without doing so still yields
  // an error reply.
  t.add_raw("forgets", RunMode::Async, {}, [](Invocation&) {});
  // The first answer, 1, is the one delivered. The second value and the late rejection are
  // dropped.
  t.add_raw("answers_twice", RunMode::Sync, {}, [](Invocation& inv) {
    inv.reply.resolve(1);
    inv.reply.resolve(2);
    inv.reply.reject(std::string_view("late"));
  });
  t.add("fails_app_error", RunMode::Async, []() -> std::expected<int, shared::AppError> {
    return std::unexpected(shared::AppError::validation("x"));
  });
  t.add("fails_text", RunMode::Async, []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("Erro ao ler"));
  });
  t.add("succeeds_void", RunMode::Async, []() -> std::expected<void, std::string> { return {}; });
  // The first option replaces the task starter with one that runs the task at once, so replies are
  // complete when dispatch returns.
  Dispatcher d(std::move(t), std::make_shared<platform::RecordingAppHandle>(),
               DispatcherOptions{[](std::string, std::function<void()> task) { task(); }, {}});
  struct Case {
    std::string command;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"throws_std", {false, R"({"Internal":"Falha inesperada no comando `throws_std`: boom"})"}},
      {"throws_other", {false, R"({"Internal":"Falha inesperada no comando `throws_other`"})"}},
      {"forgets", {false, R"({"Internal":"O comando `forgets` terminou sem resposta"})"}},
      {"answers_twice", {true, "1"}},
      {"fails_app_error", {false, R"({"Validation":"x"})"}},
      {"fails_text", {false, R"("Erro ao ler")"}},
      {"succeeds_void", {true, "null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<Reply> replies;
    EXPECT_TRUE(d.dispatch(c.command, json::object(), [&](Reply r) { replies.push_back(r); }));
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0], c.reply);
  }
}

// exit_app waits on the calling thread, then ends the process with 0, and never answers.
TEST(Dispatcher, ExitAppEndsWithoutReply) {
  test::IpcHarness ipc(build_command_table());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ipc.call("exit_app", json{{"ignored", 1}}).has_value());
  // The call itself must last at least the delay, which shows that the wait is not handed to a
  // task.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kExitAppDelay);
  // The recording handle notes the status and the test goes on, so one entry means one request to
  // end.
  EXPECT_EQ(ipc.app().exit_statuses(), std::vector<int>{0});
}

}  // namespace
}  // namespace tovrel::interface::ipc
