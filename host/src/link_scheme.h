// Registers the link schemes with the desktop for the current user, at every start.
#pragma once

#include <string>

#include "config.h"

namespace qv {

// The desktop entry's file name under $XDG_DATA_HOME/applications.
std::string handler_desktop_id(const Config& config);

// Writes the desktop entry and makes it the default handler; throws std::runtime_error.
void register_link_schemes(const Config& config, const std::string& exe);

}  // namespace qv
