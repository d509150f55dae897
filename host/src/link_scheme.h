// Registers the link schemes with the desktop for the current user, at every start.
#pragma once

#include <string>

#include "config.h"

namespace qv {

// The desktop entry's file name under $XDG_DATA_HOME/applications.
std::string handler_desktop_id(const Config& config);

// The packaged desktop entry's file name under the system's applications folder.
std::string packaged_desktop_id(const Config& config);

// A copy that no package installed writes its own desktop entry and makes it the default
// handler; a packaged copy makes the package's entry the default and writes none. Throws
// std::runtime_error.
void register_link_schemes(const Config& config, const std::string& exe,
                           const std::string& install_kind);

}  // namespace qv
