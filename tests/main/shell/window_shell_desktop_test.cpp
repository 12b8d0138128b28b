// The desktop window on a virtual display: a real WebKitGTK view showing the fixture interface
// from app://localhost, with the program's real dispatcher behind its message handler.
#include "main/shell/window_shell.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/app_config.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "main/setup.hpp"
#include "main/shell/window_dialogs.hpp"
#include "main/shell/window_ipc.hpp"
#include "platform/desktop/tray_host.hpp"
#include "support/fake_api.hpp"
#include "support/fixture_assets.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/private_bus.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::main::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::pump_until;

// Built on the first call and kept until the process ends, so later openings in the same run share
// one context and do not load the assets again.
const context::AppContext& fixture_context() {
  static const context::AppContext context(context::app_config(), context::embedded_fixture());
  return context;
}

// What the program embeds: the interface once it is built, else the fixture.
const context::AppContext& program_context() {
  static const context::AppContext context(context::app_config(), context::embedded_app());
  return context;
}

// The snapshot is asynchronous: the main loop is pumped until the callback has stored the surface.
// The ASSERT macros need a void function and return from this helper alone, so the calling test
// goes on after a failure here. The expected width is in surface pixels, which equal the window's
// logical width at a scale of 1.
void save_snapshot(WebKitWebView* view, const std::string& name, int expected_width) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        // No GError is asked for, so a failed snapshot shows up as a null surface, which the
        // caller checks. A surface that is returned belongs to the caller and has to be destroyed.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(pump_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  const auto file = test::work_root() / "screenshots" / name;
  fs::create_directories(file.parent_path());
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(shot.surface), expected_width);
  cairo_surface_destroy(shot.surface);
}

// Where on_script_done puts the outcome of one call. Until done is set the call is still running;
// afterwards value is filled on success and error when the script threw or its promise was
// rejected. The callback gets a bare pointer to it, so it has to outlive the call.
struct ScriptResult {
  bool done = false;
  std::optional<json> value;
  std::string error;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<ScriptResult*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    // The finish call returns null when the script throws or rejects, normally with the reason in
    // error. g_clear_error accepts an error that was not set.
    out->error = error != nullptr ? error->message : "no value";
    g_clear_error(&error);
  } else {
    // A body without a return statement yields undefined, which JSON cannot express. It is read as
    // null, so a test sees the same value for both.
    if (jsc_value_is_undefined(value)) {
      out->value = json(nullptr);
    } else {
      gchar* text = jsc_value_to_json(value, 0);
      out->value = text != nullptr ? json::parse(text) : json(nullptr);
      g_free(text);
    }
    // The finish call hands over a reference, and the text taken from the value is a separate
    // allocation with its own g_free.
    g_object_unref(value);
  }
  out->done = true;
}

// Records the page's calls instead of running them; each can be answered later.
struct HeldCalls {
  std::mutex mutex;
  // Each entry pairs a message with the callback that answers it. Entries are appended and not
  // removed, even once answered, so an index from named() stays valid for answer().
  std::vector<std::pair<json, WindowShell::Reply>> calls;

  WindowShell::MessageHandler handler() {
    return [this](std::string text, WindowShell::Reply reply) {
      std::lock_guard lock(mutex);
      calls.emplace_back(json::parse(text), std::move(reply));
    };
  }
  // The calls of one command (the page's own subscriptions are held too).
  std::vector<std::size_t> named(const std::string& cmd) {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].first.value("cmd", "") == cmd) out.push_back(i);
    }
    return out;
  }
  void answer(std::size_t index, const std::string& envelope) {
    // The callback is copied under the lock and run after the lock is released. Were it run
    // inside, a reply that led straight back into handler() would block on the same non-recursive
    // mutex.
    WindowShell::Reply reply;
    {
      std::lock_guard lock(mutex);
      reply = calls.at(index).second;
    }
    reply(envelope);
  }
};

