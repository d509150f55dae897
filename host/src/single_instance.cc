#include "single_instance.h"

#include <climits>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace qv {

namespace {

constexpr const char* kPath = "/app/quorvane/Instance";
constexpr const char* kInterface = "app.quorvane.Instance";
constexpr const char* kXml =
    "<node><interface name='app.quorvane.Instance'>"
    "<method name='Open'><arg type='s' name='link' direction='in'/></method>"
    "</interface></node>";
// RequestName: fail rather than wait in line; the answers that matter.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// A link longer than this is no link of ours.
constexpr std::size_t kMaxLink = 8192;
// How long a start waits for a running host that is busy or closing (a close can take
// seconds while the webview writes its storage), and its pace while it waits.
constexpr gint64 kWaitForRunning = 30 * G_TIME_SPAN_SECOND;
constexpr int kCallTimeoutMs = 5000;
constexpr gulong kRetryUs = 200 * 1000;

void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "Open") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No such method");
    return;
  }
  const char* link = nullptr;
  g_variant_get(params, "(&s)", &link);
  std::string_view text = link ? link : "";
  auto* self = static_cast<const SingleInstance*>(data);
  std::optional<std::string> given;
  if (!text.empty() && text.size() <= kMaxLink) given = std::string(text);
  // A host whose window has closed takes nothing; the caller waits for it to end.
  bool taken = false;
  try {
    taken = self->deliver(std::move(given));
  } catch (const std::exception& e) {
    std::cerr << "quorvane: a later start's link failed: " << e.what() << "\n";
  }
  if (!taken) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                          "Quorvane is closing");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVtable = {on_method, nullptr, nullptr, {}};

GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  return info;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& bus_name, const std::optional<std::string>& link,
                               LinkHandler on_link)
    : on_link_(std::move(on_link)), name_(bus_name) {
  ErrorOut err;
  bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err));
  if (!bus_) {
    std::cerr << "quorvane: no session bus (" << err.message() << "); running on its own\n";
    return;
  }
  // The object is there before the name, so a start that finds the name can call at once.
  object_ = g_dbus_connection_register_object(bus_.get(), kPath, node_info()->interfaces[0],
                                              &kVtable, this, nullptr, err);
  if (!object_) throw std::runtime_error(std::string("the link service: ") + err.message());

  // A running host that is closing answers with an error or not at all; its name goes when
  // it ends, and then this start holds the folder itself.
  const gint64 deadline = g_get_monotonic_time() + kWaitForRunning;
  for (;;) {
    ErrorOut req_err;
    GVariant* answer = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, req_err);
    if (!answer) throw std::runtime_error(std::string("the bus name: ") + req_err.message());
    guint32 result = 0;
    g_variant_get(answer, "(u)", &result);
    g_variant_unref(answer);
    if (result == kPrimaryOwner || result == kAlreadyOwner) {
      role_ = Role::first;
      return;
    }
    ErrorOut call_err;
    GVariant* done = g_dbus_connection_call_sync(
        bus_.get(), bus_name.c_str(), kPath, kInterface, "Open",
        g_variant_new("(s)", link ? link->c_str() : ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr, call_err);
    if (done) {
      g_variant_unref(done);
      role_ = Role::handed_over;
      return;
    }
    if (g_get_monotonic_time() > deadline)
      throw std::runtime_error(std::string("the running Quorvane did not answer: ") +
                               call_err.message());
    g_usleep(kRetryUs);
  }
}

void SingleInstance::release() {
  if (!bus_ || role_ != Role::first) return;
  ErrorOut err;
  GVariant* answer = g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err);
  if (answer)
    g_variant_unref(answer);
  else
    std::cerr << "quorvane: could not release " << name_ << ": " << err.message() << "\n";
  role_ = Role::alone;
}

SingleInstance::~SingleInstance() {
  if (bus_ && object_) g_dbus_connection_unregister_object(bus_.get(), object_);
}

std::string data_folder(const std::string& app_id) {
  GChars dir(g_build_filename(g_get_user_data_dir(), app_id.c_str(), nullptr));
  char resolved[PATH_MAX];
  if (realpath(dir.get(), resolved)) return resolved;
  // Not made yet: the parent resolved, then our folder's name.
  if (realpath(g_get_user_data_dir(), resolved)) {
    GChars joined(g_build_filename(resolved, app_id.c_str(), nullptr));
    return joined.get();
  }
  return dir.get();
}

}  // namespace qv
