#include "main_window.h"

#include <algorithm>
#include <iostream>

#include "cart_cache.h"
#include "content.h"
#include "crash_window.h"
#include "semver.h"

namespace qv {

namespace {

// host serves the shell's own pages and cart serves kept cartridges. quorvane is the name of the
// script message handler.
constexpr const char* kScheme = "host";
constexpr const char* kCartScheme = "cart";
constexpr const char* kHandler = "quorvane";

// Answers a script message exactly once; a call dropped unanswered still settles its promise.
class ScriptReply final : public Reply {
 public:
  // The reply and the JS context each get their own reference, because dispatch may keep the
  // shared ScriptReply after the signal handler has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(retain(context)) {}
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply() override {
    if (!answered())
      webkit_script_message_reply_return_error_message(reply_, "The host dropped the call");
    webkit_script_message_reply_unref(reply_);
  }

 protected:
  void send_value(const json& value) override {
    // The value reaches the page as JSON text inside a JS string. An indent of -1 gives one line,
    // ensure_ascii false keeps UTF-8 as is, and replace turns invalid UTF-8 into U+FFFD instead of
    // throwing.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    GPtr<JSCValue> v = adopt(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, v.get());
  }
  void send_error(std::string_view message) override {
    webkit_script_message_reply_return_error_message(reply_, std::string(message).c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  GPtr<JSCContext> context_;
};

void log_stderr(std::string_view line) { std::cerr << "quorvane: " << line << "\n"; }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& ctx = *static_cast<HostContext*>(data);
  // A string message is passed on as is and any other value is serialised to JSON, so dispatch
  // always gets text. A null result becomes an empty string below.
  GChars text(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                         : jsc_value_to_json(value, 0));
  // The caller's origin is the view's current address; with no view it is empty.
  const char* uri = ctx.view ? webkit_web_view_get_uri(ctx.view) : nullptr;
  CallOrigin origin{uri ? uri : "", ctx.config.window.label};
  auto r = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  dispatch(ctx.registry, ctx.permissions, ctx.key, text ? text.get() : "", origin, r, log_stderr);
  // TRUE tells WebKit the reply is taken: ScriptReply answers it now, later, or with an error when
  // the last reference goes.
  return TRUE;
}

void finish(WebKitURISchemeRequest* request, guint status, const char* reason,
            std::string_view type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // The body moves to the heap and is deleted by the GBytes free function. The stream then reads
  // it without a copy for as long as WebKit holds the bytes.
  auto* owned = new std::string(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  GPtr<GInputStream> stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  GPtr<WebKitURISchemeResponse> response = adopt(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  std::string content_type(type);
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // Content-Type is set on the response and in its headers. The extra headers go in last, so they
  // can replace it or the CORS header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  // The files are public and static; sandboxed cartridge frames may read their own.
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  for (const auto& [name, value] : extra)
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A cloud cartridge kept on this device: cart://<secret>/<id>/<n>/<path>.
void on_cart_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& ctx = *static_cast<HostContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // With G_URI_FLAGS_ENCODED, percent-escapes stay in the host and path, so serve_cart sees them
  // as the page sent them.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(
      uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr, &g_uri_unref);
  // The default CartAnswer is served when the address doesn't parse or no cartridge cache is open.
  CartAnswer a;
  if (parsed && ctx.carts) {
    const char* host = g_uri_get_host(parsed.get());
    a = serve_cart(*ctx.carts, ctx.cart_key, host ? host : "", g_uri_get_path(parsed.get()));
  }
  // Every status other than 200 is sent with the reason "Not Found".
  finish(request, static_cast<guint>(a.status), a.status == 200 ? "OK" : "Not Found",
         a.content_type, std::move(a.body), a.headers);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& ctx = *static_cast<HostContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Only addresses that is_host_page accepts are served from the embedded content. Anything else,
  // including a request with no uri or path, gets a 404.
  ServeResult result = uri && path && is_host_page(uri) ? serve(web_content, path)
                                                        : ServeResult(NotFound{uri ? uri : ""});
  if (auto* served = std::get_if<Served>(&result)) {
    std::string body = std::move(served->body);
    // The service this start talks to (the person's choice, the system's, a test's, or the
    // build's) replaces the build's (the first line).
    if (served->path == "/env.js") {
      auto rest = body.find('\n');
      body = "export const BUILD_API = " + json(ctx.config.api_base).dump() + ";" +
             (rest == std::string::npos ? std::string("\n") : body.substr(rest));
    }
    finish(request, 200, "OK", served->content_type, std::move(body));
  } else {
    finish(request, 404, "Not Found", "text/plain", "not found\n");
  }
}

// New windows are never opened: an http(s) address after a click goes to the browser.
void open_outside(WebKitNavigationAction* action) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (!uri) return;
  std::string_view u = uri;
  bool web = g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://");
  // Only an http(s) address from a user gesture leaves the app. The logged address is cut at the
  // first ? or #, and at 200 characters at most, so query strings stay out of the log.
  if (!web || !webkit_navigation_action_is_user_gesture(action)) {
    log_stderr("refused to open a window for " +
               std::string(u.substr(0, std::min<std::size_t>(u.find_first_of("?#"), 200))));
    return;
  }
  // No callback is given, so a launch that fails goes unreported.
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  open_outside(action);
  // Returning no widget means WebKit opens no new window.
  return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Only new-window requests are handled here; FALSE leaves every other decision to WebKit's
  // default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  open_outside(webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new page starts without listeners.
  if (event == WEBKIT_LOAD_STARTED) static_cast<HostContext*>(data)->listened.clear();
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer) {
  // A few crashes over a session reload the page; many in a short time show the crash page.
  static CrashWindow recent(3, std::chrono::minutes(2));
  bool crashed = reason == WEBKIT_WEB_PROCESS_CRASHED;
  // The static CrashWindow is shared by every view, so reopening the window doesn't reset the
  // count. A false from record shows the crash page instead of reloading.
  if (!recent.record(CrashWindow::Clock::now())) {
    log_stderr(crashed ? "the page's process keeps crashing; showing the crash page"
                       : "the page's process keeps ending; showing the crash page");
    // "Try again" then gets the full count of reloads once more.
    recent.clear();
    std::string origin = std::string(kScheme) + "://localhost/";
    webkit_web_view_load_alternate_html(view, crash_page_html(origin + "index.html").c_str(),
                                        (origin + "crashed").c_str(), nullptr);
    return TRUE;
  }
  log_stderr(crashed ? "the page's process crashed; reloading"
                     : "the page's process ended; reloading");
  webkit_web_view_reload(view);
  // TRUE stops other handlers of the signal.
  return TRUE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The driver's session is handed the existing view, so it drives the page the host loaded. With
  // the window closed, this is null.
  return static_cast<HostContext*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& ctx = *static_cast<HostContext*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, ctx.config.product_name.c_str());
  // A version that parse_version can't read leaves the session's application info without one.
  if (auto v = parse_version(ctx.config.version)) {
    webkit_application_info_set_version(info, static_cast<guint64>(v->major),
                                        static_cast<guint64>(v->minor),
                                        static_cast<guint64>(v->patch));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& ctx = *static_cast<HostContext*>(data);
  // These are cleared before window_closed runs, so it sees no window, and later script messages
  // see no view.
  ctx.window = nullptr;
  ctx.view = nullptr;
  ctx.listened.clear();
  // The host may stay without its window for what is scheduled; otherwise it is ending.
  if (!ctx.window_closed || !ctx.window_closed()) ctx.closing = true;
}

}  // namespace

MainWindow::MainWindow(HostContext& ctx, const std::vector<std::string>& scripts,
                       bool software_rendering)
    : ctx_(ctx) {
  const Config& config = ctx.config;
  context_ = adopt(webkit_web_context_new());
  if (config.automation) {
    // Automation is allowed only when config.automation is set.
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), &ctx);
  }
  webkit_web_context_register_uri_scheme(context_.get(), kScheme, on_scheme_request, &ctx, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // Kept cloud cartridges: a scheme of their own, never the shell's origin.
  webkit_web_context_register_uri_scheme(context_.get(), kCartScheme, on_cart_request, &ctx,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kCartScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kCartScheme);

  // Local storage and the indexed database live in folders named after the application.
  GChars data_dir(g_build_filename(g_get_user_data_dir(), config.app_id.c_str(), nullptr));
  GChars cache_dir(g_build_filename(g_get_user_cache_dir(), config.app_id.c_str(), nullptr));
  // The data and cache folders are named after the application id, so a reopened window finds the
  // same local storage and indexed database.
  session_ = adopt(webkit_network_session_new(data_dir.get(), cache_dir.get()));

  content_ = adopt(webkit_user_content_manager_new());
  const char* const allow[] = {"host://localhost/*", nullptr};
  for (const auto& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  }
  // The detail in this signal name must match kHandler, which is registered just below.
  g_signal_connect(content_.get(), "script-message-with-reply-received::quorvane",
                   G_CALLBACK(on_script_message), &ctx);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kHandler,
                                                                         nullptr);