// Each test opens its own window with open() and then drives it from the test thread. Nothing in
// GTK or the page moves unless the main loop runs, so the helpers wait by pumping the loop, not by
// sleeping. Calls go either through dispatcher_ and ipc_ or to a handler the test supplies.
class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable holds the reason why no display can be used. A skip in SetUp keeps the test
    // body from running, but TearDown still runs, so close() has to cope with members that were
    // not created.
    if (const char* why = std::getenv("TOVREL_DESKTOP_UNAVAILABLE")) GTEST_SKIP() << why;
    // Taken once for each test and not for each open(), so a second open() in the same test finds
    // what the first one stored.
    data_dir_ = test::fresh_dir("window-shell");
  }

  void TearDown() override { close(); }

  // The window with the program's dispatcher (or `handler` in its place), its page loaded.
  void open(WindowShell::MessageHandler handler = {}) {
    // The options are handed over at creation, so a test that wants another page_reload_spacing_
    // must set it before open(). Links are collected in opened_ instead of starting a browser, and
    // exit_process does nothing, so the shell cannot end the test run through it.
    WindowShellOptions options;
    options.app_data_dir = data_dir_;
    options.open_external = [this](const std::string& url) { opened_.push_back(url); };
    options.exit_process = [](int) {};
    options.page_reload_spacing = page_reload_spacing_;
    auto created = WindowShell::create(fixture_context(), std::move(options));
    ASSERT_TRUE(created) << created.error();
    shell_ = *created;
    // With a handler of its own a test gets no dispatcher and no WindowIpc: the page's calls stay
    // unanswered unless the test replies to them.
    if (handler) {
      shell_->set_message_handler(std::move(handler));
    } else {
      dispatcher_ = std::make_unique<interface::ipc::Dispatcher>(
          interface::ipc::create_invoke_handler(shell_));
      ipc_ = std::make_unique<WindowIpc>(shell_, *dispatcher_);
    }
    // Started after the message side is set up, because the page calls the program while it boots.
    shell_->start();
    // The fixture marks its document once its script has run. Before that the expression gives
    // null, or a script_error object while there is no usable page, and neither equals "true", so
    // polling goes on.
    ASSERT_TRUE(pump_until([&] {
      return js("return document.documentElement.dataset.booted ?? null") == json("true");
    })) << "the fixture page did not boot";
  }

  // The order matters: ipc_ was built on both the shell and the dispatcher, so it goes first, and
  // the shell is stopped before its reference is dropped. Calling this twice does no harm, which
  // TearDown needs after a test that has closed the window itself.
  void close() {
    ipc_.reset();
    dispatcher_.reset();
    if (shell_) {
      shell_->stop();
      shell_.reset();
    }
  }

  // The default of 10 s applies unless a test assigns another value before open().
  std::chrono::milliseconds page_reload_spacing_{10000};

  // The body of an async function run in the page; its JSON value.
  json js(const std::string& body, GVariant* args = nullptr) {
    ScriptResult result;
    // The entries of args become variables of the function body, so a text with quotes or markup
    // can be passed without being pasted into the source. The -1 tells WebKit that the body ends
    // at its null character.
    webkit_web_view_call_async_javascript_function(shell_->web_view(), body.c_str(), -1, args,
                                                   nullptr, nullptr, nullptr, on_script_done,
                                                   &result);
    EXPECT_TRUE(pump_until([&] { return result.done; })) << body;
    // A failed script is returned as an object and not thrown. A comparison with the expected
    // value then fails with the reason printed, while page_until() takes it as "not yet" and asks
    // again.
    if (!result.value) return json{{"script_error", result.error}};
    return *result.value;
  }

  // Waits until the page's expression is true.
  bool page_until(const std::string& expression) {
    return pump_until([&] { return js("return Boolean(" + expression + ")") == json(true); });
  }

  // Posts as the page's client does and keeps every reply that arrives through the message's
  // promise (a message left unanswered settles it with nothing).
  void install_receiver() {
    // Both names live on the page's window object, so a reload removes them and this must be
    // called again. The optional chaining in message?.id lets a test post something that is not an
    // object, and the empty rejection handler keeps a refused message from raising an error in the
    // page.
    js("window.__replies = []; window.__post = (message) => "
       "webkit.messageHandlers.tovrel.postMessage(message).then((envelope) => {"
       "  if (envelope != null) window.__replies.push({id: message?.id, envelope}); }, () => {});");
  }

  fs::path data_dir_;
  std::shared_ptr<WindowShell> shell_;
  std::unique_ptr<interface::ipc::Dispatcher> dispatcher_;
  std::unique_ptr<WindowIpc> ipc_;
  // The links passed to open_external, in the order they came.
  std::vector<std::string> opened_;
};

TEST_F(WindowShellTest, WindowOpensAsConfiguredCentredAndKeepsItsMinimumSize) {
  open();
  GtkWindow* window = shell_->gtk_window();
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Tovrel Uploader");
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) == TRUE; }));
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1400);
  EXPECT_EQ(height, 900);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  // Centred on the monitor: on a 1920x1080 screen the corner is expected at 260, 90. Two pixels of
  // tolerance are left for rounding and placement.
  EXPECT_NEAR(x, (screen.width - 1400) / 2, 2);
  EXPECT_NEAR(y, (screen.height - 900) / 2, 2);
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_TRUE(shell_->has_window(platform::kMainWindow));
  ASSERT_TRUE(shell_->default_window_icon());
  EXPECT_EQ(shell_->default_window_icon()->width, 32U);

  // 300x200 lies below the minimum on both sides. The resize takes effect later in the main loop,
  // so the test waits for the width to leave 1400 and then expects the minimum, 800x600, in place
  // of the size it asked for.
  gtk_window_resize(window, 300, 200);
  EXPECT_TRUE(pump_until([&] {
    int w = 0;
    int h = 0;
    gtk_window_get_size(window, &w, &h);
    return w != 1400;
  }));
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
}

TEST_F(WindowShellTest, PageIsTheAppOriginInASecureContextWithItsCrossoriginModule) {
  open();
  EXPECT_EQ(js("return location.origin"), json("app://localhost"));
  // Browsers offer crypto.randomUUID, called at the end of this test, in secure contexts alone.
  // The custom scheme therefore has to count as one.
  EXPECT_EQ(js("return window.isSecureContext"), json(true));
  // The fixture's entry is a crossorigin module that imports a second one.
  EXPECT_EQ(js("return document.querySelector('script[type=module]').crossOrigin"),
            json("anonymous"));
  EXPECT_EQ(js("return document.querySelector('h1').textContent"), json("Tovrel Uploader"));
  EXPECT_TRUE(page_until("document.documentElement.dataset.listening === 'true'"));
  EXPECT_EQ(js("return typeof crypto.randomUUID()"), json("string"));
}

