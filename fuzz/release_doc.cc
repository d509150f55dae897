// Release documents as the update feed answers them.
#include "release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qv::FeedTarget target{"linux", "x86_64", "0.1.0", "deb"};
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    qv::Release r = qv::parse_release(body, target);
    qv::is_update(r, target.current_version);
  } catch (const qv::UpdateError&) {
  }
  return 0;
}
