// Notifications through the desktop's notification server on the session bus.
#include <gio/gio.h>

#include <functional>
#include <iostream>
#include <string_view>

#include "gobj.h"
#include "schedule.h"
#include "services.h"

namespace qv {

namespace {

// The desktop notification service uses the same name for its bus name and its interface, with its
// object at kPath.
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// One bus connection, obtained once with the server's capabilities; calls made meanwhile wait
// in order, so the server sees notifications in the order the page sent them.
struct Notifier : std::enable_shared_from_this<Notifier> {
  const HostContext* ctx;
  GPtr<GDBusConnection> bus;
  // ready is set once the capabilities call has answered. connecting marks a bus request in
  // flight, so a second with_bus call during it only queues.
  bool ready = false;
  bool connecting = false;
  // The server reads bodies as markup: a cartridge's text must not become tags there.
  bool markup = false;
  std::vector<std::function<void(GDBusConnection*)>> waiting;
  // The page's own ids (phones use them to cancel) mapped to the server's ids.
  std::map<std::int64_t, std::uint32_t> shown;

  // Runs `call` at once when ready. Otherwise it queues the call and starts the connection unless
  // one is already in progress. The heap shared_ptr handed to GIO keeps this Notifier alive until
  // on_bus takes it back.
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

  // Takes back the heap shared_ptr so it is freed on every path. On failure the queued calls are
  // dropped and connecting is cleared, so a later with_bus starts a new attempt. On success,
  // release() passes ownership on to on_caps.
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
      // Only the body-markup capability is looked for; every other entry is skipped.
      while (g_variant_iter_loop(caps, "&s", &cap)) {
        if (std::string_view(cap) == "body-markup") n.markup = true;
      }
      g_variant_iter_free(caps);
      g_variant_unref(reply);
    }
    n.ready = true;
    n.connecting = false;
    // Moving leaves n.waiting valid but unspecified, so clear() makes it surely empty. The
    // moved-out calls then run in the order they were queued.
    auto calls = std::move(n.waiting);
    n.waiting.clear();
    for (auto& call : calls) call(n.bus.get());
  }
};