TEST_F(WindowShellTest, CommandsRoundTripThroughTheDispatcherAndErrorsComeBackRaw) {
  open();
  const auto info = js("return await window.__tovrelFixture.invoke('get_system_info')");
  for (const auto* key : {"os", "os_version", "arch", "hostname"}) {
    EXPECT_TRUE(info.contains(key)) << key << " in " << info;
  }
  const auto locale = js("return await window.__tovrelFixture.invoke('get_system_locale')");
  // The locale depends on the machine that runs the test, so any of the five languages is
  // accepted.
  EXPECT_TRUE(locale == "pt" || locale == "en" || locale == "es" || locale == "fr" ||
              locale == "it")
      << locale;
  EXPECT_EQ(js("return await window.__tovrelFixture.invoke('get_cli_args')"), json::array());
  // The call is pasted in as JavaScript source, so callers bring their own quotes. The caught
  // value is returned as it is, which shows that a command's error reaches the page as plain text
  // and not wrapped in an Error object; "resolved" marks a call that went through.
  const auto refusal = [&](const std::string& call) {
    return js("try { await window.__tovrelFixture.invoke(" + call +
              "); return 'resolved'; } "
              "catch (e) { return e; }");
  };
  EXPECT_EQ(refusal("'no_such_command'"), json("Command no_such_command not found"));
  EXPECT_EQ(refusal("'plugin:fs|read_file', {path: '/etc/passwd'}"),
            json("plugin:fs|read_file not allowed by ACL"));
  // The opener opens folders only.
  const auto not_a_folder = refusal("'plugin:opener|open_path', {path: '/etc/hostname'}");
  // The wording of this refusal is left open: it has to be a text and must not be the success
  // marker.
  EXPECT_TRUE(not_a_folder.is_string() && not_a_folder != json("resolved")) << not_a_folder;
}

TEST_F(WindowShellTest, EventsFromAnyThreadReachThePage) {
  open();
  // The page must have subscribed first, because the test counts on the event reaching a listener
  // that is already there.
  ASSERT_TRUE(page_until("document.documentElement.dataset.listening === 'true'"));
  // join() blocks the GTK thread, so emit() has to return without that thread's help. The event
  // reaches the page afterwards, when page_until() pumps the loop again.
  std::thread worker([&] { (void)shell_->emit("system:disk_full", {{"active", true}}); });
  worker.join();
  ASSERT_TRUE(page_until("window.__tovrelFixture.events.length > 0"));
  EXPECT_EQ(js("return window.__tovrelFixture.events[0]"),
            (json{{"event", "system:disk_full"}, {"payload", {{"active", true}}}}));
}

TEST_F(WindowShellTest, ClosingTheWindowHidesIt) {
  test::LogCapture logs;
  open();
  // The shell keeps the close handler, so a strong pointer captured in it would make the shell own
  // itself and outlive close().
  std::weak_ptr<platform::AppHandle> weak = shell_;
  ASSERT_TRUE(shell_->on_close_requested(platform::kMainWindow,
                                         [weak] { return on_main_window_close(*weak.lock()); }));
  GtkWindow* window = shell_->gtk_window();
  // Waiting for the window to be mapped makes the later invisible state a result of the close, not
  // of a window that had yet to appear.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) == TRUE; }));
  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) == FALSE; }));
  EXPECT_EQ(shell_->gtk_window(), window) << "the window must survive a close";
  EXPECT_FALSE(logs->matching("[Main] - escondendo janela (clique no botão fechar)").empty());
  // The tray and a second launch bring it back with its page.
  ASSERT_TRUE(shell_->show_window(platform::kMainWindow));
  ASSERT_TRUE(shell_->focus_window(platform::kMainWindow));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(js("return document.documentElement.dataset.booted"), json("true"));
}

// The page's timers of 1 s to 10 s pause while its document is hidden: a hidden window tells
// its page so, and showing it again tells it at once.
TEST_F(WindowShellTest, AHiddenWindowsPageIsHidden) {
  open();
  GtkWindow* window = shell_->gtk_window();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) == TRUE; }));
  ASSERT_TRUE(page_until("document.visibilityState === 'visible'"));
  // The listener is added once the page is visible, so changes during start-up are left out and
  // the list holds just what hide_window() and show_window() cause.
  js("window.__changes = []; document.addEventListener('visibilitychange', () => "
     "window.__changes.push(document.visibilityState))");
  EXPECT_TRUE(shell_->main_window_shown());
  ASSERT_TRUE(shell_->hide_window(platform::kMainWindow));
  ASSERT_TRUE(page_until("document.visibilityState === 'hidden'"));
  // The shell says so too: figures sent only for the page's eyes wait (the tray's).
  EXPECT_FALSE(shell_->main_window_shown());
  ASSERT_TRUE(shell_->show_window(platform::kMainWindow));
  ASSERT_TRUE(page_until("document.visibilityState === 'visible'"));
  EXPECT_TRUE(shell_->main_window_shown());
  // Exactly one change each way: a repeated notice would make the page's handlers run twice.
  EXPECT_EQ(js("return window.__changes"), (json{"hidden", "visible"}));
}

