// The native services, each a list of commands for the registry.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host_context.h"

namespace qv {

using Commands = std::vector<std::pair<std::string, Handler>>;

Commands notification_commands(HostContext& ctx);
Commands opener_commands(HostContext& ctx);
Commands deep_link_commands(HostContext& ctx);
Commands updater_commands(HostContext& ctx);
Commands process_commands(HostContext& ctx);
Commands downloads_commands(HostContext& ctx);
Commands cartridge_commands(HostContext& ctx);

// The host's own families: app, event, window, webview, resources.
void bind_core_commands(HostContext& ctx);

// Opens the local file `path` with the system's default program for `content_type`. Throws
// std::runtime_error naming what went wrong; NoDefaultProgram when nothing handles the type.
struct NoDefaultProgram : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void open_with_default_program(const HostContext& ctx, const std::string& path,
                               const char* content_type);

// Shows one notification before the loop runs (or without one), waiting at most a few seconds.
void notify_now_sync(const std::string& app_id, const std::string& title, const std::string& body);

// Text of a required string argument; throws std::invalid_argument naming it.
std::string string_arg(const json& args, const char* name);

}  // namespace qv
