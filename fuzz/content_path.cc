// Request paths against the content table built into the host.
#include <cstdlib>

#include "content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto result = qv::serve(qv::web_content, path);
  if (auto* s = std::get_if<qv::Served>(&result)) {
    if (!qv::find_entry(qv::web_content, s->path)) std::abort();  // only stored entries answer
  }
  return 0;
}