// A change of the display's scale (1x to 2x doubles the pixels of the same logical size) keeps
// the window within its screen: grown past the 1920x1080 screen, a scale notice shrinks it.
TEST_F(WindowShellTest, AScaleChangeKeepsTheWindowWithinItsScreen) {
  test::LogCapture logs;
  open();
  GtkWindow* window = shell_->gtk_window();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) == TRUE; }));
  const auto size = [&] {
    WindowSize s;
    gtk_window_get_size(window, &s.width, &s.height);
    return s;
  };
  // The work area is the part of the monitor that panels leave free, so it can be smaller than the
  // screen itself.
  GdkRectangle area{};
  gdk_monitor_get_workarea(
      gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                        gtk_widget_get_window(GTK_WIDGET(window))),
      &area);
  // The window cannot go below 800x600. On a smaller work area the shrink expected further down
  // would be impossible.
  ASSERT_GT(area.width, 800);
  ASSERT_GT(area.height, 600);
  // A notice while it fits changes nothing.
  const auto before = size();
  // The display's scale does not really change: the property notice is raised by hand, which runs
  // the same handler.
  g_object_notify(G_OBJECT(window), "scale-factor");
  EXPECT_EQ(size(), before);

  // Both sides go past the work area: with 1920x1080 free the window grows to 2400x1500, and the
  // notice has to bring it back to 1920x1080. The grown size is awaited first, or the notice could
  // arrive while the window still fits.
  gtk_window_resize(window, area.width + 480, area.height + 420);
  ASSERT_TRUE(pump_until([&] {
    return size() == WindowSize{area.width + 480, area.height + 420};
  }));
  g_object_notify(G_OBJECT(window), "scale-factor");
  ASSERT_TRUE(pump_until([&] {
    return size() == WindowSize{area.width, area.height};
  })) << size().width
      << "x" << size().height;
  // One line in the log: the first notice, which found a window that fitted, must not have written
  // any.
  EXPECT_EQ(logs->matching("janela ajustada à tela após mudança de escala").size(), 1U);
}

// The page processes WebKit started for this test process.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Processes are the entries of /proc whose names are all digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // A stat line reads "4242 (name) S 4100 ...". The name may itself hold spaces and parentheses,
    // so it is taken from the first "(" to the last ")" instead of splitting the line at spaces.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    // A process can end between the listing and the read. The text is then empty and the entry is
    // skipped.
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skipping two characters passes the ")" and the space after it, which leaves the state letter
    // and then the parent's process id.
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // Linux keeps 15 characters of a process name, so WebKitWebProcess appears without its last
    // letter. The parent check leaves out page processes of other programs and of other test runs.
    if (parent == ::getpid() && text.substr(open + 1, close - open - 1) == "WebKitWebProces") {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// A page process that dies (a crash, the system's out-of-memory killer) leaves no blank window:
// the interface loads again at once with a warning, and a second death within the spacing
// reloads once the spacing has passed.
TEST_F(WindowShellTest, APageWhoseProcessDiedIsLoadedAgain) {
  test::LogCapture logs;
  // Set before open(), which hands it to the shell. It is short enough for the test to wait out,
  // yet long enough for the second death to be expected inside it.
  page_reload_spacing_ = 1500ms;
  open();
  const auto reloading = [&] {
    return logs->matching("[Shell] o processo da página terminou; recarregando a interface");
  };
  for (std::size_t death = 1; death <= 2; ++death) {
    SCOPED_TRACE(death);
    // Marks the old document. Without this the wait below could be met by the page that is about
    // to be killed, whose flag already says "true".
    js("document.documentElement.dataset.booted = 'old'");
    const auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    // SIGKILL cannot be caught, so the process gets no chance to clean up, just as in a real
    // crash.
    for (const auto pid : processes) ::kill(pid, SIGKILL);
    // The count of log lines must equal the number of this death: one reload for each, neither
    // missed nor doubled.
    ASSERT_TRUE(pump_until([&] { return reloading().size() == death; }));
    ASSERT_TRUE(page_until("document.documentElement.dataset.booted === 'true'"))
        << "the interface did not load again";
  }
  const auto lines = reloading();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].level, telemetry::Level::Warn);
  const auto waited = [](const telemetry::Event& e) {
    const auto* field = e.find("em_ms");
    return field != nullptr ? telemetry::value_text(field->value) : std::string("?");
  };
  // em_ms is the delay before the reload. The first death finds no earlier reload to keep away
  // from, so the delay is 0; the second falls within the 1500 ms and has to wait for what is left
  // of them.
  EXPECT_EQ(waited(lines[0]), "0");
  EXPECT_NE(waited(lines[1]), "0") << "the second reload waits for the spacing";
  // The window works as before: its calls are answered.
  EXPECT_EQ(js("return await window.__tovrelFixture.invoke('is_paused_command')"), json(false));
}

// Asks of the window manager that the window be minimised (there is none on the virtual
// display to do it): the X client messages WM_CHANGE_STATE to IconicState sent to the root.
class IconifyRequests {
 public:
  IconifyRequests() {
    root_ = gdk_get_default_root_window();
    // Minimise requests are sent to the root window for whoever listens to its substructure
    // events, so this client has to select them. The events GDK already listens to are kept by
    // or-ing the masks.
    gdk_window_set_events(
        root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_SUBSTRUCTURE_MASK));
    // Every window's events: the message names the window to minimise, not the root.
    gdk_window_add_filter(nullptr, &IconifyRequests::filter, this);
  }
  // The filter is found again by the same function and data pointer. Left installed, it would be
  // called with the address of a destroyed object.
  ~IconifyRequests() { gdk_window_remove_filter(nullptr, &IconifyRequests::filter, this); }
  // GDK holds this object's address, so a copy would not be registered and would count nothing.
  IconifyRequests(const IconifyRequests&) = delete;
  IconifyRequests& operator=(const IconifyRequests&) = delete;
  int count() const { return count_; }

 private:
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<IconifyRequests*>(data);
    const auto* event = static_cast<XEvent*>(native);
    constexpr long kIconicState = 3;
    // The first data word of the message carries the requested state, so requests for another
    // state are not counted.
    if (event->type == ClientMessage &&
        event->xclient.message_type == gdk_x11_get_xatom_by_name("WM_CHANGE_STATE") &&
        event->xclient.data.l[0] == kIconicState) {
      ++self->count_;
    }
    // The event is passed on, so counting does not change how GDK handles it.
    return GDK_FILTER_CONTINUE;
  }
  GdkWindow* root_ = nullptr;
  int count_ = 0;
};

