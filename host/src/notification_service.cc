// Notifications through the desktop's notification server on the session bus.
#include <gio/gio.h>

#include <functional>
#include <iostream>
#include <string_view>

#include "gobj.h"
#include "services.h"

namespace qv {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// One bus connection, obtained once with the server's capabilities; calls made meanwhile wait
// in order, so the server sees notifications in the order the page sent them.
struct Notifier : std::enable_shared_from_this<Notifier> {
  const HostContext* ctx;
  GPtr<GDBusConnection> bus;
  bool ready = false;
  bool connecting = false;
  // The server reads bodies as markup: a cartridge's text must not become tags there.
  bool markup = false;
  std::vector<std::function<void(GDBusConnection*)>> waiting;
  // The page's own ids (phones use them to cancel) mapped to the server's ids.
  std::map<std::int64_t, std::uint32_t> shown;

  void with_bus(std::function<void(GDBusConnection*)> call) {
    if (ready) {
      call(bus.get());
      return;
    }
    waiting.push_back(std::move(call));
    if (connecting) return;
    connecting = true;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus,
              new std::shared_ptr<Notifier>(shared_from_this()));
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Notifier>> self(static_cast<std::shared_ptr<Notifier>*>(data));
    Notifier& n = **self;
    ErrorOut error;
    n.bus = adopt(g_bus_get_finish(result, error));
    if (!n.bus) {
      n.connecting = false;
      n.waiting.clear();
      std::cerr << "quorvane: no session bus for notifications: " << error.message() << "\n";
      return;
    }
    g_dbus_connection_call(n.bus.get(), kBusName, kPath, kBusName, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_caps,
                           self.release());
  }

  static void on_caps(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Notifier>> self(static_cast<std::shared_ptr<Notifier>*>(data));
    Notifier& n = **self;
    // Without an answer the server is taken to show plain text, as most do.
    if (GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
      GVariantIter* caps = nullptr;
      const char* cap = nullptr;
      g_variant_get(reply, "(as)", &caps);
      while (g_variant_iter_loop(caps, "&s", &cap)) {
        if (std::string_view(cap) == "body-markup") n.markup = true;
      }
      g_variant_iter_free(caps);
      g_variant_unref(reply);
    }
    n.ready = true;
    n.connecting = false;
    auto calls = std::move(n.waiting);
    n.waiting.clear();
    for (auto& call : calls) call(n.bus.get());
  }
};

std::string markup_escaped(const std::string& text) {
  GChars escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

struct NotifyJob {
  std::shared_ptr<Notifier> notifier;
  std::optional<std::int64_t> page_id;
};

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyJob> job(static_cast<NotifyJob*>(data));
  ErrorOut error;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error);
  if (!reply) {
    std::cerr << "quorvane: notification not shown: " << error.message() << "\n";
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (job->page_id) job->notifier->shown[*job->page_id] = id;
}

void close_notification(const std::shared_ptr<Notifier>& n, std::uint32_t id) {
  n->with_bus([id](GDBusConnection* bus) {
    g_dbus_connection_call(bus, kBusName, kPath, kBusName, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  });
}

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

void notify(const std::shared_ptr<Notifier>& n, const json& options) {
  if (!options.is_object()) throw std::invalid_argument("`options` must be an object");
  std::string title = text_of(options.value("title", json()));
  std::string body = text_of(options.value("body", json()));
  std::optional<std::int64_t> page_id;
  std::uint32_t replaces = 0;
  if (auto id = options.find("id"); id != options.end() && id->is_number_integer()) {
    page_id = id->get<std::int64_t>();
    if (auto it = n->shown.find(*page_id); it != n->shown.end()) replaces = it->second;
  }
  n->with_bus([n, title, body, page_id, replaces](GDBusConnection* bus) {
    const std::string& app_id = n->ctx->config.app_id;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
    const std::string text = n->markup ? markup_escaped(body) : body;
    GVariant* params =
        g_variant_new("(susss@asa{sv}i)", "Quorvane", replaces, app_id.c_str(), title.c_str(),
                      text.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1);
    g_dbus_connection_call(bus, kBusName, kPath, kBusName, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified,
                           new NotifyJob{n, page_id});
  });
}

std::vector<std::int64_t> ids_of(const json& list) {
  std::vector<std::int64_t> ids;
  if (!list.is_array()) throw std::invalid_argument("`notifications` must be a list");
  for (const auto& v : list) {
    if (v.is_number_integer())
      ids.push_back(v.get<std::int64_t>());
    else if (v.is_object() && v.contains("id"))
      ids.push_back(v.at("id").get<std::int64_t>());
    else
      throw std::invalid_argument("a notification id must be a number");
  }
  return ids;
}

}  // namespace

Commands notification_commands(HostContext& ctx) {
  auto n = std::make_shared<Notifier>();
  n->ctx = &ctx;
  auto show = [n](const json& args, ReplyPtr reply) {
    notify(n, args.value("options", json::object()));
    reply->resolve(nullptr);  // the page doesn't wait for the server
  };
  auto cancel = [n](const json& args, ReplyPtr reply) {
    for (auto id : ids_of(args.value("notifications", json::array()))) {
      if (auto it = n->shown.find(id); it != n->shown.end()) {
        close_notification(n, it->second);
        n->shown.erase(it);
      }
    }
    reply->resolve(nullptr);
  };
  auto granted = [](const json&, ReplyPtr reply) { reply->resolve(true); };
  auto state = [](const json&, ReplyPtr reply) { reply->resolve("granted"); };
  return {
      {"notify", show},
      {"show", show},
      {"batch",
       [n](const json& args, ReplyPtr reply) {
         const json& list = args.at("notifications");
         if (!list.is_array()) throw std::invalid_argument("`notifications` must be a list");
         for (const auto& options : list) notify(n, options);
         reply->resolve(nullptr);
       }},
      // The desktop never asks: permission is always granted.
      {"is_permission_granted", granted},
      {"request_permission", state},
      {"permission_state", state},
      {"check_permissions",
       [](const json&, ReplyPtr reply) {
         reply->resolve({{"display", "granted"}});
       }},
      {"cancel", cancel},
      {"remove_active", cancel},
      {"cancel_all",
       [n](const json&, ReplyPtr reply) {
         for (const auto& [page_id, id] : n->shown) close_notification(n, id);
         n->shown.clear();
         reply->resolve(nullptr);
       }},
      {"get_active",
       [n](const json&, ReplyPtr reply) {
         json list = json::array();
         for (const auto& [page_id, id] : n->shown) list.push_back({{"id", page_id}});
         reply->resolve(list);
       }},
      // Scheduling on the desktop is the page's own business, so nothing is ever pending.
      {"get_pending", [](const json&, ReplyPtr reply) { reply->resolve(json::array()); }},
      {"list_channels", [](const json&, ReplyPtr reply) { reply->resolve(json::array()); }},
  };
}

}  // namespace qv
