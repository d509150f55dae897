/*
 * Sends events into the page as script and queues links until the page listens for them; also
 * reads the executable's own path and how it was installed.
 */
#include "host_context.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "install.h"

namespace qv {

void HostContext::emit(std::string_view event, const json& payload) const {
  if (!view || !listened.contains(event)) return;
  // Both values go in as JSON literals; invalid UTF-8 is replaced rather than thrown.
  std::string script = "window.__HOST__&&window.__HOST__.__deliver(" +
                       json(event).dump(-1, ' ', false, json::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {
constexpr std::string_view kNewLink = "deep-link://new-url";
}

void HostContext::open_link(std::string link) {
  waiting_links.push_back(std::move(link));
  flush_links();
}

void HostContext::flush_links() {
  if (waiting_links.empty() || !view || !listened.contains(kNewLink)) return;
  // The queue is swapped for an empty one, so each link is delivered once, all waiting links in
  // one array.
  emit(kNewLink, json(std::exchange(waiting_links, {})));
}

std::string running_executable() {
  char buf[4096];
  // readlink adds no terminating zero; the returned length builds the string, and 0 or an error
  // gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string detect_bundle_type(const std::string& exe) {
  // The APPIMAGE variable takes precedence over the kind file beside the executable.
  if (std::getenv("APPIMAGE")) return "appimage";
  return install_kind(exe);
}

}  // namespace qv