// Escapes characters the server would read as markup, such as < and &, so the body shows
// literally.
std::string markup_escaped(const std::string& text) {
  GChars escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

// Carried through the async Notify call so that its reply can record the server's id under the
// page's id.
struct NotifyJob {
  std::shared_ptr<Notifier> notifier;
  std::optional<std::int64_t> page_id;
};

// Takes back ownership of the job. A failed call is only logged. A reply's uint32 id is stored
// under the page id, replacing any earlier entry, so a later notify with that page id replaces the
// notification and cancel can close it.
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

// Sends CloseNotification with no reply handler; the server's answer is never looked at.
void close_notification(const std::shared_ptr<Notifier>& n, std::uint32_t id) {
  n->with_bus([id](GDBusConnection* bus) {
    g_dbus_connection_call(bus, kBusName, kPath, kBusName, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  });
}

// Strings pass through, null becomes empty and any other JSON is dumped as text: 5 becomes "5".
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// Reads title and body, and `id` only when it is an integer; a non-integer id is ignored and the
// notification is not tracked. A page id already in `shown` supplies its server id as replaces;
// otherwise 0 asks the server for a new notification.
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
  // Everything the deferred call needs is captured by value, because it may run after notify has
  // returned, once the bus is ready.
  n->with_bus([n, title, body, page_id, replaces](GDBusConnection* bus) {
    const std::string& app_id = n->ctx->config.app_id;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
    const std::string text = n->markup ? markup_escaped(body) : body;
    // Arguments follow the specification's order: application name, replaces id, icon (the app
    // id), summary, body, an empty action list, the hints with the desktop entry, and -1 for the
    // server's default timeout.
    GVariant* params =
        g_variant_new("(susss@asa{sv}i)", "Quorvane", replaces, app_id.c_str(), title.c_str(),
                      text.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1);
    g_dbus_connection_call(bus, kBusName, kPath, kBusName, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified,
                           new NotifyJob{n, page_id});
  });
}

// Accepts bare integers or objects with an `id`; any other entry, or a value that is not a list,
// throws invalid_argument.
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


// g_get_real_time counts microseconds since the Unix epoch; dividing by 1000 gives wall-clock
// milliseconds.
EpochMs now_ms() { return g_get_real_time() / 1000; }

// The scheduled notifications: held in a file of the data folder, rung by one timer. The timer
// wakes at least once a minute, so a suspend or a clock change costs at most that.
struct Schedule : std::enable_shared_from_this<Schedule> {
  HostContext* ctx;
  std::shared_ptr<Notifier> notifier;
  // Filled lazily by book(); empty until its first call.
  std::optional<ScheduleBook> book_;
  // The armed GLib timeout source id, or 0 when none is armed.
  guint timer = 0;
  static constexpr EpochMs kMaxWaitMs = 60'000;

  // The file sits in a folder named by the app id under the user data directory.
  std::string path() const {
    GChars p(g_build_filename(g_get_user_data_dir(), ctx->config.app_id.c_str(),
                              "scheduled-notifications.json", nullptr));
    return p.get();
  }

  // Reads the file on first use, and an unreadable or missing file starts an empty book. Later
  // calls return the cached book without reading the file again.
  ScheduleBook& book() {
    if (!book_) {
      gsize size = 0;
      char* raw = nullptr;
      if (g_file_get_contents(path().c_str(), &raw, &size, nullptr)) {
        GChars text(raw);
        book_ = ScheduleBook::read(std::string_view(raw, size));
      } else {
        book_ = ScheduleBook();
      }
    }
    return *book_;
  }

  // Creates the folder (0700) if needed and writes the file (0600) in GLib's consistent mode,
  // through a temporary file renamed over the old one. A failure is only logged; the book in
  // memory keeps the change.
  void save() {
    std::string file = path();
    GChars dir(g_path_get_dirname(file.c_str()));
    g_mkdir_with_parents(dir.get(), 0700);
    std::string text = book().write();
    ErrorOut error;
    if (!g_file_set_contents_full(file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, error)) {
      std::cerr << "quorvane: could not keep the scheduled notifications: " << error.message()
                << "\n";
    }
  }

  // Shows what is due, then waits for the next one.
  void ring() {
    // Each entry that take_due returns for the current time is shown and announced to the page
    // with its id and time. The file is rewritten only when something rang.
    auto due = book().take_due(now_ms());
    for (const auto& s : due) {
      notify(notifier, {{"title", s.title}, {"body", s.body}});
      ctx->emit("notification://rang", {{"id", s.id}, {"at", iso_ms(s.at)}});
    }
    if (!due.empty()) save();
    // Re-arms even when nothing rang, because a wake-up capped at kMaxWaitMs can come before the
    // next entry is due.
    arm();
    if (!due.empty() && ctx->schedule_changed) ctx->schedule_changed();
  }

  void arm() {
    // Any armed timer is removed first, so at most one is pending.
    if (timer) g_source_remove(timer);
    timer = 0;
    auto next = book().next_due();
    if (!next) return;
    // The wait is clamped to 0..60000 ms. An entry 5 minutes away gets 60000 and is checked again
    // then. One already past gets 0 and rings on the next loop turn.
    EpochMs wait = std::clamp<EpochMs>(*next - now_ms(), 0, kMaxWaitMs);
    // The timer holds only a weak pointer, so it does not keep the Schedule alive. The destroy
    // callback frees that heap copy when the source ends.
    std::weak_ptr<Schedule> weak = weak_from_this();
    timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait),
        [](gpointer data) -> gboolean {
          auto* w = static_cast<std::weak_ptr<Schedule>*>(data);
          if (auto self = w->lock()) {
            // Cleared before ring(), so arm() does not try to remove this source, which returning
            // G_SOURCE_REMOVE already ends.
            self->timer = 0;
            // Exceptions must not cross into GLib, so a failure is logged; if ring() throws before
            // arm() runs, no timer is armed until the next ring.
            try {
              self->ring();
            } catch (const std::exception& e) {
              std::cerr << "quorvane: scheduled notifications: " << e.what() << "\n";
            }
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Schedule>(weak),
        [](gpointer data) { delete static_cast<std::weak_ptr<Schedule>*>(data); });
  }

  // Called after each edit of the book. It saves it, rings anything already due and re-arms, then
  // tells the host through schedule_changed.
  void changed() {
    save();
    ring();
    if (ctx->schedule_changed) ctx->schedule_changed();
  }

  // Builds the JSON list from book().pending() through ScheduleBook::to_json, in the book's order.
  json pending_list() {
    json list = json::array();
    for (const auto& s : book().pending()) list.push_back(ScheduleBook::to_json(s));
    return list;
  }
};

// A `schedule` of the phones' form: {"at": {"date": <time>}}.
std::optional<EpochMs> scheduled_time(const json& options) {
  // Returns nullopt when any level is missing or not an object, so such options are shown at once.
  // A date that is present must be epoch milliseconds or an RFC 3339 text, otherwise this throws.
  auto it = options.find("schedule");
  if (it == options.end() || !it->is_object()) return std::nullopt;
  auto at = it->find("at");
  if (at == it->end() || !at->is_object()) return std::nullopt;
  auto date = at->find("date");
  if (date == at->end()) return std::nullopt;
  if (date->is_number()) return date->get<EpochMs>();
  if (date->is_string()) {
    if (auto t = parse_rfc3339_ms(date->get<std::string>())) return t;
  }
  throw std::invalid_argument("`schedule.at.date` must be a time");
}

}  // namespace

