/*
 * Runs a GTK window around a WebKit view, serves its page over the app scheme and carries JSON
 * messages between that page and the program. A call enters through receive, goes to the installed
 * handler and returns through post_reply, which moves to the main thread and checks that the
 * calling document is still loaded. Events travel the other way, through emit and emit_now. Impl
 * owns the toolkit objects; the handlers set from outside sit behind its mutex. create comes first
 * and only builds; start or run then loads the page, and its thread becomes the main thread.
 */
#include "main/shell/window_shell.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/asset_server.hpp"
#include "main/shell/ipc_call.hpp"
#include "main/shell/main_call.hpp"
#include "main/shell/window_dialogs.hpp"
#include "main/shell/window_parts.hpp"
#include "platform/desktop/desktop_notifier.hpp"
#include "platform/opener.hpp"
#include "shared/json.hpp"
#include "shared/url.hpp"
#include "telemetry/log.hpp"

namespace tovrel::main::shell {
namespace {

constexpr std::string_view kTarget = "app::shell";
// Used both to register the scheme in build_view and to test origins in is_app_origin_uri. The
// kAppOrigin that start loads must agree with it, or the entry page itself would be refused.
constexpr const char* kScheme = "app";
// The page's receiver (web-ui/src/lib/shell/webkit.ts); its arguments are bound, never spliced.
constexpr const char* kEmitBody =
    "const receiver = window.__TOVREL_IPC__;\n"
    "if (receiver) receiver.emit(event, JSON.parse(payload));";
// Ids the page can send exactly as numbers.
constexpr double kMaxMessageId = 9007199254740991.0;

// Valid text comes back unchanged; otherwise GLib puts U+FFFD in place of the bad bytes. Because
// the length is passed, an embedded NUL counts as invalid too, so a later c_str() is not cut short
// at it.
std::string valid_utf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// "scheme://host" of a URL for the log, without path or query (they may carry secrets).
std::string origin_for_log(std::string_view uri) {
  auto url = shared::parse_url(uri);
  if (!url) return "(URL inválida)";
  // A URL without a host is logged as its scheme and a colon, so "about:blank" gives "about:".
  return url->host ? fmt::format("{}://{}", url->scheme, *url->host) : url->scheme + ":";
}

// Answers null for an empty image or one whose byte count is not width * height * 4, since the
// pixbuf would otherwise read beyond the buffer. A 32x32 icon needs exactly 4096 bytes, 128 to a
// row. The caller owns the result.
GdkPixbuf* icon_pixbuf(const context::RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels and the pixbuf takes its own reference to that copy, so neither
  // the image nor this reference has to outlive the call.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

bool is_app_origin_uri(std::string_view uri) {
  auto url = shared::parse_url(uri);
  return url && url->scheme == kScheme && url->host == "localhost" && !url->port &&
         url->username.empty() && url->password.empty();
}

// The schemes that on_decide_policy may hand to the desktop. A "file:" link is not among them, so
// a click on one is refused.
bool is_external_link(std::string_view uri) {
  auto url = shared::parse_url(uri);
  return url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto");
}

// g_filename_from_uri answers null for a URI that is not a local file, such as a web link dragged
// from a browser. Those are skipped, so the result may be shorter than the input, or empty.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path == nullptr) continue;
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

// Limits width and height separately and never enlarges; a limit of zero or less leaves that side
// alone. On a 1280x720 screen, 1400x900 becomes 1280x720 and 1000x900 becomes 1000x720.
WindowSize fit_window_size(WindowSize size, WindowSize screen) {
  const auto fit = [](int value, int limit) { return limit > 0 ? std::min(value, limit) : value; };
  return {fit(size.width, screen.width), fit(size.height, screen.height)};
}

// Held by shared_ptr so that jobs queued from other threads can keep a weak pointer and notice
// when it is gone. The GTK and WebKit callbacks get a raw `this` instead, which is why the
// destructor takes down the timer and the window itself.
struct WindowShell::Impl : detail::WindowParts, std::enable_shared_from_this<WindowShell::Impl> {
  const context::AppContext* context = nullptr;
  WindowShellOptions options;
  context::AssetServer assets;
  GMainContext* main_context = nullptr;
  GMainLoop* loop = nullptr;
  // Written in create and again in start, so the thread that runs the loop counts as the main one
  // even if another built the window. Atomic because on_main_thread compares it from whatever
  // thread asks.
  std::atomic<std::thread::id> main_thread{};

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<WindowDialogs> dialogs;

  // Main thread: the last reload after the page's process died, and one that waits.
  std::optional<std::chrono::steady_clock::time_point> last_reload;
  // Non-null means a reload is waiting. Impl holds its own reference, given back when the timer
  // fires or in the destructor.
  GSource* reload_timer = nullptr;

  // Held just to copy or replace a handler. The handlers are called after it is released, so they
  // may install another one without a deadlock.
  std::mutex mutex;  // handler, close handler
  MessageHandler handler;
  std::function<platform::CloseRequest()> close_handler;

  // A drop whose data WebKit fetched while the files were dragged over the view.
  GdkDragContext* drop_context = nullptr;
  // The drag the user has let go of, while drop_context is the one whose URIs are in drop_uris.
  // The two pointers are only compared, never dereferenced, and no reference to the drag is held.
  GdkDragContext* dropping = nullptr;
  std::vector<std::string> drop_uris;

  Impl(const context::AppContext& ctx, WindowShellOptions opts)
      : context(&ctx), options(std::move(opts)), assets(ctx) {}

  // The timer goes first because its callback uses a raw `this`. Destroying the window then runs
  // on_destroy, which still writes to window and view, so that must happen while the object is
  // whole.
  ~Impl() {
    if (reload_timer != nullptr) {
      g_source_destroy(reload_timer);
      g_source_unref(reload_timer);
    }
    if (window != nullptr) gtk_widget_destroy(window);
    if (content != nullptr) g_object_unref(content);
    if (web_context != nullptr) g_object_unref(web_context);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (main_context != nullptr) g_main_context_unref(main_context);
  }

  // --- serving app://localhost

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = shared::parse_url(uri != nullptr ? uri : "");
    if (!url || !is_app_origin_uri(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown app host");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string target = url->pathname();
    if (url->query) target += "?" + *url->query;
    // The response lives on the heap so that its body can back the stream without a copy. The
    // GBytes owns it and deletes it with the last reference; the local one, dropped at the end,
    // keeps `asset` valid while status and headers are read.
    auto* asset = new context::AssetResponse(assets.serve(target));
    GBytes* bytes = g_bytes_new_with_free_func(
        asset->body.data(), asset->body.size(),
        [](gpointer data) { delete static_cast<context::AssetResponse*>(data); }, asset);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset->status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  asset->content_security_policy->c_str());
    }
    // Keeps WebKit from storing the assets, so a later load asks the asset server again.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers, which is why they are not freed below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- the page's messages

  // Answered through postMessage's own promise: one message each way, no script compiled and
  // run in the page for every reply.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Impl*>(data)->receive(value, reply);
    // TRUE claims the message. The answer may still come much later, because PendingReply holds a
    // reference to the reply object.
    return TRUE;
  }

  // Takes one call from the page: checks the origin, demands a usable id, then hands the JSON text
  // to the handler along with a callback for the answer. Messages refused before the id is
  // accepted are only logged; failures after that are answered with an error envelope.
  void receive(JSCValue* value, WebKitScriptMessageReply* page_reply) {
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (uri == nullptr || !is_app_origin_uri(uri)) {
      telemetry::warn(kTarget, "[Shell] mensagem de fora do aplicativo recusada",
                      {{"origin", origin_for_log(uri != nullptr ? uri : "")}});
      return;
    }
    std::optional<double> id;
    // To JavaScriptCore an array is an object as well, so arrays are ruled out separately.
    if (jsc_value_is_object(value) && !jsc_value_is_array(value)) {
      JSCValue* id_value = jsc_value_object_get_property(value, "id");
      if (jsc_value_is_number(id_value)) {
        const double n = jsc_value_to_double(id_value);
        // Takes whole numbers from 0 to the maximum: 7 passes, while -1, 1.5 and NaN do not. The
        // number serves only as a check here; the answer finds its call through page_reply.
        if (n >= 0 && n <= kMaxMessageId && std::floor(n) == n) id = n;
      }
      g_object_unref(id_value);
    }
    if (!id) {
      // Nothing to answer to: the page's client always numbers its calls.
      telemetry::warn(kTarget, "[Shell] mensagem sem id numérico descartada");
      return;
    }
    auto pending =
        std::make_shared<PendingReply>(page_reply, jsc_value_get_context(value), main_context);
    // The generation is read now, while the calling document is loaded, so that post_reply can
    // compare it later. The weak pointer lets a slow handler keep this callback after the window
    // shell is gone; the answer then goes nowhere.
    Reply reply = [weak = weak_from_this(), call_generation = generation.load(),
                   pending](std::string envelope) {
      if (auto self = weak.lock()) self->post_reply(call_generation, pending, std::move(envelope));
    };
    gchar* json = jsc_value_to_json(value, 0);
    if (json == nullptr) {
      reply(error_envelope("invalid IPC request: the message is not JSON"));
      return;
    }
    std::string text(json);
    g_free(json);
    MessageHandler current;
    {
      std::lock_guard lock(mutex);
      current = handler;
    }
    // No handler was set yet, or ~WindowIpc has cleared it. The page still gets an answer instead
    // of a promise that stays open.
    if (!current) {
      reply(error_envelope("invalid IPC request: no commands in this window"));
      return;
    }
    current(std::move(text), std::move(reply));
  }

  // The page's promise of one call. Only the main thread may touch it: a reply dropped on
  // another thread unanswered (the page's promise then fails) is released through it.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    GMainContext* main;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c, GMainContext* m)
        : reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(c))),
          main(m) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // The last owner may let go on any thread, so the two references move into a heap pair and are
    // released by a callback on the main context. The destroy notify frees the pair itself,
    // separately from the callback.
    ~PendingReply() {
      auto* parts = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, context);
      // Called with the pointer before it is queued, and matched by taken_over as the first step
      // of the callback, before the data is read. post_reply and emit keep the same order.
      handing_over(parts);
      g_main_context_invoke_full(
          main, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            taken_over(data);
            auto* p = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
            webkit_script_message_reply_unref(p->first);
            g_object_unref(p->second);
            return G_SOURCE_REMOVE;
          },
          parts,
          [](gpointer data) {
            delete static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
          });
    }
  };

  // Any thread. The answer is delivered on the main thread, to the page that asked.
  void post_reply(std::uint64_t call_generation, std::shared_ptr<PendingReply> pending,
                  std::string envelope) {
    struct Job {
      std::weak_ptr<Impl> impl;
      std::uint64_t generation;
      std::shared_ptr<PendingReply> pending;
      std::string envelope;
    };
    // The weak pointer keeps a queued answer from prolonging the life of Impl. The envelope is
    // made valid UTF-8 here because the JSON parser receives it as a C string.
    auto* job = new Job{weak_from_this(), call_generation, std::move(pending),
                        valid_utf8(std::move(envelope))};
    handing_over(job);
    g_main_context_invoke_full(
        main_context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          taken_over(data);
          auto* j = static_cast<Job*>(data);
          auto self = j->impl.lock();
          // With the shell or its view gone there is no page to answer. The destroy notify still
          // deletes the job and with it this hold on the pending reply.
          if (!self || self->view == nullptr) return G_SOURCE_REMOVE;
          // A call made in generation 2 whose page was reloaded meanwhile finds the counter at 4,
          // so its answer must not reach the new document.
          if (j->generation != self->generation.load()) {
            telemetry::debug(kTarget, "[Shell] resposta descartada: a página foi recarregada");
            return G_SOURCE_REMOVE;
          }
          JSCValue* value = jsc_value_new_from_json(j->pending->context, j->envelope.c_str());
          // An envelope that does not parse rejects the page's promise with a message, so the
          // caller is not left waiting.
          if (value == nullptr) {
            webkit_script_message_reply_return_error_message(j->pending->reply,
                                                             "invalid reply envelope");
            return G_SOURCE_REMOVE;
          }
          webkit_script_message_reply_return_value(j->pending->reply, value);
          g_object_unref(value);
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  }

  // Runs `body` as an async function in the page's default script world, with the entries of
  // `args` as its named arguments. The -1 marks a NUL-terminated body, and without a callback the
  // outcome is ignored. The view must not be null; emit_now checks that.
  void call_page(const char* body, GVariant* args) {
    webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }

  // --- documents and navigation

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Counts twice per load: at the start, which cuts off answers to the page being left, and at
    // the commit, which cuts off calls that page still made in between. The first load takes the
    // counter from 0 to 2, a reload to 4.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
      ++static_cast<Impl*>(data)->generation;
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    // A response decision has no navigation action, so the cast below would not fit it; FALSE
    // leaves it to WebKit.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* self = static_cast<Impl*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw != nullptr ? raw : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // Documents without a URL of their own take their creator's origin.
    if (!new_window && (is_app_origin_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
      return FALSE;
    }
    // From here on the view does not navigate, whatever happens to the link; TRUE at the end tells
    // WebKit that the decision is made.
    webkit_policy_decision_ignore(decision);
    // A link the user clicked, or a new window the user asked for; a script leaving the page
    // by itself opens nothing.
    const bool asked = new_window ? webkit_navigation_action_is_user_gesture(action) == TRUE
                                  : webkit_navigation_action_get_navigation_type(action) ==
                                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (is_external_link(uri) && asked) {
      self->open_external(uri);
    } else if (!is_app_origin_uri(uri)) {
      // Reached by schemes that are not external links and by web links no user asked for, such as
      // a script setting the location. A new window on the app's own origin is dropped without a
      // log line.
      telemetry::warn(kTarget, "[Shell] navegação para fora do aplicativo recusada",
                      {{"origin", origin_for_log(uri)}});
    }
    return TRUE;
  }

  // The option, when set, takes the place of the system opener. A failure of the opener ends in
  // the log, since the page has no call waiting for it.
  void open_external(const std::string& uri) {
    if (options.open_external) {
      options.open_external(uri);
      return;
    }
    if (auto opened = platform::opener()->open(uri); !opened) {
      telemetry::warn(kTarget, "[Shell] link externo não abriu",
                      {telemetry::error_field("error", opened.error())});
    }
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory"
                                                                           : "other";
    // A process ended through WebKit's API was stopped on request, so it is not brought back. A
    // crash or an exceeded memory limit leads to a reload.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      telemetry::error(kTarget, "[Shell] o processo da página terminou", {{"reason", why}});
      return;
    }
    self->reload_after_crash(why);
  }

  // A blank window would stay blank for good while the uploads go on unseen.
  void reload_after_crash(const char* why) {
    const auto now = std::chrono::steady_clock::now();
    const auto spacing = options.page_reload_spacing;
    std::chrono::milliseconds wait{0};
    // Without an earlier reload the wait stays 0. With a spacing of 10 s and a reload 4 s ago it
    // is 6000 ms; rounding up keeps a remainder below a millisecond from becoming 0 and reloading
    // too early.
    if (last_reload && now - *last_reload < spacing) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(spacing - (now - *last_reload));
    }
    telemetry::warn(kTarget, "[Shell] o processo da página terminou; recarregando a interface",
                    {{"reason", why}, {"em_ms", static_cast<std::int64_t>(wait.count())}});
    if (wait.count() == 0) {
      reload_page();
      return;
    }
    if (reload_timer != nullptr) return;  // one reload already waits
    reload_timer = g_timeout_source_new(static_cast<guint>(wait.count()));
    g_source_set_callback(
        reload_timer,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          // The handle is cleared before the reload, so that a further crash can arm a new timer.
          // GLib keeps its own reference to the source while the callback runs.
          g_source_unref(self->reload_timer);
          self->reload_timer = nullptr;
          self->reload_page();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(reload_timer, main_context);
  }

  // The time is taken at the reload and not at the crash, so the spacing runs from one reload to
  // the next, delayed ones included.
  void reload_page() {
    last_reload = std::chrono::steady_clock::now();
    if (view != nullptr) webkit_web_view_reload(view);
  }

  // --- files dropped onto the view: WebKit fetches the data while they are dragged over it,
  // so the paths are sent once the drop happens, whichever comes last.

  static void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint,
                                    GtkSelectionData* selection, guint, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Null when the selection holds no URIs; the loop then leaves the list empty, and g_strfreev
    // accepts null.
    gchar** uris = gtk_selection_data_get_uris(selection);
    std::vector<std::string> list;
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) list.emplace_back(*u);
    g_strfreev(uris);
    self->drop_context = drag;
    self->drop_uris = std::move(list);
    if (self->dropping == drag) self->send_drop();
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->dropping = drag;
    if (self->drop_context == drag) self->send_drop();
    return FALSE;  // WebKit goes on with the page's own drop events
  }

  // The paths are worked out before the state is cleared, and the state is cleared before the
  // event goes out, so data arriving again for the same drag does not send it twice. A drop
  // without local files emits nothing.
  void send_drop() {
    const auto paths = dropped_paths(drop_uris);
    drop_context = nullptr;
    dropping = nullptr;
    drop_uris.clear();
    if (paths.empty()) return;
    emit_now(std::string(kFileDropEvent), {{"paths", paths}});
  }

  // Main thread only, as it touches the view; reached from send_drop and from the job that emit
  // queues. The payload travels as JSON text in a string argument and becomes a value again
  // through JSON.parse in the page.
  void emit_now(const std::string& event, const nlohmann::ordered_json& payload) {
    if (view == nullptr) return;
    const auto text = valid_utf8(shared::dump_json(payload));
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The "s" format copies the string, so the temporary may end with this statement. GVariant
    // strings must be valid UTF-8, hence the conversion of the event name as well.
    g_variant_dict_insert(&args, "event", "s", valid_utf8(event).c_str());
    g_variant_dict_insert(&args, "payload", "s", text.c_str());
    call_page(kEmitBody, g_variant_dict_end(&args));
  }

  // --- the window

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::function<platform::CloseRequest()> close;
    {
      std::lock_guard lock(self->mutex);
      close = self->close_handler;
    }
    // TRUE keeps GTK from closing the window. Without a handler, or with an answer other than
    // Veto, GTK destroys it and on_destroy follows.
    return close && close() == platform::CloseRequest::Veto ? TRUE : FALSE;
  }

  // At 2x the same logical size takes twice the pixels: a 1400x900 window on a 2560x1440
  // screen would no longer fit it.
  static void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->keep_within_screen();
  }

  // Measures against the monitor's work area, which leaves out panels and docks, in the same
  // logical pixels as the window size. A 2560x1440 screen at 2x offers at most 1280x720, so a
  // 1400x900 window shrinks to that.
  void keep_within_screen() {
    if (window == nullptr) return;
    GdkDisplay* display = gtk_widget_get_display(window);
    // There is no GdkWindow before the widget is realised; the primary monitor stands in then, and
    // it can be null too.
    GdkWindow* surface = gtk_widget_get_window(window);
    GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                             : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    WindowSize size;
    gtk_window_get_size(GTK_WINDOW(window), &size.width, &size.height);
    const auto fitted = fit_window_size(size, {area.width, area.height});
    if (fitted == size) return;
    telemetry::info(kTarget, "[Shell] janela ajustada à tela após mudança de escala",
                    {{"largura", fitted.width}, {"altura", fitted.height}});
    gtk_window_resize(GTK_WINDOW(window), fitted.width, fitted.height);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    // The widgets can go before the shell does, for instance when the user closes the window.
    // Queued jobs and window queries test these pointers for null.
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
  }

  void build_view() {
    WebKitWebsiteDataManager* data_manager = nullptr;
    // With a data directory the site data and the cache go under its "webview" folder; without one
    // WebKit uses its default places.
    if (options.app_data_dir) {
      const auto base = *options.app_data_dir / "webview";
      data_manager = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                                     "base-cache-directory",
                                                     (base / "cache").c_str(), nullptr);
      web_context = webkit_web_context_new_with_website_data_manager(data_manager);
      g_object_unref(data_manager);
    } else {
      web_context = webkit_web_context_new();
    }
    webkit_web_context_register_uri_scheme(web_context, kScheme, on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context);
    // The secure mark makes WebKit treat the scheme as a secure origin like https, and the CORS
    // mark allows CORS requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    content = webkit_user_content_manager_new();
    const auto signal = fmt::format("script-message-with-reply-received::{}", kMessageHandlerName);
    // The signal's detail is the handler name, so just that handler's messages arrive here.
    // Connecting before the registration means no message can come in without a receiver.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kMessageHandlerName).c_str(), nullptr);

    const auto& config = context->config().window;
    // The context and the content manager can only be given at construction, so they are set up
    // before the view exists.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, config.javascript_disabled ? FALSE : TRUE);
    webkit_settings_set_enable_developer_extras(settings,
                                                config.devtools.value_or(false) ? TRUE : FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    if (config.drag_drop_enabled) {
      g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
      g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    }
  }

  // Needs the view from build_view. The window stays hidden here; start shows it if the
  // configuration says so.
  void build_window() {
    const auto& config = context->config().window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* gtk = GTK_WINDOW(window);
    gtk_window_set_title(gtk, config.title.c_str());
    gtk_window_set_default_size(gtk, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    // One configured minimum is enough for the hint, and the missing one becomes 0: a minimum
    // width of 800 alone gives 800x0.
    if (config.min_width || config.min_height) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<int>(config.min_width.value_or(0));
      geometry.min_height = static_cast<int>(config.min_height.value_or(0));
      gtk_window_set_geometry_hints(gtk, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(gtk, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(gtk, config.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(gtk, config.closable ? TRUE : FALSE);
    gtk_window_set_accept_focus(gtk, config.focusable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(gtk, config.focus ? TRUE : FALSE);
    if (GdkPixbuf* icon = icon_pixbuf(context->default_icon())) {
      gtk_window_set_icon(gtk, icon);
      g_object_unref(icon);
    }
    // The container takes over the view's floating reference, so the view lives and dies with the
    // window and Impl keeps a plain pointer.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Showing a window does not show its children, so the view is made visible ahead of it.
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  }
};

std::expected<std::shared_ptr<WindowShell>, std::string> WindowShell::create(
    const context::AppContext& context, WindowShellOptions options) {
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an error to handle.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return std::unexpected(std::string("GTK não conseguiu abrir o display"));
  }
  auto impl = std::make_shared<Impl>(context, std::move(options));
  impl->main_context = g_main_context_ref(g_main_context_default());
  impl->loop = g_main_loop_new(impl->main_context, FALSE);
  impl->main_thread = std::this_thread::get_id();
  impl->build_view();
  impl->build_window();
  std::weak_ptr<Impl> weak = impl;
  // Impl owns the dialogs, so a strong pointer here would form a cycle and neither would ever be
  // freed.
  impl->dialogs = std::make_shared<WindowDialogs>(impl->main_context, [weak]() -> GtkWindow* {
    auto self = weak.lock();
    return self && self->window != nullptr ? GTK_WINDOW(self->window) : nullptr;
  });
  return std::shared_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

// The base class is initialised before impl_, so it reads the options while `impl` still holds the
// object; the move comes second.
WindowShell::WindowShell(std::shared_ptr<Impl> impl)
    : Shell(impl->options.app_data_dir, impl->options.exit_process), impl_(std::move(impl)) {}

WindowShell::~WindowShell() = default;

void WindowShell::set_message_handler(MessageHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::shared_ptr<Dialogs> WindowShell::dialogs() const { return impl_->dialogs; }

// Claims the main context for the calling thread, then runs on_start before the page loads, so
// that handlers set there are ready for the page's first call. If another thread owns the context,
// neither happens.
void WindowShell::start(const std::function<void()>& on_start) {
  impl_->main_thread = std::this_thread::get_id();
  if (!g_main_context_acquire(impl_->main_context)) {
    telemetry::error(kTarget, "[Shell] o laço principal já roda em outra thread");
    return;
  }
  if (on_start) on_start();
  if (const auto& shown = parts(); shown.view != nullptr) {
    const auto entry = fmt::format("{}/{}", kAppOrigin, impl_->context->config().window.url);
    webkit_web_view_load_uri(shown.view, entry.c_str());
    if (impl_->context->config().window.visible && shown.window != nullptr) {
      gtk_widget_show(shown.window);
    }
  }
}

// Gives up the ownership taken in start, and so belongs on the same thread.
void WindowShell::stop() { g_main_context_release(impl_->main_context); }

void WindowShell::run(const std::function<void()>& on_start) {
  start(on_start);
  g_main_loop_run(impl_->loop);
  stop();
}

// GLib allows this from any thread; run then comes back from the loop and calls stop.
void WindowShell::quit() { g_main_loop_quit(impl_->loop); }

const detail::WindowParts& WindowShell::parts() const { return *impl_; }

// Copies the event and payload into a job for the main thread, so it can be called from any
// thread. The success returned says only that the job was handed over: if the shell or view is
// gone by then, the event is dropped.
std::expected<void, std::string> WindowShell::emit(const std::string& event,
                                                   const nlohmann::ordered_json& payload) {
  struct Job {
    std::weak_ptr<Impl> impl;
    std::string event;
    nlohmann::ordered_json payload;
  };
  telemetry::debug(kTarget, "[Shell] evento emitido", {{"event", event}});
  auto* job = new Job{impl_, event, payload};
  handing_over(job);
  g_main_context_invoke_full(
      impl_->main_context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taken_over(data);
        auto* j = static_cast<Job*>(data);
        if (auto self = j->impl.lock()) self->emit_now(j->event, j->payload);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  return {};
}

// Empty when the window is gone, which tells that case apart from a window that is there but not
// active.
std::optional<bool> WindowShell::main_window_focused() {
  std::optional<bool> focused;
  run_on_main([&] {
    if (impl_->window != nullptr) focused = gtk_window_is_active(GTK_WINDOW(impl_->window)) == TRUE;
  });
  return focused;
}

// As the web view tells its page: hidden when unmapped or minimised.
bool WindowShell::main_window_shown() {
  bool shown = false;
  run_on_main([&] {
    if (impl_->window == nullptr || gtk_widget_get_mapped(impl_->window) == FALSE) return;
    GdkWindow* surface = gtk_widget_get_window(impl_->window);
    // A mapped window can still be minimised, so the state bit is tested as well. Without a
    // surface to ask, being mapped is enough.
    shown = surface == nullptr || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  });
  return shown;
}

void WindowShell::show_notification(const std::string& title, const std::string& body) {
  if (impl_->options.notify) {
    impl_->options.notify(title, body);
    return;
  }
  platform::desktop::show_desktop_notification(title, body);
}

bool WindowShell::has_window(std::string_view label) {
  bool found = false;
  run_on_main([&] { found = label == platform::kMainWindow && impl_->window != nullptr; });
  return found;
}

// The result says whether the label named the living window, not whether the change took effect:
// minimising, for one, is a request the window manager may ignore.
bool WindowShell::change_window(std::string_view label, WindowChange change) {
  bool found = false;
  run_on_main([&] {
    if (label != platform::kMainWindow || impl_->window == nullptr) return;
    found = true;
    auto* w = GTK_WINDOW(impl_->window);
    switch (change) {
      case WindowChange::Show: gtk_widget_show(GTK_WIDGET(w)); break;
      case WindowChange::Hide: gtk_widget_hide(GTK_WIDGET(w)); break;
      case WindowChange::Unminimize: gtk_window_deiconify(w); break;
      case WindowChange::Minimize: gtk_window_iconify(w); break;
      // Presenting also shows a hidden window and restores a minimised one.
      case WindowChange::Focus: gtk_window_present(w); break;
    }
  });
  return found;
}

bool WindowShell::on_close_requested(std::string_view label,
                                     std::function<platform::CloseRequest()> handler) {
  // Asked before the mutex is taken: has_window needs the main thread, and on_delete may be
  // waiting there for the same mutex.
  if (!has_window(label)) return false;
  std::lock_guard lock(impl_->mutex);
  impl_->close_handler = std::move(handler);
  return true;
}

GMainContext* WindowShell::main_context() const { return impl_->main_context; }

bool WindowShell::on_main_thread() {
  return impl_->main_thread.load() == std::this_thread::get_id();
}

// Waits for the user, so it has to be called off the main thread; on it the dialog answers no and
// the result is a cancelled pick. Only a string answer counts as a folder.
platform::FolderPick WindowShell::pick_folder(const std::string& title) {
  OpenDialog dialog;
  dialog.title = title;
  dialog.directory = true;
  const auto answer = impl_->dialogs->open(dialog);
  if (answer.is_string()) return platform::FolderPick::picked(answer.get<std::string>());
  return platform::FolderPick::cancelled();
}

// Copies the pixels, so the icon does not depend on the context's image. An empty image gives an
// Icon without pixels, not an empty optional.
std::optional<platform::Icon> WindowShell::default_window_icon() {
  const auto& image = impl_->context->default_icon();
  return platform::Icon{image.width, image.height,
                        std::vector<std::uint8_t>(image.pixels.begin(), image.pixels.end())};
}

}  // namespace tovrel::main::shell