// A stand-in for the desktop's tray host: the status-notifier watcher on the session bus,
// answering that a host is registered.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)";

std::unique_ptr<test::BusService> fake_tray_host() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus there is nothing to register on: the result is null, which the test
  // asserts against before it uses the host.
  if (address == nullptr) return nullptr;
  return std::make_unique<test::BusService>(
      address, platform::desktop::kStatusNotifierWatcher, "/StatusNotifierWatcher", kWatcherXml,
      [](const char* method, GVariant*, GDBusMethodInvocation* invocation) {
        // A property read has to be answered with the value wrapped in a variant, hence "(v)"
        // around the boolean. Other methods get an error at once, so a caller does not sit waiting
        // for its timeout.
        if (std::string_view(method) == "Get") {
          g_dbus_method_invocation_return_value(invocation,
                                                g_variant_new("(v)", g_variant_new_boolean(TRUE)));
        } else {
          g_dbus_method_invocation_return_dbus_error(
              invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
      });
}

// Where no tray host runs (stock GNOME), a hidden window could not come back: closing it
// minimises it. Once a host shows the tray icon, closing hides it again.
TEST_F(WindowShellTest, WithoutATrayHostClosingMinimisesAndWithOneItHides) {
  test::LogCapture logs;
  open();
  auto watch = platform::desktop::TrayHostWatch::start();
  using State = platform::desktop::TrayHostWatch::State;
  // The watch begins as Unknown and learns the answer over the bus. Closing before it has settled
  // would test neither of the two cases.
  ASSERT_TRUE(pump_until([&] { return watch->state() != State::Unknown; }));
  EXPECT_EQ(watch->state(), State::Absent);
  std::weak_ptr<platform::AppHandle> weak = shell_;
  // The handler asks the watch at each close, so one registration covers a host that appears and
  // goes away later in the test.
  ASSERT_TRUE(shell_->on_close_requested(platform::kMainWindow, [weak, watch] {
    return on_main_window_close(*weak.lock(), watch->host_present());
  }));
  GtkWindow* window = shell_->gtk_window();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) == TRUE; }));
  // Created after the window is mapped, so that the count starts from zero just before the first
  // close.
  IconifyRequests iconify;

  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return iconify.count() == 1; }));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window))) << "minimised, not hidden";
  EXPECT_EQ(shell_->gtk_window(), window);
  EXPECT_EQ(logs->matching("nenhum host de bandeja na sessão").size(), 1U);
  EXPECT_TRUE(logs->matching("[Main] - escondendo janela").empty());

  // A tray host appears: the next close hides the window.
  auto host = fake_tray_host();
  ASSERT_TRUE(host && host->ready());
  ASSERT_TRUE(pump_until([&] { return watch->host_present(); }));
  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) == FALSE; }));
  // The count has not moved, so this close hid the window without also asking for it to be
  // minimised.
  EXPECT_EQ(iconify.count(), 1);
  EXPECT_FALSE(logs->matching("[Main] - escondendo janela (clique no botão fechar)").empty());

  // It goes away again: closing minimises, and the log said "no host" only once.
  host.reset();
  ASSERT_TRUE(pump_until([&] { return watch->state() == State::Absent; }));
  // The window is still hidden from the previous close and has to be shown and mapped before it
  // can be closed again.
  ASSERT_TRUE(shell_->show_window(platform::kMainWindow));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) == TRUE; }));
  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return iconify.count() == 2; }));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(logs->matching("nenhum host de bandeja na sessão").size(), 1U);
}