// A blocking form of notify with a 3-second timeout per call. It has no queue and no tracking, and
// always passes replaces id 0. Without a session bus it returns silently.
void notify_now_sync(const std::string& app_id, const std::string& title, const std::string& body) {
  ErrorOut error;
  GPtr<GDBusConnection> bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error));
  if (!bus) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
  bool markup = false;
  // If the capabilities call fails, markup stays false and the body is sent unescaped, as in
  // on_caps.
  if (GVariant* caps = g_dbus_connection_call_sync(bus.get(), kBusName, kPath, kBusName,
                                                   "GetCapabilities", nullptr,
                                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                   3000, nullptr, nullptr)) {
    GVariantIter* list = nullptr;
    const char* cap = nullptr;
    g_variant_get(caps, "(as)", &list);
    while (g_variant_iter_loop(list, "&s", &cap)) markup |= std::string_view(cap) == "body-markup";
    g_variant_iter_free(list);
    g_variant_unref(caps);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kBusName, kPath, kBusName, "Notify",
      g_variant_new("(susss@asa{sv}i)", "Quorvane", 0u, app_id.c_str(), title.c_str(),
                    (markup ? markup_escaped(body) : body).c_str(), g_variant_new_strv(nullptr, 0),
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, error);
  if (reply)
    g_variant_unref(reply);
  else
    std::cerr << "quorvane: notification not shown: " << error.message() << "\n";
}

Commands notification_commands(HostContext& ctx) {
  // The commands and host hooks below share one Notifier and one Schedule; each lambda holds its
  // own shared_ptr.
  auto n = std::make_shared<Notifier>();
  n->ctx = &ctx;
  auto sched = std::make_shared<Schedule>();
  sched->ctx = &ctx;
  sched->notifier = n;
  // rings_by asks the book what is due by a deadline. first_linger saves the book only when the
  // book's first_linger returns true. show_now shows a notification at once.
  ctx.rings_by = [sched](std::int64_t deadline) { return sched->book().due_by(deadline); };
  ctx.first_linger = [sched] {
    bool first = sched->book().first_linger();
    if (first) sched->save();
    return first;
  };
  ctx.show_now = [n](const std::string& title, const std::string& body) {
    notify(n, {{"title", title}, {"body", body}});
  };
  // What came due while no host ran rings as the loop starts (the page's own restore, a
  // moment later, finds it done).
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        // The idle source owns a heap shared_ptr, freed by its destroy callback, so the Schedule
        // lives until this first ring has run.
        try {
          (*static_cast<std::shared_ptr<Schedule>*>(data))->ring();
        } catch (const std::exception& e) {
          std::cerr << "quorvane: scheduled notifications: " << e.what() << "\n";
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Schedule>(sched),
      [](gpointer data) { delete static_cast<std::shared_ptr<Schedule>*>(data); });

  // Serves both show and notify. Options with a valid schedule time go into the book instead of
  // being shown now.
  auto show = [n, sched](const json& args, ReplyPtr reply) {
    json options = args.value("options", json::object());
    if (options.is_object()) {
      if (auto at = scheduled_time(options)) {
        // Held here and rung at its time, as the phones' hosts do.
        std::string id = options.contains("id") ? "notify:" + text_of(options["id"])
                                                : "notify:" + std::to_string(*at);
        // The entry id is "notify:" plus the page's id as text, or plus the time when there is no
        // id: id 7 gives "notify:7", and no id at 1500 gives "notify:1500". The last field is left
        // empty.
        sched->book().put({id, *at, text_of(options.value("title", json())),
                           text_of(options.value("body", json())), ""},
                          now_ms());
        sched->changed();
        reply->resolve(nullptr);
        return;
      }
    }
    // Without a schedule the options go straight to notify, which throws for a non-object.
    notify(n, options);
    reply->resolve(nullptr);  // the page doesn't wait for the server
  };
  // Ids not in `shown`, whether never tracked or already cancelled, are skipped without error.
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
         // `at` throws when the list is missing. Each entry goes through notify, which keeps them
         // in list order.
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
         // Closes every tracked notification and forgets them all; untracked ones stay on screen.
         for (const auto& [page_id, id] : n->shown) close_notification(n, id);
         n->shown.clear();
         reply->resolve(nullptr);
       }},
      {"get_active",
       [n](const json&, ReplyPtr reply) {
         json list = json::array();
         // Reports the page ids recorded in `shown`, without asking the server which are still on
         // screen.
         for (const auto& [page_id, id] : n->shown) list.push_back({{"id", page_id}});
         reply->resolve(list);
       }},
      // The host holds the page's scheduled notifications: the page hands over its whole list
      // at each change.
      {"get_pending",
       [sched](const json&, ReplyPtr reply) { reply->resolve(sched->pending_list()); }},
      {"set_scheduled",
       [sched](const json& args, ReplyPtr reply) {
         // The page's list replaces the whole book. changed() then saves, rings what is late, and
         // the reply holds what remains pending.
         sched->book().replace(args.at("notifications"), now_ms());
         sched->changed();
         reply->resolve(sched->pending_list());
       }},
      // At the page's start: the page's own list counts only for a host that never held one
      // (what an older version left in the page); what is late rings now, and the page gets
      // what is still to come.
      {"restore_scheduled",
       [sched](const json& args, ReplyPtr reply) {
         // Once the host has stored a book, the page's list is ignored and only changed() runs.
         if (!sched->book().stored()) {
           sched->book().replace(args.value("notifications", json::array()), now_ms());
         }
         sched->changed();
         reply->resolve(sched->pending_list());
       }},
      {"list_channels", [](const json&, ReplyPtr reply) { reply->resolve(json::array()); }},
  };
}

}  // namespace qv
