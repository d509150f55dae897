// Addresses the page asks the opener to hand to the system browser.
#include <cstdlib>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qv::Config config =
      qv::build_config(qv::build_settings(), [](std::string_view) { return std::nullopt; });
  std::string_view url(reinterpret_cast<const char*>(data), size);
  config.opener_scope.allows(url);
  if (auto p = qv::parse_web_url(url)) {
    // A resolved path has no dot segments left to resolve.
    auto again = qv::parse_web_url("http://h" + p->path);
    if (!again || again->path != p->path) std::abort();
  }
  return 0;
}