TEST_F(WindowShellTest, TheViewNeverLeavesTheAppOriginAndLinksGoToTheBrowser) {
  test::LogCapture logs;
  open();
  // A page script tries to leave by itself, without a click. The refusal is seen in the log,
  // because the view's address alone would look the same before the attempt had been handled.
  js("location.href = 'https://example.com/elsewhere'");
  EXPECT_TRUE(pump_until(
      [&] { return !logs->matching("navegação para fora do aplicativo recusada").empty(); }));
  EXPECT_TRUE(is_app_origin_uri(webkit_web_view_get_uri(shell_->web_view())));

  // A click on an external link (a user gesture) opens the system browser, the view stays.
  js("const a = document.createElement('a'); a.href = 'https://example.com/help'; a.target = '_blank';"
     "a.id = 'external'; a.textContent = 'link'; a.style = 'position:fixed;left:0;top:0;"
     "width:200px;height:100px;display:block'; document.body.append(a);");
  GtkWidget* view = GTK_WIDGET(shell_->web_view());
  GdkWindow* target = gtk_widget_get_window(view);
  // A click is a press followed by a release at the same point, and 20, 20 lies inside the link,
  // which covers 200x100 pixels from the top left corner. The events go through GTK's own
  // dispatch, so WebKit treats them as a user's gesture.
  for (const auto type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference on the window, so the event needs one of its own. Without
    // it the view's window would lose a reference with each event.
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.x = 20;
    event->button.y = 20;
    event->button.button = 1;
    event->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  EXPECT_TRUE(pump_until([&] { return !opened_.empty(); }));
  // The list holds the clicked link and nothing else, so the script's earlier jump to /elsewhere
  // did not open the browser either.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/help"}));
  EXPECT_TRUE(is_app_origin_uri(webkit_web_view_get_uri(shell_->web_view())));
}

TEST_F(WindowShellTest, NoFrameOfAnotherOriginCanReachTheHandler) {
  HeldCalls held;
  open(held.handler());
  // The listener has to be there before the frames are added, since violations raised earlier are
  // not delivered to it.
  js("window.__violations = []; document.addEventListener('securitypolicyviolation', "
     "(e) => window.__violations.push(e.violatedDirective));");
  const std::string post =
      "<script>webkit.messageHandlers.tovrel.postMessage({id: 7, cmd: 'from_frame'})</script>";
  // Two frames are tried, a data: document whose script would post to the handler at once and a
  // page of another site. The document's text comes in as the variable html, wrapped in a variant
  // because the arguments form a dictionary from names to variants.
  js("for (const src of ['data:text/html,' + encodeURIComponent(html), 'https://example.com/frame']) {"
     "  const frame = document.createElement('iframe'); frame.src = src; document.body.append(frame); }",
     g_variant_new_parsed("{'html': <%s>}", post.c_str()));
  // Each of the two frames has to raise a violation, so waiting for just one could end before the
  // second had been decided.
  ASSERT_TRUE(page_until("window.__violations.length >= 2"));
  EXPECT_EQ(js("return window.__violations.every((d) => d === 'frame-src')"), json(true));
  // The main frame still reaches it, after the frames had their chance.
  js("webkit.messageHandlers.tovrel.postMessage({id: 8, cmd: 'from_main'})");
  ASSERT_TRUE(pump_until([&] { return !held.named("from_main").empty(); }));
  EXPECT_TRUE(held.named("from_frame").empty());
}

TEST_F(WindowShellTest, ThePolicyHeaderBlocksInlineScriptsAndKeepsInlineStyles) {
  open();
  js("window.__violations = []; document.addEventListener('securitypolicyviolation', "
     "(e) => window.__violations.push(e.violatedDirective));"
     "const s = document.createElement('script'); s.textContent = 'window.__inline = true';"
     "document.head.append(s);"
     "const style = document.createElement('style'); style.textContent = '#styled { color: rgb(1, 2, 3) }';"
     "document.head.append(style);"
     "const p = document.createElement('p'); p.id = 'styled'; p.style.marginLeft = '7px'; document.body.append(p);");
  // The violation is reported later than the insertion, so the test waits for it. Only then does
  // the missing __inline flag show that the script was blocked and not merely late.
  ASSERT_TRUE(page_until("window.__violations.length > 0"));
  EXPECT_EQ(js("return window.__inline ?? null"), json(nullptr));
  // Matched by its beginning, because browsers may report the narrower script-src-elem for a
  // blocked script element.
  EXPECT_EQ(js("return window.__violations[0].startsWith('script-src')"), json(true));
  EXPECT_EQ(js("return getComputedStyle(document.getElementById('styled')).color"),
            json("rgb(1, 2, 3)"));
  EXPECT_EQ(js("return getComputedStyle(document.getElementById('styled')).marginLeft"),
            json("7px"));
}

TEST_F(WindowShellTest, LocalStorageSurvivesARestart) {
  open();
  js("localStorage.setItem('tovrel_locale', 'it')");
  // This destroys the view and the shell, so after the second open() the value can come only from
  // what was saved under data_dir_.
  close();
  open();
  EXPECT_EQ(js("return localStorage.getItem('tovrel_locale')"), json("it"));
}

TEST_F(WindowShellTest, MalformedMessagesAreRefusedOrAnsweredWithAnError) {
  open();
  // The page's own subscriptions (ids 1..5 of its client) are answered first; their replies
  // would otherwise land in the receiver below and be counted with the test's.
  ASSERT_TRUE(page_until("document.documentElement.dataset.listening === 'true'"));
  install_receiver();
  // Without a numeric id there is nobody to answer: dropped. The others answer their id.
  js("const h = {postMessage: window.__post};"
     "h.postMessage('not an object'); h.postMessage(42); h.postMessage({cmd: 'get_system_info'});"
     "h.postMessage({id: -1, cmd: 'get_system_info'}); h.postMessage({id: 1.5, cmd: 'get_system_info'});"
     "h.postMessage({id: 1}); h.postMessage({id: 2, cmd: 7});"
     "h.postMessage({id: 3, cmd: 'get_system_info', args: {pad: 'x'.repeat(33 * 1024 * 1024)}});"
     "h.postMessage({id: 4, cmd: 'is_paused_command'});"
     "const cyclic = {id: 5, cmd: 'get_system_info', args: {}}; cyclic.args.self = cyclic;"
     "h.postMessage(cyclic);");
  ASSERT_TRUE(page_until("window.__replies.length >= 5"));
  // A predicate that stays false simply runs the loop for 200 ms. A wrongly sent sixth reply gets
  // the time to arrive, without which the exact count below would prove little.
  pump_until([] { return false; }, 200ms);
  const auto replies = js("return window.__replies");
  ASSERT_EQ(replies.size(), 5U) << replies;
  std::map<int, json> by_id;
  // Sorted by id, because the replies need not arrive in the order of the messages.
  for (const auto& r : replies) by_id[r["id"].get<int>()] = r["envelope"];
  EXPECT_EQ(by_id[1]["ok"], json(false));
  EXPECT_EQ(by_id[1]["error"], json("invalid IPC request: `cmd` must be a command name"));
  EXPECT_EQ(by_id[2]["error"], json("invalid IPC request: `cmd` must be a command name"));
  EXPECT_EQ(by_id[3]["ok"], json(false));
  EXPECT_NE(by_id[3]["error"].get<std::string>().find("exceed the limit"), std::string::npos);
  EXPECT_EQ(by_id[4], (json{{"ok", true}, {"value", false}}));
  // An object that contains itself cannot be written as JSON, so it is refused before any command
  // runs, but its id can still be read and answered.
  EXPECT_EQ(by_id[5],
            (json{{"ok", false}, {"error", "invalid IPC request: the message is not JSON"}}));
}

TEST_F(WindowShellTest, AReplyToAPageThatReloadedIsDropped) {
  HeldCalls held;
  open(held.handler());
  install_receiver();
  js("window.__post({id: 1, cmd: 'slow'})");
  ASSERT_TRUE(pump_until([&] { return held.named("slow").size() == 1; }));
  // The generation is noted before the reload, so that the wait below can tell the new page from
  // the old one.
  const auto before = shell_->page_generation();
  webkit_web_view_reload(shell_->web_view());
  // All three conditions are needed: the old document is booted too, so the flag alone could be
  // met before the reload had begun.
  ASSERT_TRUE(pump_until([&] {
    return shell_->page_generation() > before &&
           webkit_web_view_is_loading(shell_->web_view()) == FALSE &&
           js("return document.documentElement.dataset.booted ?? null") == json("true");
  }));
  install_receiver();
  // The same id as the held call, on purpose: a reply matched by its id alone would give the old
  // answer to the new page.
  js("window.__post({id: 1, cmd: 'after_reload'})");
  ASSERT_TRUE(pump_until([&] { return held.named("after_reload").size() == 1; }));

  // The stale answer goes first. If it were delivered, it would be the first entry in the list and
  // the comparison below would fail.
  held.answer(held.named("slow")[0], R"({"ok":true,"value":"stale"})");
  held.answer(held.named("after_reload")[0], R"({"ok":true,"value":"fresh"})");
  ASSERT_TRUE(page_until("window.__replies.length > 0"));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(js("return window.__replies"),
            json::parse(R"([{"id":1,"envelope":{"ok":true,"value":"fresh"}}])"));
}

TEST_F(WindowShellTest, ThePageReachesTheConfiguredServiceOnLoopback) {
  test::FakeApi fake;
  open();
  // A cross-origin call with the interface's headers (so with a preflight), straight to the
  // service the policy's connect-src names.
  const auto user =
      js("const r = await fetch(base + '/user', {headers: {Accept: 'application/json', "
         "Authorization: 'Bearer ' + token}}); return {status: r.status, body: await r.json()};",
         g_variant_new_parsed("{'base': <%s>, 'token': <%s>}", fake->api_url().c_str(),
                              fake->token().c_str()));
  // If the fetch fails, js() returns an object without a status. The default of 0 turns that into
  // an ordinary mismatch, with the object printed.
  EXPECT_EQ(user.value("status", 0), 200) << user;
}

TEST_F(WindowShellTest, ConfirmationDialogAsksWithTheGivenLabels) {
  open();
  ScriptResult result;
  // js() cannot be used here: it pumps until the script ends, and this script ends when the dialog
  // is answered. The call is started alone, and result stays alive in the test until its callback
  // has run.
  webkit_web_view_call_async_javascript_function(
      shell_->web_view(),
      "return await window.__tovrelFixture.invoke('plugin:dialog|ask', {message: 'Limpar a fila?', "
      "title: 'Confirmar', kind: 'warning', okLabel: 'Limpar', cancelLabel: 'Voltar'})",
      -1, nullptr, nullptr, nullptr, nullptr, on_script_done, &result);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] {
    // The dialog is made while the loop runs, so each pass looks through the top-level windows
    // again. Freeing the list leaves the widgets alone, since the list holds no references to
    // them.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_MESSAGE_DIALOG(w->data)) dialog = GTK_WIDGET(w->data);
    }
    g_list_free(windows);
    return dialog != nullptr;
  }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Confirmar");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), shell_->gtk_window());
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_NE(ok, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "Limpar");
  // Answers the dialog as a press on its OK button would, after which the page's promise settles
  // with true.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return result.done; }));
  EXPECT_EQ(result.value, json(true));
}

