// HTTP and WebSocket serving with Boost.Beast: the listener, sessions and the run loop.
#pragma once

#include <functional>

#include "api/app.hpp"
#include "rooms/hub.hpp"
#include "settings.hpp"

namespace qv {

// Listens, prints the ready line, and serves until SIGINT or SIGTERM, which start a drain
// (a second signal ends the process at once). `on_drain` runs on a thread of its own when the
// drain starts. Answers the exit code.
int serve(const Settings& settings, App& app, RoomHub& hub, std::function<void()> on_drain = {});

}  // namespace qv
