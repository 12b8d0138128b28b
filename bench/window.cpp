// The desktop window, on a display (tests/support/desktop-session build/test-work <this>):
// - the round trip of 1,000 `is_paused_command` calls made one after the other by the page
//   through the window's message handler and the real dispatcher (median and p99, timed in the
//   page);
// - the proportional memory (PSS, /proc/PID/smaps_rollup) of the program with the fixture page,
//   summed over its UI process and its WebKit child processes, beside a minimal WebKitGTK
//   program that loads the same page, summed the same way;
// - the same for the program with the real interface on an album's page, signed in against the
//   fake service binary.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "context/app_config.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "main/shell/window_ipc.hpp"
#include "main/shell/window_shell.hpp"
#include "support/child_process.hpp"
#include "support/fixture_assets.hpp"
#include "support/main_loop.hpp"
#include "support/proc_stats.hpp"
#include "support/program_bridge.hpp"
#include "support/test_dirs.hpp"

// Last: the X headers define words such as None and True as macros.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using test::pump_until;

constexpr int kCalls = 1000;
// Memory is read once the pages have loaded and the processes have settled.
constexpr auto kSettle = 5s;

std::filesystem::path bench_dir(const std::string& name) {
  const auto dir = test::work_root() / "bench-window" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string page_json(WebKitWebView* view, const char* body) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, nullptr)) {
          gchar* text = jsc_value_to_json(value, 0);
          r->text = text != nullptr ? text : "null";
          g_free(text);
          g_object_unref(value);
        }
        r->done = true;
      },
      &result);
  pump_until([&] { return result.done; }, 120s);
  return result.text;
}

// Each call is sent once the previous reply reached the page, so the time between two calls
// reaching the back end is one whole round trip: its median and p99 in microseconds.
void count_round_trips(benchmark::State& state,
                       const std::vector<std::chrono::steady_clock::time_point>& starts) {
  std::vector<double> trips;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    trips.push_back(std::chrono::duration<double, std::micro>(starts[i] - starts[i - 1]).count());
  }
  std::sort(trips.begin(), trips.end());
  state.counters["median_us"] = trips[trips.size() / 2];
  state.counters["p99_us"] = trips[trips.size() * 99 / 100];
}

