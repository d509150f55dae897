#include "single_instance.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "install.h"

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

// One call to the bus itself; nullptr when it fails.
GVariant* bus_call(GDBusConnection* bus, const char* method, GVariant* params, const char* type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, params,
                                     G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                     nullptr, nullptr);
}

std::optional<guint32> bus_number(GDBusConnection* bus, const char* method, const char* name) {
  GVariant* v = bus_call(bus, method, g_variant_new("(s)", name), "(u)");
  if (!v) return std::nullopt;
  guint32 n = 0;
  g_variant_get(v, "(u)", &n);
  g_variant_unref(v);
  return n;
}

// The unique connection that holds `name` now; nullopt when nobody does.
std::optional<std::string> name_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* v = bus_call(bus, "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
  if (!v) return std::nullopt;
  const char* owner = nullptr;
  g_variant_get(v, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(v);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> environ_value(guint32 pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    std::string_view entry(all.data() + at, end - at);
    if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=')
      return std::string(entry.substr(key.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

// Throws ForeignOwner unless the connection `owner` belongs to a process of this user that
// runs this program.
void check_owner(GDBusConnection* bus, const std::string& owner, const ProgramIdentity& self) {
  const std::string refused = "Quorvane didn't start: ";
  const std::string advice =
      " holds Quorvane's name on the session bus, so nothing was handed to it. Close that "
      "program and start Quorvane again.";
  auto uid = bus_number(bus, "GetConnectionUnixUser", owner.c_str());
  auto pid = bus_number(bus, "GetConnectionUnixProcessID", owner.c_str());
  if (!uid || !pid) throw ForeignOwner(refused + "a program the bus can't name" + advice);
  std::string process = "process " + std::to_string(*pid);
  if (*uid != getuid()) throw ForeignOwner(refused + "another user's " + process + advice);
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(*pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) throw ForeignOwner(refused + process + ", whose program can't be read," + advice);
  ProgramIdentity found{exe_of_link(std::string_view(buf, static_cast<std::size_t>(n))), ""};
  if (auto image = environ_value(*pid, "APPIMAGE")) {
    found = {*image, "appimage"};
  } else {
    found.kind = install_kind(found.exe);
  }
  if (!same_program(found, self)) {
    throw ForeignOwner(refused + found.exe + " (" + process + "), which is not this Quorvane (" +
                       self.exe + ")," + advice);
  }
}

GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  return info;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& bus_name, const std::optional<std::string>& link,
                               const ProgramIdentity& self, LinkHandler on_link)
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
    // The link goes to the connection that was checked, not to whoever holds the name by the
    // time it arrives; a name that has just gone is asked for again.
    auto owner = name_owner(bus_.get(), bus_name);
    if (owner) check_owner(bus_.get(), *owner, self);
    ErrorOut call_err;
    GVariant* done = !owner ? nullptr : g_dbus_connection_call_sync(
        bus_.get(), owner->c_str(), kPath, kInterface, "Open",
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

ProgramIdentity own_identity(const std::string& exe, const std::string& bundle_type) {
  if (bundle_type == "appimage") {
    if (const char* image = std::getenv("APPIMAGE")) return {image, bundle_type};
  }
  return {exe, bundle_type};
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
