/*
 * Looks up embedded page scripts by name in a three-entry table. core_script copies the core
 * script and replaces the first key placeholder with the given key, and throws when the
 * placeholder is absent.
 */
#include "page_scripts.h"

#include <stdexcept>

#include "embedded.h"

namespace qv {

extern const EmbeddedScript page_script_table[3];

namespace {

std::string_view find(std::string_view name) {
  for (const auto& s : page_script_table) {
    if (s.name == name) return s.source;
  }
  throw std::invalid_argument("no page script " + std::string(name));
}

}  // namespace

std::string core_script(std::string_view key) {
  constexpr std::string_view kPlaceholder = "__QV_INVOCATION_KEY__";
  std::string src(find("core"));
  auto pos = src.find(kPlaceholder);
  if (pos == std::string::npos) throw std::logic_error("the core script has no key placeholder");
  src.replace(pos, kPlaceholder.size(), key);
  return src;
}

std::string_view service_script(std::string_view name) { return find(name); }

}  // namespace qv
