// Quorvane's native host: start-up, then the window's event loop.
#include <pthread.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>

#include "cart_cache.h"
#include "content.h"
#include "desktop_entry.h"
#include "instance_name.h"
#include "key.h"
#include "link_scheme.h"
#include "main_window.h"
#include "page_scripts.h"
#include "render_policy.h"
#include "schedule.h"
#include "services.h"
#include "single_instance.h"

namespace {

using namespace qv;

constexpr std::size_t kConfigStack = 8u << 20;
constexpr int kFailed = 101;
constexpr int kRefused = 1;

struct Startup {
  HostContext* ctx;
  std::vector<std::string> scripts;
  bool software_rendering = false;
  int argc;
  char** argv;
  std::unique_ptr<MainWindow> window;
  std::string fatal;  // why the application couldn't run
  // While the window is closed and a scheduled notification is to come: the hold on the
  // application, the time the host goes at the latest, and the timer for it.
  bool lingering = false;
  EpochMs linger_until = 0;
  guint linger_timer = 0;
};

struct ConfigJob {
  HostContext* ctx;
  std::string error;
};

std::optional<std::string> small_file(const std::string& path) {
  constexpr gsize kMax = 64 * 1024;
  gchar* text = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) return std::nullopt;
  GChars owned(text);
  if (size > kMax) return std::nullopt;
  return std::string(text, size);
}

// The person's choice of service, and the system's default for a packaged copy.
ServiceSources service_sources(const HostContext& ctx) {
  BuildSettings build = build_settings();
  GChars chosen(g_build_filename(g_get_user_config_dir(), build.app_id.c_str(), "app.conf", nullptr));
  ServiceSources sources;
  sources.chosen = small_file(chosen.get());
  if (ctx.bundle_type == "deb") sources.system = small_file(kSystemAppConf);
  return sources;
}

