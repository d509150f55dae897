// HTTP and WebSocket serving with Boost.Beast: the listener, sessions and the run loop.
#pragma once

#include <functional>

#include "api/app.hpp"
#include "rooms/hub.hpp"
#include "settings.hpp"

namespace qv {

// Listens, prints the ready line, and serves until SIGINT or SIGTERM. Answers the exit code.
int serve(const Settings& settings, App& app, RoomHub& hub);

}  // namespace qv
