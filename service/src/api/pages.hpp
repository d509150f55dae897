// The service's own pages: share pages and the legal pages.
#pragma once

#include <optional>
#include <string>

#include "settings.hpp"
#include "store/store.hpp"

namespace qv::pages {

// The share page of a cartridge (null when there is none), with an invite when `join` is set.
std::string share(const std::optional<PublicCart>& cart, const std::string& id,
                  const std::string& join, const Settings& s);
// "/privacy", "/terms", "/processors", "/dpa", "/imprint"; nullopt for any other path.
std::optional<std::string> legal(const std::string& path, const Settings& s);
std::string index(const Settings& s);

}  // namespace qv::pages
