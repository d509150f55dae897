// The host's own read-only queries and the page's event plumbing.
#include <glib/gstdio.h>

#include <cerrno>

#include "gobj.h"
#include "services.h"

namespace qv {

namespace {

using Query = std::function<json(HostContext&)>;

// Window and webview queries name their window; this host has only "main".
Handler on_window(HostContext& ctx, Query q) {
  // The closure captures ctx by reference, so the context must outlive the registered handlers. q
  // is moved into the closure.
  return [&ctx, q = std::move(q)](const json& args, ReplyPtr reply) {
    // An absent or null label means the main window. Anything else must equal its label exactly,
    // and the rejection shows the label JSON-encoded, quotes included.
    if (auto it = args.find("label"); it != args.end() && !it->is_null()) {
      if (!it->is_string() || *it != ctx.config.window.label) {
        reply->reject("There is no window labelled " + it->dump());
        return;
      }
    }
    // Both are checked on every call because either may be missing when a query arrives. q can
    // then assume both are set.
    if (!ctx.window || !ctx.view) {
      reply->reject("The window is not open");
      return;
    }
    reply->resolve(q(ctx));
  };
}

Handler constant(json value) {
  // The value is stored once, and the same JSON is resolved on every call, whatever the arguments.
  return [value = std::move(value)](const json&, ReplyPtr reply) { reply->resolve(value); };
}

json monitor_json(GdkMonitor* m) {
  GdkRectangle geo;
  // GDK reports geometry in logical pixels, and each figure is multiplied by the integer scale. A
  // 1920×1080 monitor at scale 2 therefore reports 3840×2160, with its position doubled too.
  gdk_monitor_get_geometry(m, &geo);
  int scale = gdk_monitor_get_scale_factor(m);
  // The connector name may be null, and the reply carries it as JSON null.
  const char* name = gdk_monitor_get_connector(m);
  return {{"name", name ? json(name) : json(nullptr)},
          {"position", {{"x", geo.x * scale}, {"y", geo.y * scale}}},
          {"size", {{"width", geo.width * scale}, {"height", geo.height * scale}}},
          {"scaleFactor", scale}};
}

GdkToplevelState toplevel_state(HostContext& ctx) {
  GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(ctx.window));
  // Before the window has a surface the state is empty, so is_minimized answers false.
  return s ? gdk_toplevel_get_state(GDK_TOPLEVEL(s)) : GdkToplevelState{};
}

json size_of(GtkWidget* w) {
  // The result is the logical size times the scale, so a view 550 wide at scale 2 reports 1100.
  int scale = gtk_widget_get_scale_factor(w);
  return {{"width", gtk_widget_get_width(w) * scale}, {"height", gtk_widget_get_height(w) * scale}};
}

bool prefers_dark() {
  GtkSettings* s = gtk_settings_get_default();
  gboolean dark = FALSE;
  GChars theme;
  char* name = nullptr;
  // Both properties are read in one call, and the string that g_object_get allocates is handed to
  // theme.
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  theme.reset(name);
  // The explicit prefer-dark setting wins. Otherwise a theme name such as "Foo-dark" or
  // "Foo:dark", or a GTK_THEME ending in ":dark", counts as dark.
  if (dark) return true;
  std::string_view t = theme ? theme.get() : "";
  const char* env = g_getenv("GTK_THEME");
  std::string_view e = env ? env : "";
  return t.ends_with("-dark") || t.ends_with(":dark") || e.ends_with(":dark");
}

std::string chosen_service_file(const HostContext& ctx) {
  // The person's choice is kept at <user config dir>/<app_id>/app.conf, separate from the system
  // file.
  GChars p(g_build_filename(g_get_user_config_dir(), ctx.config.app_id.c_str(), "app.conf",
                            nullptr));
  return p.get();
}

// What the page shows: the service now, the default, and what the next start will use.
json service_json(const HostContext& ctx) {
  std::optional<std::string> next;
  gchar* text = nullptr;
  // A missing or unreadable file leaves next empty, so the page sees the default as the next
  // service.
  if (g_file_get_contents(chosen_service_file(ctx).c_str(), &text, nullptr, nullptr)) {
    GChars owned(text);
    if (auto v = service_setting(text)) {
      try {
        // The address is validated with the same checker build_config uses, so an address it would
        // pass over is not reported as next.
        next = checked_service_address(*v);
      } catch (const ConfigError&) {
        // passed over at the next start too
      }
    }
  }
  // "address" and "chosen" describe this run, while "next" reflects the file as it is now. After
  // set_service the two can differ until a restart.
  return {{"address", ctx.config.api_base},
          {"default", ctx.config.default_api},
          {"chosen", ctx.config.service_chosen},
          {"next", next.value_or(ctx.config.default_api)}};
}

void keep_service(const HostContext& ctx, const std::string& address) {
  std::string file = chosen_service_file(ctx);
  GChars dir(g_path_get_dirname(file.c_str()));
  // The directory is created owner-only (0700). errno is read straight after, before another call
  // can change it.
  if (g_mkdir_with_parents(dir.get(), 0700) != 0) {
    throw std::runtime_error("Cannot keep the address: " + std::string(dir.get()) + ": " +
                             g_strerror(errno));
  }
  std::string text = app_conf_text(address);
  ErrorOut error;
  // G_FILE_SET_CONTENTS_CONSISTENT writes a temporary file and renames it over the old one, so a
  // reader never sees half an address. The file is created with mode 0600.
  if (!g_file_set_contents_full(file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, error)) {
    throw std::runtime_error("Cannot keep the address: " + std::string(error.message()));
  }
}

void forget_service(const HostContext& ctx) {
  std::string file = chosen_service_file(ctx);
  // A file that is already gone counts as forgotten, so forgetting twice succeeds.
  if (g_unlink(file.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("Cannot forget the address: " + file + ": " + g_strerror(errno));
  }
}

}  // namespace

void bind_core_commands(HostContext& ctx) {
  // Every handler below captures ctx by reference, so the same lifetime rule as in on_window
  // applies.
  ctx.registry.bind(
      "app", {
                 {"version", [&ctx](const json&, ReplyPtr r) { r->resolve(ctx.config.version); }},
                 {"identifier", [&ctx](const json&, ReplyPtr r) { r->resolve(ctx.config.app_id); }},
                 {"bundle_type",
                  [&ctx](const json&, ReplyPtr r) {
                    // An empty bundle type goes out as null rather than an empty string.
                    r->resolve(ctx.bundle_type.empty() ? json(nullptr) : json(ctx.bundle_type));
                  }},
                 {"toolkit_version",
                  [](const json&, ReplyPtr r) {
                    // Returns the WebKit runtime version as "major.minor.micro".
                    r->resolve(std::to_string(webkit_get_major_version()) + "." +
                               std::to_string(webkit_get_minor_version()) + "." +
                               std::to_string(webkit_get_micro_version()));
                  }},
                 {"supports_multiple_windows", constant(false)},
                 {"service", [&ctx](const json&, ReplyPtr r) { r->resolve(service_json(ctx)); }},
                 // The person's choice of service, kept for the next start: the page's base and
                 // the opener's scope come from it then. Null goes back to the default.
                 {"set_service",
                  [&ctx](const json& args, ReplyPtr r) {
                    // A missing address makes at() throw; it is not read as null. Only an explicit
                    // null forgets the choice.
                    const json& address = args.at("address");
                    if (address.is_null()) {
                      forget_service(ctx);
                    } else if (address.is_string()) {
                      // The address is checked before anything is written, so a bad one leaves the
                      // kept file untouched. The running api_base does not change.
                      keep_service(ctx, checked_service_address(address.get<std::string>()));
                    } else {
                      // This error is thrown rather than passed to reject, like the ConfigError
                      // and runtime_error that the branches above can throw.
                      throw std::invalid_argument("`address` must be text or null");
                    }
                    // The answer is the fresh state read back from the file, so "next" shows the
                    // new choice or the default.
                    r->resolve(service_json(ctx));
                  }},
                 // The host sends no application events, so a listener only needs an answer.
                 {"register_listener", constant(nullptr)},
                 {"remove_listener", constant(nullptr)},
             });

  ctx.registry.bind(
      "event", {
                   {"listen",
                    [&ctx](const json& args, ReplyPtr r) {
                      // flush_links runs after the insert, so it sees the event just listened for.
                      ctx.listened.insert(string_arg(args, "event"));
                      ctx.flush_links();
                      r->resolve(nullptr);
                    }},
                   {"unlisten",
                    [&ctx](const json& args, ReplyPtr r) {
                      auto it = ctx.listened.find(string_arg(args, "event"));
                      // Erasing through the iterator removes one matching entry, and an unknown
                      // name does nothing.
                      if (it != ctx.listened.end()) ctx.listened.erase(it);
                      r->resolve(nullptr);
                    }},
                   {"emit",
                    [&ctx](const json& args, ReplyPtr r) {
                      // A missing payload is sent as JSON null.
                      ctx.emit(string_arg(args, "event"), args.value("payload", json()));
                      r->resolve(nullptr);
                    }},
                   {"emit_to",
                    [&ctx](const json& args, ReplyPtr r) {
                      // The only target that exists is the main window's page.
                      json target = args.value("target", json());
                      // The target may be an object with "label" or a plain string. Any other form
                      // becomes an empty label.
                      std::string label = target.is_object() ? target.value("label", std::string())
                                          : target.is_string() ? target.get<std::string>()
                                                               : "";
                      // A target other than the main window is accepted silently: nothing is
                      // emitted, yet the call still resolves.
                      if (label == ctx.config.window.label) {
                        ctx.emit(string_arg(args, "event"), args.value("payload", json()));
                      }
                      r->resolve(nullptr);
                    }},
               });

  ctx.registry.bind(
      "window",
      {
          {"label", on_window(ctx, [](HostContext& c) { return json(c.config.window.label); })},
          {"get_all_windows",
           on_window(ctx, [](HostContext& c) { return json::array({c.config.window.label}); })},
          {"title", on_window(ctx,
                              [](HostContext& c) {
                                // A window without a title reports an empty string instead of
                                // null.
                                const char* t = gtk_window_get_title(c.window);
                                return json(t ? t : "");
                              })},
          {"theme",
           on_window(ctx, [](HostContext&) { return json(prefers_dark() ? "dark" : "light"); })},
          {"scale_factor", on_window(ctx,
                                     [](HostContext& c) {
                                       return json(
                                           gtk_widget_get_scale_factor(GTK_WIDGET(c.window)));
                                     })},
          {"inner_size",
           on_window(ctx, [](HostContext& c) { return size_of(GTK_WIDGET(c.view)); })},
          {"outer_size",
           on_window(ctx, [](HostContext& c) { return size_of(GTK_WIDGET(c.window)); })},
          {"current_monitor", on_window(ctx,
                                        [](HostContext& c) {
                                          GdkSurface* s =
                                              gtk_native_get_surface(GTK_NATIVE(c.window));
                                          // When there is no surface yet, or no monitor is found
                                          // for it, the answer is null.
                                          GdkMonitor* m = s ? gdk_display_get_monitor_at_surface(
                                                                  gdk_surface_get_display(s), s)
                                                            : nullptr;
                                          return m ? monitor_json(m) : json(nullptr);
                                        })},
          {"primary_monitor", on_window(ctx,
                                        [](HostContext& c) {
                                          GListModel* list = gdk_display_get_monitors(
                                              gtk_widget_get_display(GTK_WIDGET(c.window)));
                                          // g_list_model_get_item returns a new reference, which
                                          // adopt hands to GPtr. Item 0 is taken as primary, and
                                          // an empty list gives null.
                                          GPtr<GdkMonitor> m = adopt(static_cast<GdkMonitor*>(
                                              g_list_model_get_item(list, 0)));
                                          return m ? monitor_json(m.get()) : json(nullptr);
                                        })},
          {"available_monitors",
           on_window(ctx,
                     [](HostContext& c) {
                       GListModel* list =
                           gdk_display_get_monitors(gtk_widget_get_display(GTK_WIDGET(c.window)));
                       json out = json::array();
                       // Each item's reference is adopted inside the iteration and released at the
                       // end of it.
                       for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
                         GPtr<GdkMonitor> m =
                             adopt(static_cast<GdkMonitor*>(g_list_model_get_item(list, i)));
                         out.push_back(monitor_json(m.get()));
                       }
                       return out;
                     })},
          {"is_fullscreen",
           on_window(
               ctx, [](HostContext& c) { return json(bool(gtk_window_is_fullscreen(c.window))); })},
          {"is_maximized",
           on_window(ctx,
                     [](HostContext& c) { return json(bool(gtk_window_is_maximized(c.window))); })},
          {"is_minimized", on_window(ctx,
                                     [](HostContext& c) {
                                       // This tests one bit of the toplevel state, and it is false
                                       // when there is no surface.
                                       return json(
                                           (toplevel_state(c) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0);
                                     })},
          {"is_focused",
           on_window(ctx,
                     [](HostContext& c) { return json(bool(gtk_window_is_active(c.window))); })},
          {"is_decorated",
           on_window(
               ctx, [](HostContext& c) { return json(bool(gtk_window_get_decorated(c.window))); })},
          {"is_resizable",
           on_window(
               ctx, [](HostContext& c) { return json(bool(gtk_window_get_resizable(c.window))); })},
          {"is_maximizable",
           on_window(
               ctx, [](HostContext& c) { return json(bool(gtk_window_get_resizable(c.window))); })},
          {"is_minimizable", on_window(ctx, [](HostContext&) { return json(true); })},
          {"is_closable",
           on_window(
               ctx, [](HostContext& c) { return json(bool(gtk_window_get_deletable(c.window))); })},
          {"is_visible", on_window(ctx,
                                   [](HostContext& c) {
                                     return json(
                                         bool(gtk_widget_get_visible(GTK_WIDGET(c.window))));
                                   })},
          {"is_enabled", on_window(ctx,
                                   [](HostContext& c) {
                                     return json(
                                         bool(gtk_widget_get_sensitive(GTK_WIDGET(c.window))));
                                   })},
          {"is_always_on_top", on_window(ctx, [](HostContext&) { return json(false); })},
          {"is_on_all_workspaces", on_window(ctx, [](HostContext&) { return json(false); })},
          {"internal_toggle_maximize", on_window(ctx,
                                                 [](HostContext& c) {
                                                   // Flips between maximized and unmaximized based on
                                                   // the current state, then answers null.
                                                   if (gtk_window_is_maximized(c.window))
                                                     gtk_window_unmaximize(c.window);
                                                   else
                                                     gtk_window_maximize(c.window);
                                                   return json(nullptr);
                                                 })},
      });

  ctx.registry.bind(
      "webview", {
                     {"get_all_webviews",
                      on_window(ctx,
                                [](HostContext& c) {
                                  // There is one webview, labelled like the window and naming that
                                  // window as its own.
                                  return json::array({{{"label", c.config.window.label},
                                                       {"windowLabel", c.config.window.label}}});
                                })},
                     // The webview fills its window.
                     {"webview_position", on_window(ctx,
                                                    [](HostContext&) {
                                                      // The position is fixed at the origin, whatever the
                                                      // window's size.
                                                      return json{{"x", 0}, {"y", 0}};
                                                    })},
                     {"webview_size",
                      on_window(ctx, [](HostContext& c) { return size_of(GTK_WIDGET(c.view)); })},
                 });

  ctx.registry.bind("resources", {
                                     {"close",
                                      [&ctx](const json& args, ReplyPtr r) {
                                        // rid must convert to an unsigned 32-bit number, or get
                                        // throws. The entry is erased by that key.
                                        ctx.resources.erase(args.at("rid").get<std::uint32_t>());
                                        r->resolve(nullptr);
                                      }},
                                 });
}

}  // namespace qv
