// The scripts injected into the host's pages, embedded at build time from host/js.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The core bridge with this start's key written into it.
std::string core_script(std::string_view key);

// A service's page script by name ("notification", "opener"); throws if there is none.
std::string_view service_script(std::string_view name);

}  // namespace qv