  settings_ = adopt(webkit_settings_new());
  // The settings are shared, so this turns hardware acceleration off for every view.
  if (software_rendering) {
    webkit_settings_set_hardware_acceleration_policy(settings_.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  open();
}

void MainWindow::open() {
  // An open window is only raised. A new view is built only after the last one has been destroyed.
  if (ctx_.window) {
    gtk_window_present(ctx_.window);
    return;
  }
  HostContext& ctx = ctx_;
  const Config& config = ctx.config;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "network-session", session_.get(),
      "user-content-manager", content_.get(), "settings", settings_.get(),
      // A window opened again later is the person's: the driver's session had the first.
      "is-controlled-by-automation", config.automation && !opened_ ? TRUE : FALSE, nullptr));
  opened_ = true;
  g_signal_connect(view, "create", G_CALLBACK(on_create), &ctx);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &ctx);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &ctx);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &ctx);

  const WindowConfig& wc = config.window;
  GtkWidget* window = gtk_application_window_new(ctx.app);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  // An installed theme icon wins; the copy inside the executable covers the rest.
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(gtk_widget_get_display(window)),
                                   "/app/quorvane/shell/icons");
  gtk_window_set_icon_name(GTK_WINDOW(window), config.app_id.c_str());
  // The window can't be made smaller than its content's request.
  gtk_widget_set_size_request(GTK_WIDGET(view), wc.min_width, wc.min_height);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  // Destroying the window clears ctx.window and ctx.view, which lets a later open() build a new
  // one.
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &ctx);
  // ctx.view gives script messages their origin and is the view that an automation session is
  // handed.
  ctx.window = GTK_WINDOW(window);
  ctx.view = view;

  std::string url = std::string(kScheme) + "://localhost/" + wc.url;
  webkit_web_view_load_uri(view, url.c_str());
  gtk_window_present(GTK_WINDOW(window));
}

MainWindow::~MainWindow() {
  // Destroying the window runs on_window_destroy. main clears ctx.window_closed before resetting
  // the MainWindow, so this destruction marks the host as closing instead of keeping it without
  // its window.
  if (ctx_.window) gtk_window_destroy(ctx_.window);
}

}  // namespace qv
