/*
 * Shows GTK dialogs for threads other than the main one and makes them wait for the user. ask()
 * and open() each create a promise, post a job that builds the dialog on the main context, and
 * block on the future. The response handler fulfils the promise, and the dialog's teardown fulfils
 * it with no or null if nothing else has. Calls from the thread that owns the context are turned
 * down at once, because the dialog needs that thread's loop.
 */
#include "main/shell/window_dialogs.hpp"

#include <cctype>
#include <future>
#include <memory>

#include <glib.h>
#include <gtk/gtk.h>

#include "main/shell/main_call.hpp"
#include "telemetry/log.hpp"

namespace tovrel::main::shell {
namespace {

constexpr std::string_view kTarget = "app::shell";

// Work for the main thread, owned by the main context until it has run.
struct MainJob {
  std::function<void()> fn;
};

gboolean run_job(gpointer data) {
  // Has to come before the job is touched, as the counterpart of handing_over in post().
  taken_over(data);
  static_cast<MainJob*>(data)->fn();
  return G_SOURCE_REMOVE;
}

// The job belongs to the context from here on. GLib calls the deleter once the source is finished,
// so neither run_job nor the caller may free it.
void post(GMainContext* context, std::function<void()> fn) {
  auto* job = new MainJob{std::move(fn)};
  handing_over(job);
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_job, job,
                             [](gpointer data) { delete static_cast<MainJob*>(data); });
}

// A missing or unknown kind shows as information; an empty optional equals neither string.
GtkMessageType message_type(const std::optional<std::string>& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

struct AskState {
  std::promise<bool> answer;
};

void on_ask_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<AskState*>(data);
  // Any response other than OK, such as closing the dialog, is a no. The answer must be set before
  // the dialog is destroyed, because the teardown answers no for a promise still open.
  state->answer.set_value(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

struct OpenState {
  std::promise<nlohmann::json> answer;
  bool multiple = false;
};

// GTK hands over both the list and its strings, so they are freed once copied into JSON. With
// `multiple` the result is a list, even for one file; otherwise it is the first path, or null when
// there is none.
nlohmann::json chosen_files(GtkFileChooser* chooser, bool multiple) {
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  nlohmann::json list = nlohmann::json::array();
  for (GSList* f = files; f != nullptr; f = f->next) {
    list.push_back(static_cast<const char*>(f->data));
  }
  g_slist_free_full(files, g_free);
  if (multiple) return list;
  return list.empty() ? nlohmann::json(nullptr) : list.front();
}

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<OpenState*>(data);
  state->answer.set_value(response == GTK_RESPONSE_ACCEPT
                              ? chosen_files(GTK_FILE_CHOOSER(dialog), state->multiple)
                              : nlohmann::json(nullptr));
  // Drops the reference held since the dialog was created. A native dialog is no widget, so it is
  // not ended with gtk_widget_destroy.
  g_object_unref(dialog);
}

}  // namespace

// Spells each letter in both cases, because the pattern match is case-sensitive: "png" becomes
// "*.[pP][nN][gG]", and "mp3" becomes "*.[mM][pP]3".
std::string case_insensitive_glob(std::string_view extension) {
  std::string glob = "*.";
  for (const char c : extension) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes outside ASCII.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0) {
      glob += '[';
      glob += static_cast<char>(std::tolower(u));
      glob += static_cast<char>(std::toupper(u));
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      glob += '[';
      glob += c;
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

// The new filter carries a floating reference, which gtk_file_chooser_add_filter takes over; a
// caller that does not add it to a chooser must release it.
GtkFileFilter* make_file_filter(const DialogFilter& filter) {
  GtkFileFilter* out = gtk_file_filter_new();
  gtk_file_filter_set_name(out, filter.name.c_str());
  for (const auto& extension : filter.extensions) {
    // A bare "*" has to match files without a dot too, so it skips the conversion, which would
    // yield "*.[*]".
    gtk_file_filter_add_pattern(out,
                                extension == "*" ? "*" : case_insensitive_glob(extension).c_str());
  }
  return out;
}

// The context is kept without a reference of its own, so it must outlive this object. `parent` is
// called on the main thread, when a dialog is built.
WindowDialogs::WindowDialogs(GMainContext* main_context, std::function<GtkWindow*()> parent)
    : context_(main_context), parent_(std::move(parent)) {}

bool WindowDialogs::ask(const AskDialog& dialog) {
  if (g_main_context_is_owner(context_)) {
    telemetry::error(kTarget, "[Shell] diálogo pedido na thread principal; respondido não");
    return false;
  }
  auto state = std::make_shared<AskState>();
  auto answer = state->answer.get_future();
  // Capturing `this` holds because ask() does not return before the dialog has answered.
  post(context_, [this, state, dialog] {
    GtkWindow* parent = parent_();
    // The message goes through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* widget = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        message_type(dialog.kind), GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.value_or("").c_str());
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.value_or("Cancelar").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.value_or("OK").c_str(),
                          GTK_RESPONSE_OK);
    // Pressing Enter therefore confirms.
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    // The state lives as long as the dialog; a dialog destroyed unanswered answers no.
    auto* held = new std::shared_ptr<AskState>(state);
    // The handler gets a bare pointer, kept valid by the shared pointer attached to the widget
    // below.
    g_signal_connect(widget, "response", G_CALLBACK(on_ask_response), held->get());
    g_object_set_data_full(G_OBJECT(widget), "tovrel-ask", held, [](gpointer data) {
      auto* s = static_cast<std::shared_ptr<AskState>*>(data);
      // After a normal response the promise is already set and this throws, which is expected and
      // ignored. If the dialog goes away with its parent, this is what releases the waiting
      // thread.
      try {
        (*s)->answer.set_value(false);
      } catch (const std::future_error&) {
      }
      delete s;
    });
    gtk_widget_show(widget);
  });
  return answer.get();
}

nlohmann::json WindowDialogs::open(const OpenDialog& dialog) {
  if (g_main_context_is_owner(context_)) {
    telemetry::error(kTarget, "[Shell] seletor pedido na thread principal; cancelado");
    return nullptr;
  }
  auto state = std::make_shared<OpenState>();
  // Folders are picked one at a time: with both flags set, the answer is a single path or null,
  // not a list.
  state->multiple = dialog.multiple && !dialog.directory;
  auto answer = state->answer.get_future();
  post(context_, [this, state, dialog] {
    const auto action =
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        dialog.title ? dialog.title->c_str() : nullptr, parent_(), action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, state->multiple ? TRUE : FALSE);
    if (dialog.default_path)
      gtk_file_chooser_set_current_folder(chooser, dialog.default_path->c_str());
    // Filters match file names by extension, so they are left out when picking a folder.
    if (!dialog.directory) {
      for (const auto& filter : dialog.filters)
        gtk_file_chooser_add_filter(chooser, make_file_filter(filter));
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* held = new std::shared_ptr<OpenState>(state);
    g_signal_connect(native, "response", G_CALLBACK(on_open_response), held->get());
    g_object_set_data_full(G_OBJECT(native), "tovrel-open", held, [](gpointer data) {
      auto* s = static_cast<std::shared_ptr<OpenState>*>(data);
      // As in ask(): it counts only if no response came, and then the pick reads as cancelled.
      try {
        (*s)->answer.set_value(nullptr);
      } catch (const std::future_error&) {
      }
      delete s;
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
  return answer.get();
}

}  // namespace tovrel::main::shell
