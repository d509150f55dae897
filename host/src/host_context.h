// What the services share at run time: configuration, the permission set, the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge_core.h"
#include "config.h"

namespace qv {

class CartCache;

struct HostContext {
  std::string key;  // this start's invocation key
  Registry registry;
  Config config;
  PermissionSet permissions;
  std::string exe_path;                     // the running executable, resolved at start
  std::string bundle_type;                  // "deb", "appimage" or empty for a plain executable
  std::optional<std::string> current_link;  // the link this process was started for
  bool closing = false;                     // the window has closed; the process is ending
  bool handed_over = false;  // an update went to the system's installer; the program is ending

  GtkApplication* app = nullptr;  // owned by main
  GtkWindow* window = nullptr;    // owned by GTK while the window is open
  WebKitWebView* view = nullptr;  // owned by the window

  // Event names the page listens for; a page load starts with none.
  std::set<std::string, std::less<>> listened;

  // Host-side objects the page holds by number (a pending update).
  std::map<std::uint32_t, std::shared_ptr<void>> resources;
  std::uint32_t next_resource = 1;

  // Gives up this process's hold on the data folder, for a restart that starts the next one.
  std::function<void()> release_data_folder;

  // Cloud cartridges kept for offline use, and this start's key for their addresses.
  std::shared_ptr<CartCache> carts;
  std::string cart_key;

  // Set by the notification service: whether a scheduled notification rings by a time (ms
  // since the epoch), whether this is the first time ever the host stays for one, and a
  // notification shown now.
  std::function<bool(std::int64_t)> rings_by;
  std::function<bool()> first_linger;
  std::function<void(const std::string&, const std::string&)> show_now;
  // Set by main: called after each change of what is scheduled, and when the window has
  // closed (true when the host stays without it).
  std::function<void()> schedule_changed;
  std::function<bool()> window_closed;

  // Links from later starts that arrived while the page had no link listener.
  std::vector<std::string> waiting_links;

  // Sends a named event into the page's listeners; dropped when nobody listens.
  void emit(std::string_view event, const json& payload) const;

  // A link opened while this process runs: to the page's listener now, or once it listens.
  void open_link(std::string link);
  // Hands the waiting links to a listener that has just arrived.
  void flush_links();
};

// The running executable's path, read once at start (it may be replaced by an update).
std::string running_executable();

// How this copy was installed: by the file its package installed, not by where it runs.
std::string detect_bundle_type(const std::string& exe);

}  // namespace qv