// Builds the configuration, the permission set and checks the content table.
void* build_configuration(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->ctx->config = build_config(build_settings(), process_env, service_sources(*job->ctx));
    job->ctx->permissions = job->ctx->registry.permission_set();
    job->ctx->permissions.window_label = job->ctx->config.window.label;
    if (!find_entry(web_content, "/" + job->ctx->config.window.url)) {
      throw ConfigError("the embedded content has no " + job->ctx->config.window.url);
    }
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

void on_activate(GtkApplication* app, gpointer data) {
  auto& s = *static_cast<Startup*>(data);
  HostContext& ctx = *s.ctx;
  if (s.window) return;
  try {
    // The start-up hook: a moved or updated executable registers itself again.
    register_link_schemes(ctx.config, ctx.exe_path, ctx.bundle_type);
  } catch (const std::exception& e) {
    s.fatal = e.what();
    g_application_quit(G_APPLICATION(app));
    return;
  }
  s.window = std::make_unique<MainWindow>(ctx, s.scripts, s.software_rendering);
  // Sent at once, as the link arrives; a page that listens later reads getCurrent.
  if (ctx.current_link) ctx.emit("deep-link://new-url", json::array({*ctx.current_link}));
}

EpochMs now_ms() { return g_get_real_time() / 1000; }

void stop_lingering(Startup& s) {
  if (!s.lingering) return;
  s.lingering = false;
  if (s.linger_timer) g_source_remove(s.linger_timer);
  s.linger_timer = 0;
  // With no window left, the application ends once it is no longer held.
  if (!s.ctx->window) s.ctx->closing = true;
  g_application_release(G_APPLICATION(s.ctx->app));
}

// The window has closed: the host stays, with no window, while a scheduled notification is to
// ring within a day, and goes after the last of them.
bool on_window_closed(Startup& s) {
  HostContext& ctx = *s.ctx;
  EpochMs now = now_ms();
  if (!ctx.rings_by || !ctx.rings_by(now + kLingerMs)) return false;
  if (!s.lingering) {
    s.lingering = true;
    g_application_hold(G_APPLICATION(ctx.app));
  }
  s.linger_until = now + kLingerMs;
  if (s.linger_timer) g_source_remove(s.linger_timer);
  s.linger_timer = g_timeout_add_seconds(
      static_cast<guint>(kLingerMs / 1000),
      [](gpointer data) -> gboolean {
        auto& st = *static_cast<Startup*>(data);
        st.linger_timer = 0;
        std::cerr << "quorvane: a day without the window; ending\n";
        stop_lingering(st);
        return G_SOURCE_REMOVE;
      },
      &s);
  std::cerr << "quorvane: the window closed; staying until the scheduled notifications ring\n";
  if (ctx.first_linger && ctx.first_linger() && ctx.show_now) {
    ctx.show_now("Quorvane is still running",
                 "It stays in the background until your notification rings, then closes. "
                 "Open Quorvane to see it again.");
  }
  return true;
}

void on_schedule_changed(Startup& s) {
  if (s.lingering && !s.ctx->window && !s.ctx->rings_by(s.linger_until)) {
    std::cerr << "quorvane: the last scheduled notification rang; ending\n";
    stop_lingering(s);
  }
}

// A later start on our data folder: its link goes to the page as if opened here, and a host
// that stayed without its window opens it again.
bool on_later_start(Startup& s, std::optional<std::string> link) {
  HostContext& ctx = *s.ctx;
  if (ctx.closing) return false;
  if (!ctx.window && s.window) {
    // The new page starts with this start's link only, not the one this process began with.
    ctx.current_link.reset();
    s.window->open();
    stop_lingering(s);
  }
  if (link) {
    const char* argv[] = {"quorvane", link->c_str(), nullptr};
    if (auto ours = deep_link_argument(2, argv, ctx.config.deep_link_schemes)) {
      ctx.open_link(std::move(*ours));
    }
  }
  if (ctx.window) gtk_window_present(ctx.window);
  return true;
}

// The offline copies of cloud cartridges, which belong to the service this host talks to.
void open_cart_cache(HostContext& ctx) {
  ctx.cart_key = make_invocation_key();
  try {
    ctx.carts = std::make_shared<CartCache>(
        data_folder(ctx.config.app_id) + "/cartridge-cache", ctx.config.cart_cache_bytes);
    ctx.carts->belong_to(ctx.config.api_base);
  } catch (const std::exception& e) {
    // Without the folder, cartridges simply aren't kept for offline use.
    std::cerr << "quorvane: no offline copies of cartridges: " << e.what() << "\n";
    ctx.carts.reset();
  }
}

void log_key_fingerprint(const HostContext& ctx) {
  // Lets tests tell two starts apart without the key itself leaving the process.
  GChars sum(g_compute_checksum_for_string(G_CHECKSUM_SHA256, ctx.key.c_str(), -1));
  std::cerr << "quorvane: invocation key fingerprint " << std::string(sum.get()).substr(0, 16)
            << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // The one option: the version, as command-line programs answer it. Anything else given is a
  // "quorvane:" link or nothing of ours.
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::cout << "Quorvane " << build_settings().version << "\n";
    return 0;
  }
  HostContext ctx;
  Startup s{&ctx, {}, false, argc, argv, nullptr, {}, false, 0, 0};
  try {
    ctx.key = make_invocation_key();
    s.scripts.push_back(core_script(ctx.key));
    ctx.registry.add_service("notification", notification_commands(ctx));
    s.scripts.emplace_back(service_script("notification"));
    ctx.registry.add_service("opener", opener_commands(ctx));
    s.scripts.emplace_back(service_script("opener"));
    ctx.registry.add_service("deep-link", deep_link_commands(ctx));
    ctx.registry.add_service("updater", updater_commands(ctx));
    ctx.registry.add_service("process", process_commands(ctx));
    ctx.registry.add_service("cartridges", cartridge_commands(ctx));
    ctx.registry.add_service("downloads", downloads_commands(ctx));
    bind_core_commands(ctx);
  } catch (const std::exception& e) {
    std::cerr << "error while running Quorvane: " << e.what() << "\n";
    return kFailed;
  }
  ctx.exe_path = running_executable();
  ctx.bundle_type = detect_bundle_type(ctx.exe_path);

  ConfigJob job{&ctx, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return kFailed;
  }
  bool started = pthread_attr_setstacksize(&attr, kConfigStack) == 0 &&
                 pthread_create(&thread, &attr, build_configuration, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return kFailed;
  }
  pthread_join(thread, nullptr);
  if (!job.error.empty()) {
    std::cerr << "building the configuration failed: " << job.error << "\n";
    return kFailed;
  }
  if (ctx.config.automation) log_key_fingerprint(ctx);
  if (!ctx.config.service_problem.empty())
    std::cerr << "quorvane: passed over " << ctx.config.service_problem << "\n";

  ctx.current_link = deep_link_argument(argc, argv, ctx.config.deep_link_schemes);
  // Two processes must not share the webview's storage: a later start on this data folder
  // hands its link to the running one and ends here.
  std::unique_ptr<SingleInstance> instance;
  try {
    instance = std::make_unique<SingleInstance>(
        instance_bus_name(ctx.config.app_id, data_folder(ctx.config.app_id)), ctx.current_link,
        own_identity(ctx.exe_path, ctx.bundle_type),
        [&s](std::optional<std::string> link) { return on_later_start(s, std::move(link)); });
  } catch (const ForeignOwner& e) {
    // Another program posing as the running Quorvane: no link for it, and no second host on
    // the same storage either.
    std::cerr << "quorvane: " << e.what() << "\n";
    notify_now_sync(ctx.config.app_id, "Quorvane didn't start", e.what());
    return kRefused;
  } catch (const std::exception& e) {
    std::cerr << "error while running Quorvane: " << e.what() << "\n";
    return kFailed;
  }
  if (instance->role() == SingleInstance::Role::handed_over) return 0;
  ctx.release_data_folder = [&instance] { instance->release(); };
  open_cart_cache(ctx);

  s.software_rendering = prefer_software_rendering();
  // Non-unique: the data folder's bus name (above) keeps one process per folder, and the
  // application id stays the desktop entry's. The command line is ours (a link), so
  // GApplication gets none.
  GPtr<GtkApplication> app =
      adopt(gtk_application_new(ctx.config.app_id.c_str(), G_APPLICATION_NON_UNIQUE));
  ctx.app = app.get();
  ctx.window_closed = [&s] { return on_window_closed(s); };
  ctx.schedule_changed = [&s] { on_schedule_changed(s); };
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &s);
  // A window closed as the application ends (a relaunch) is no reason to stay.
  g_signal_connect(app.get(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<HostContext*>(data)->window_closed = nullptr;
                   }),
                   &ctx);
  int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  ctx.window_closed = nullptr;
  ctx.schedule_changed = nullptr;
  if (s.linger_timer) g_source_remove(s.linger_timer);
  s.window.reset();
  ctx.app = nullptr;
  ctx.release_data_folder = nullptr;
  if (!s.fatal.empty()) {
    std::cerr << "error while running Quorvane: " << s.fatal << "\n";
    return kFailed;
  }
  return status;
}
