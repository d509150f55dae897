// The native services, each a list of commands for the registry.
#pragma once

#include <optional>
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

// The host's own families: app, event, window, webview, resources.
void bind_core_commands(HostContext& ctx);

// Text of a required string argument; throws std::invalid_argument naming it.
std::string string_arg(const json& args, const char* name);

}  // namespace qv
