// The smallest WebKitGTK program that shows the same page as the program's window: one window,
// one view, the embedded interface served from app://localhost out of the same table, nothing
// else. Built with the fixture page and with the real interface (which, with no back end to
// reach, stays on its login page). The window benchmark compares the program's memory with this
// one's. Prints "ready" once the page has loaded.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/app_config.hpp"
#include "context/app_context.hpp"
#include "context/asset_server.hpp"
#include "context/asset_table.hpp"

namespace {

const tovrel::context::AssetServer& assets() {
  static const tovrel::context::AppContext context(tovrel::context::app_config(),
                                                   tovrel::context::embedded_app());
  static const tovrel::context::AssetServer server(context);
  return server;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  auto* asset = new tovrel::context::AssetResponse(assets().serve(path));
  GBytes* bytes = g_bytes_new_with_free_func(
      asset->body.data(), asset->body.size(),
      [](gpointer data) { delete static_cast<tovrel::context::AssetResponse*>(data); }, asset);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  if (asset->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                asset->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