TEST_F(WindowShellTest, FilePickerFiltersMatchEveryLetterCaseAndAnswersThePaths) {
  const auto dir = test::fresh_dir("window-shell-picks");
  for (const auto* name : {"IMG_0001.JPG", "img_0002.jpeg", "notes.txt"})
    std::ofstream(dir / name) << "x";
  open();
  ScriptResult result;
  webkit_web_view_call_async_javascript_function(
      shell_->web_view(),
      "return await window.__tovrelFixture.invoke('plugin:dialog|open', {options: {multiple: true, "
      "title: 'Fotos', filters: [{name: 'Fotos', extensions: ['jpg', 'jpeg']}]}})",
      -1, nullptr, nullptr, nullptr, nullptr, on_script_done, &result);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      // A chooser counts once it is visible, so the filter and the selection are not touched while
      // it is still being set up.
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        dialog = GTK_WIDGET(w->data);
      }
    }
    g_list_free(windows);
    return dialog != nullptr;
  }));
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Fotos");
  for (const auto& [name, shown] : std::vector<std::pair<std::string, bool>>{
           {"IMG_0001.JPG", true}, {"img_0002.jpeg", true}, {"notes.txt", false}}) {
    // The filter is asked directly instead of reading the dialog's list. The contains field tells
    // it which of the others are filled, here the display name, which is what glob patterns are
    // matched against.
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name.c_str();
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) == TRUE, shown) << name;
  }
  gtk_file_chooser_select_filename(chooser, (dir / "IMG_0001.JPG").c_str());
  // The chooser loads the folder and applies the selection later in the loop. A response sent
  // before that could return no path. The names are allocated for the caller, so both list and
  // texts are freed.
  ASSERT_TRUE(pump_until([&] {
    GSList* chosen = gtk_file_chooser_get_filenames(chooser);
    const bool any = chosen != nullptr;
    g_slist_free_full(chosen, g_free);
    return any;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return result.done; }));
  // The call asked for multiple files, so even a single choice comes back as an array.
  EXPECT_EQ(result.value, (json::array({(dir / "IMG_0001.JPG").string()}))) << result.error;
  fs::remove_all(dir);
}

