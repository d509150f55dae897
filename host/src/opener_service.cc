// Opening addresses with the system's default handler, within the opener scope.
#include <gio/gio.h>

#include "gobj.h"
#include "services.h"

namespace qv {

namespace {

struct OpenJob {
  ReplyPtr reply;
  std::string url;
};

// Frees the job on return. The reply resolves when the default handler started; otherwise it
// rejects with the address and GLib's message.
void on_opened(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OpenJob> job(static_cast<OpenJob*>(data));
  ErrorOut error;
  if (g_app_info_launch_default_for_uri_finish(result, error)) {
    job->reply->resolve(nullptr);
  } else {
    job->reply->reject("Could not open " + job->url + ": " + error.message());
  }
}

}  // namespace

// Launches the default application for `content_type` on one local file. It throws when there is
// none or when the launch fails. The one-element GList lives on the stack for this synchronous
// call. A launch context from the window's display is used only when a window exists.
void open_with_default_program(const HostContext& ctx, const std::string& path,
                               const char* content_type) {
  GPtr<GAppInfo> app = adopt(g_app_info_get_default_for_type(content_type, FALSE));
  if (!app) throw NoDefaultProgram(std::string("no program opens ") + content_type);
  GPtr<GFile> file = adopt(g_file_new_for_path(path.c_str()));
  GList files{file.get(), nullptr, nullptr};
  GPtr<GAppLaunchContext> launch;
  if (ctx.window) {
    launch = adopt(G_APP_LAUNCH_CONTEXT(
        gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(ctx.window)))));
  }
  ErrorOut error;
  if (!g_app_info_launch(app.get(), &files, launch.get(), error)) {
    throw std::runtime_error(std::string("could not start ") + g_app_info_get_name(app.get()) +
                             ": " + error.message());
  }
}

// Throws invalid_argument when the argument is missing or not a string.
std::string string_arg(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    throw std::invalid_argument(std::string("`") + name + "` must be a text");
  }
  return it->get<std::string>();
}

Commands opener_commands(HostContext& ctx) {
  return {
      {"open_url",
       [&ctx](const json& args, ReplyPtr reply) {
         std::string url = string_arg(args, "url");
         // Addresses outside the opener scope are rejected before anything is launched.
         if (!ctx.config.opener_scope.allows(url)) {
           reply->reject(not_allowed_to_open(url));
           return;
         }
         g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_opened,
                                                 new OpenJob{std::move(reply), url});
       }},
  };
}

}  // namespace qv