void BM_WindowIpcRoundTrip(benchmark::State& state) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    state.SkipWithError("no display");
    return;
  }
  static const context::AppContext app(context::app_config(), context::embedded_fixture());
  main::shell::WindowShellOptions options;
  options.app_data_dir = bench_dir("ipc");
  auto shell = *main::shell::WindowShell::create(app, options);
  // Timed at the dispatcher (the page's own clock counts whole milliseconds only).
  std::vector<std::chrono::steady_clock::time_point> starts;
  interface::ipc::DispatcherOptions hooks;
  hooks.on_handler_start = [&](std::string_view command) {
    if (command == "is_paused_command") starts.push_back(std::chrono::steady_clock::now());
  };
  interface::ipc::Dispatcher dispatcher(interface::ipc::create_invoke_handler(shell, hooks));
  main::shell::WindowIpc ipc(shell, dispatcher);
  shell->start();
  pump_until([&] {
    return page_json(shell->web_view(), "return document.documentElement.dataset.booted ?? null") ==
           "\"true\"";
  });
  // Arg 1: the same calls posted straight to the message handler, awaiting its promise, which
  // tells what the page's client adds to the round trip.
  const char* through_client =
      "for (let i = 0; i < 1000; i++) {"
      "  await window.__tovrelFixture.invoke('is_paused_command'); }"
      "return true;";
  const char* bare =
      "const handler = window.webkit.messageHandlers.tovrel;"
      "for (let i = 0; i < 1000; i++)"
      "  await handler.postMessage({id: 1e9 + i, cmd: 'is_paused_command', args: {}});"
      "return true;";
  for (auto _ : state) {
    starts.clear();
    const auto began = std::chrono::steady_clock::now();
    const auto text = page_json(shell->web_view(), state.range(0) == 1 ? bare : through_client);
    const auto total = std::chrono::steady_clock::now() - began;
    if (text != "true" || starts.size() != static_cast<std::size_t>(kCalls)) {
      state.SkipWithError("the page did not make every call");
      break;
    }
    count_round_trips(state, starts);
    state.counters["mean_us"] =
        std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(kCalls);
  }
  shell->stop();
}
BENCHMARK(BM_WindowIpcRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// WebKit's own floor, beside the window's path: a handler of the bench's own in the same page
// that answers through postMessage's promise (no script run for the reply, no dispatcher).
void BM_WebKitReplyFloor(benchmark::State& state) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    state.SkipWithError("no display");
    return;
  }
  static const context::AppContext app(context::app_config(), context::embedded_fixture());
  main::shell::WindowShellOptions options;
  options.app_data_dir = bench_dir("reply-floor");
  auto shell = *main::shell::WindowShell::create(app, options);
  shell->start();
  pump_until([&] {
    return page_json(shell->web_view(), "return document.documentElement.dataset.booted ?? null") ==
           "\"true\"";
  });
  static std::vector<std::chrono::steady_clock::time_point> starts;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell->web_view());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchfloor",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::benchfloor",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     starts.push_back(std::chrono::steady_clock::now());
                     JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(value), FALSE);
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  for (auto _ : state) {
    starts.clear();
    const auto text = page_json(shell->web_view(),
                                "const h = window.webkit.messageHandlers.benchfloor;"
                                "for (let i = 0; i < 1000; i++) await h.postMessage({id: i});"
                                "return true;");
    if (text != "true" || starts.size() != static_cast<std::size_t>(kCalls)) {
      state.SkipWithError("the page did not make every call");
      break;
    }
    count_round_trips(state, starts);
  }
  shell->stop();
}
BENCHMARK(BM_WebKitReplyFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

long measure(const std::string& program, const std::string& ready_text, const std::string& name) {
  const auto home = bench_dir(name);
  test::ChildProcess child(
      program, {}, {{"XDG_DATA_HOME", home.string()}, {"SENTRY_DSN", ""}, {"TOVREL_LOG", "info"}},
      home / "out.log");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (child.output().find(ready_text) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(kSettle);
  const long kib = test::tree_pss_kib(child.pid());
  child.signal(SIGKILL);
  return kib;
}

void BM_WindowPss(benchmark::State& state) {
  for (auto _ : state) {
    const long program = measure(TOVREL_PROGRAM_BIN, "[Main] - janela principal criada", "program");
    const long minimal = measure(TOVREL_MINIMAL_WEBVIEW_BIN, "ready", "minimal");
    state.counters["program_pss_kib"] = static_cast<double>(program);
    state.counters["minimal_pss_kib"] = static_cast<double>(minimal);
    state.counters["ratio"] =
        minimal > 0 ? static_cast<double>(program) / static_cast<double>(minimal) : 0;
  }
}
BENCHMARK(BM_WindowPss)->Iterations(1)->Unit(benchmark::kMillisecond);

// The real interface's album page in the program's window. Where the album list puts the title
// of its only album, which opens the album's page, in the 1400 x 900 window centred on the
// 1920 x 1080 display (see albums.png when the layout changes).
constexpr int kAlbumRowX = 260 + 175;
constexpr int kAlbumRowY = 90 + 294;

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

void screenshot(const std::filesystem::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot == nullptr) return;
  gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

void click(int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

// Signed in through the token the program keeps in its file (a first run in bridge mode
// stored it), the album opened by a click on its row; both programs run without a session bus,
// so that no keyring is asked.
void BM_WindowAlbumPagePss(benchmark::State& state) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    state.SkipWithError("no display");
    return;
  }
  const std::string token = "3101|window-bench-token";
  const nlohmann::json seed = {
      {"users",
       {{{"id", 3101},
         {"nome", "Fotógrafa da janela"},
         {"email", "janela@estudio.com.br"},
         {"password", "senha-da-janela"},
         {"token", token}}}},
      {"targets",
       {{{"id", "8201"}, {"kind", "album"}, {"title", "Casamento na janela"}, {"owner", 3101}}}}};
  for (auto _ : state) {
    const auto dir = bench_dir("album-page");
    auto fake = test::start_fake_service(TOVREL_FAKE_SERVICE_BIN, dir / "service", seed);
    if (!fake) {
      state.SkipWithError("the fake service did not start");
      return;
    }
    {
      auto bridge = test::BridgeProgram::start(TOVREL_UPLOADER_BIN, dir, fake->api_url);
      if (!bridge || !bridge->ipc("store_token", {{"token", token}}).value("ok", false)) {
        state.SkipWithError("the token was not stored");
        return;
      }
      bridge->process().signal(SIGTERM);
      bridge->process().wait_exit(10s);
    }
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::ChildProcess program(TOVREL_UPLOADER_BIN, {}, test::program_env(dir, fake->api_url),
                               dir / "window.log");
    // Waits for the page's request to reach the fake, then shows what the window drew.
    const auto reached = [&](std::string_view request, std::chrono::seconds limit, const char* png,
                             std::string_view missing) {
      const bool asked =
          wait_until([&] { return fake->requests().find(request) != std::string::npos; }, limit);
      std::this_thread::sleep_for(kSettle);
      screenshot(dir / png);
      if (!asked) state.SkipWithError((std::string(missing) + "; see " + dir.string()).c_str());
      return asked;
    };
    if (!reached("/albuns", 90s, "albums.png", "the album list was not asked for")) return;
    click(kAlbumRowX, kAlbumRowY);
    if (!reached("8201", 30s, "album-page.png", "the album page did not open")) return;
    const long window = test::tree_pss_kib(program.pid());
    program.signal(SIGKILL);
    const long minimal = measure(TOVREL_MINIMAL_WEBVIEW_BIN, "ready", "minimal-no-bus");
    // The same bundle in the bare view: what the interface itself costs the web process.
    const long same_bundle = measure(TOVREL_MINIMAL_WEBVIEW_APP_BIN, "ready", "minimal-app-no-bus");
    state.counters["program_pss_kib"] = static_cast<double>(window);
    state.counters["minimal_pss_kib"] = static_cast<double>(minimal);
    state.counters["ratio"] =
        minimal > 0 ? static_cast<double>(window) / static_cast<double>(minimal) : 0;
    state.counters["minimal_app_pss_kib"] = static_cast<double>(same_bundle);
    state.counters["ratio_same_bundle"] =
        same_bundle > 0 ? static_cast<double>(window) / static_cast<double>(same_bundle) : 0;
  }
}
BENCHMARK(BM_WindowAlbumPagePss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