// Files dropped onto the view reach the page with their paths, once the drop happens: the
// drag's data comes through a real selection (the clipboard's), the drag itself is simulated.
TEST_F(WindowShellTest, DroppedFilesReachThePageAsPaths) {
  open();
  ASSERT_TRUE(page_until("document.documentElement.dataset.listening === 'true'"));
  // A selection name of the test's own leaves the desktop's real clipboard untouched.
  GtkClipboard* clipboard = gtk_clipboard_get(gdk_atom_intern_static_string("TOVREL_TEST_DROP"));
  static const GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_clipboard_set_with_data(
      clipboard, &uri_list, 1,
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
        // The list ends with a null pointer. The web address in the middle must not reach the
        // page, and the escaped name has to arrive decoded.
        const gchar* uris[] = {"file:///home/ana/IMG_0001.JPG", "https://example.com/x.jpg",
                               "file:///home/ana/f%C3%A9rias/v%C3%ADdeo.mov", nullptr};
        gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
      },
      nullptr, nullptr);
  // WebKit's own handlers would act on a drag the display never started: they are kept out,
  // after the shell's have run.
  g_signal_connect(shell_->web_view(), "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint, gint, GtkSelectionData*,
                                  guint, guint, gpointer) {
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                   }),
                   nullptr);
  // Connected after the shell's handler, so the shell sees the drop first. Stopping the emission
  // then keeps WebKit's default handler out.
  g_signal_connect(
      shell_->web_view(), "drag-drop",
      G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint, gint, guint, gpointer) -> gboolean {
        g_signal_stop_emission_by_name(widget, "drag-drop");
        return TRUE;
      }),
      nullptr);
  // Carries the view and the drag into the clipboard callback, which takes a single pointer. The
  // drag context is a bare object, with no real drag behind it.
  struct Drop {
    WebKitWebView* view;
    GdkDragContext* drag;
    bool done = false;
  } drop{shell_->web_view(), GDK_DRAG_CONTEXT(g_object_new(gdk_drag_context_get_type(), nullptr))};
  gtk_clipboard_request_contents(
      clipboard, gdk_atom_intern_static_string("text/uri-list"),
      [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
        auto* d = static_cast<Drop*>(user);
        // While dragged over the view: the data arrives, nothing is sent yet.
        g_signal_emit_by_name(d->view, "drag-data-received", d->drag, 10, 10, data, 0U, 0U);
        d->done = true;
      },
      &drop);
  ASSERT_TRUE(pump_until([&] { return drop.done; }));
  // Time for an event that was sent too early to show up: data that arrives during the hover must
  // not be reported before the drop.
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(js("return window.__tovrelFixture.events.length"), json(0));
  gboolean handled = FALSE;
  g_signal_emit_by_name(drop.view, "drag-drop", drop.drag, 10, 10, 0U, &handled);
  ASSERT_TRUE(page_until("window.__tovrelFixture.events.length > 0"));
  EXPECT_EQ(
      js("return window.__tovrelFixture.events[0]"),
      json::parse(
          R"({"event":"shell:file-drop","payload":{"paths":["/home/ana/IMG_0001.JPG","/home/ana/férias/vídeo.mov"]}})"));
  // The context was created by this test and not by GDK, so the test releases it.
  g_object_unref(drop.drag);
}

TEST_F(WindowShellTest, Screenshot) {
  open();
  save_snapshot(shell_->web_view(), "window-shell.png", 1400);
}

// The program's own interface in the window: it renders under the served policy and finds the
// message handler its shell client picks the window's transport by.
TEST_F(WindowShellTest, TheEmbeddedInterfaceRendersInTheWindow) {
  // The window is set up by hand because open() uses the fixture's context and waits for the
  // fixture's boot mark, which the program's own interface need not set.
  WindowShellOptions options;
  options.app_data_dir = data_dir_;
  options.exit_process = [](int) {};
  auto created = WindowShell::create(program_context(), std::move(options));
  ASSERT_TRUE(created) << created.error();
  shell_ = *created;
  dispatcher_ =
      std::make_unique<interface::ipc::Dispatcher>(interface::ipc::create_invoke_handler(shell_));
  ipc_ = std::make_unique<WindowIpc>(shell_, *dispatcher_);
  shell_->start();
  // While the root element is missing the optional chain gives undefined, and undefined > 0 is
  // false, so the test keeps waiting instead of meeting a script error. Any visible text counts as
  // rendered.
  ASSERT_TRUE(page_until("document.getElementById('root')?.innerText.trim().length > 0"));
  EXPECT_EQ(js("return typeof window.webkit?.messageHandlers?.tovrel?.postMessage"),
            json("function"));
  pump_until([] { return false; }, 1s);  // the first screen settles for the picture
  save_snapshot(shell_->web_view(), "window-interface.png", 1400);
}

}  // namespace
}  // namespace tovrel::main::shell
