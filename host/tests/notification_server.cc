// A stand-in desktop notification server for the desktop tests: owns
// org.freedesktop.Notifications on the session bus and writes every call it gets to
// stdout as one JSON line. Prints {"ready":true} once it owns the name. With `--own NAME` it
// also takes NAME and answers Quorvane's link handover there, recording each link it is given:
// a program of the same user squatting on a host's bus name.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <nlohmann/json.hpp>

namespace {

// main registers interfaces[0] of this node, so the notification interface must stay the first one
// declared.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// This is the next id for a Notify that replaces nothing; it starts at 1 and rises by one per such
// call.
guint32 next_id = 1;

void emit(const nlohmann::json& line) {
  std::printf("%s\n", line.dump().c_str());
  // Flushing after every line lets a test reading the pipe see each call at once, instead of when
  // the buffer fills or the process exits.
  std::fflush(stdout);
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  std::string name = method;
  if (name == "Notify") {
    const char *app, *icon, *summary, *body;
    guint32 replaces;
    // "&s" borrows the string inside params, so these pointers hold only while params lives; all
    // are used before on_call returns.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    // A nonzero replaces id is echoed back, while zero takes a fresh one. For example, the first
    // two plain Notify calls get 1 and 2, and a later Notify replacing 1 returns 1 and leaves
    // next_id at 3.
    guint32 id = replaces ? replaces : next_id++;
    emit({{"method", "Notify"},
          {"app", app},
          {"replaces", replaces},
          {"icon", icon},
          {"summary", summary},
          {"body", body},
          {"id", id}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id;
    g_variant_get(params, "(u)", &id);
    emit({{"method", "CloseNotification"}, {"id", id}});
    // nullptr sends an empty reply, matching CloseNotification's lack of out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "GetCapabilities") {
    // QV_NOTIFYD_MARKUP=1 plays a server that reads bodies as markup.
    const char* plain[] = {"body", nullptr};
    const char* markup[] = {"body", "body-markup", nullptr};
    const bool wants_markup = g_strcmp0(g_getenv("QV_NOTIFYD_MARKUP"), "1") == 0;
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", wants_markup ? markup : plain));
  } else {
    // Any method other than the three above reaches here, which among the declared methods is
    // GetServerInformation; its four strings are the name, vendor, version and spec version.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "qv-test", "quorvane", "1", "1.2"));
  }
}

// Only the method handler is set, because no properties are declared and the get and set slots can
// stay null.
const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

constexpr const char* kInstanceXml =
    "<node><interface name='app.quorvane.Instance'>"
    "<method name='Open'><arg type='s' name='link' direction='in'/></method>"
    "</interface></node>";

void on_open(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const char* link = "";
  g_variant_get(params, "(&s)", &link);
  emit({{"method", method}, {"link", link}});
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kInstanceVTable = {on_open, nullptr, nullptr, {}};

}  // namespace

struct Server {
  GDBusNodeInfo* node;
  GMainLoop* loop;
  const char* squat;
};

int main(int argc, char** argv) {
  GError* error = nullptr;
  // The extra name is taken only for exactly two arguments with "--own" first; any other command
  // line runs the notification server alone.
  const char* squat = argc == 3 && std::string(argv[1]) == "--own" ? argv[2] : nullptr;
  Server server{g_dbus_node_info_new_for_xml(kIntrospection, &error), nullptr, squat};
  if (!server.node) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return 1;
  }
  server.loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
      [](GDBusConnection* bus, const char*, gpointer data) {
        auto* s = static_cast<Server*>(data);
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                          s->node->interfaces[0], &kVTable, nullptr, nullptr,
                                          nullptr);
      },
      [](GDBusConnection* bus, const char*, gpointer data) {
        const char* squat = static_cast<Server*>(data)->squat;
        if (squat) {
          static GDBusNodeInfo* instance = g_dbus_node_info_new_for_xml(kInstanceXml, nullptr);
          g_dbus_connection_register_object(bus, "/app/quorvane/Instance", instance->interfaces[0],
                                            &kInstanceVTable, nullptr, nullptr, nullptr);
          // RequestName is called directly with flag 4, do-not-queue, so the call fails at once
          // when another connection holds the name instead of waiting in line.
          GVariant* r = g_dbus_connection_call_sync(
              bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "RequestName", g_variant_new("(su)", squat, 4u), G_VARIANT_TYPE("(u)"),
              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
          guint32 got = 0;
          if (r) g_variant_get(r, "(u)", &got), g_variant_unref(r);
          // Only reply 1, primary owner, counts. A failed call leaves got at 0, so it too exits
          // with status 1 before "ready" is printed.
          if (got != 1) {
            std::fprintf(stderr, "could not take %s\n", squat);
            std::exit(1);
          }
        }
        // The line is printed only once every wanted name is held, so a test waiting for it can
        // start calling at once.
        emit({{"ready", true}});
      },
      [](GDBusConnection*, const char*, gpointer data) {
        // Losing the name, or never getting it, ends the main loop, so main unrefs its loop and
        // node and returns 0.
        g_main_loop_quit(static_cast<Server*>(data)->loop);
      },
      &server, nullptr);
  g_main_loop_run(server.loop);
  g_main_loop_unref(server.loop);
  g_dbus_node_info_unref(server.node);
  return 0;
}
