// The bare GTK4 + WebKitGTK program the host is measured against: one window, one webview
// with the host's settings, files served from a folder on the "host" scheme, nothing else.
//
//   host-baseline <folder> [auto|never|default]
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

#include "render_policy.h"

namespace {

// Root folder the "host" scheme serves from, set from argv[1] before the application runs. Request
// paths start with '/' and are appended to it as they are.
std::string folder;
std::string accel = "auto";
// Set from prefer_software_rendering() only when the mode is not "default", and read only when the
// mode is "auto".
bool software = false;

// Matches the suffix case-sensitively, so "/app.JS" falls through to application/octet-stream.
const char* type_for(const std::string& path) {
  auto ends = [&](const char* ext) {
    std::string e(ext);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // "/" and "/docs/" become "/index.html" and "/docs/index.html".
  if (path.empty() || path.back() == '/') path += "index.html";
  // Any ".." anywhere in the path, even in "a..b.js", swaps the whole path for "/missing", and
  // that name is then looked up in the folder.
  if (path.find("..") != std::string::npos) path = "/missing";
  std::string file = folder + path;
  char* data = nullptr;
  gsize size = 0;
  // Reads the whole file into memory. Any read failure is answered as not found.
  if (!g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream takes ownership of data and frees it with g_free. finish holds its own reference,
  // so the local one is dropped.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type_for(path));
  g_object_unref(stream);
}

void on_activate(GtkApplication* app, gpointer) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "host", on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "host");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "host");

  char* data = g_build_filename(g_get_user_data_dir(), "bench.quorvane.baseline", nullptr);
  char* cache = g_build_filename(g_get_user_cache_dir(), "bench.quorvane.baseline", nullptr);
  WebKitNetworkSession* session = webkit_network_session_new(data, cache);
  g_free(data);
  g_free(cache);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  // "never" always turns acceleration off, and "auto" does so only when software rendering is
  // preferred. "default" leaves WebKit's policy as it is.
  if (accel == "never" || (accel == "auto" && software)) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "network-session", session, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The view keeps its own references, so the locals are released.
  g_object_unref(context);
  g_object_unref(session);
  g_object_unref(content);
  g_object_unref(settings);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  // A minimum size for the view, smaller than the window's 1100x760 default.
  gtk_widget_set_size_request(GTK_WIDGET(view), 360, 520);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "host://localhost/index.html");
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: host-baseline <folder> [auto|never|default]\n");
    return 2;
  }
  folder = argv[1];
  if (argc > 2) accel = argv[2];
  // "default" leaves both GTK's and WebKit's choices alone.
  if (accel != "default") software = qv::prefer_software_rendering();
  // NON_UNIQUE lets several copies run at once with no single-instance handoff.
  GtkApplication* app = gtk_application_new("bench.quorvane.baseline", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  // Gets no argv, so GApplication parses no options of its own.
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}
