// JSON texts as the service reads every request body and room socket message.
#include <cstdlib>

#include "base/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A refused message still answers its request id, found by a flat scan.
  qv::json_top_integer(text, "rid");
  auto read = qv::read_json(text);
  if (!read) {
    if (read.error.empty() || read.offset > size) std::abort();
    return 0;
  }
  qv::JsonValue root = read.doc->root();
  // The root's exact text is the input without its surrounding whitespace.
  std::string_view t = root.text();
  if (t.empty() || t.data() < read.doc->text().data() ||
      t.data() + t.size() > read.doc->text().data() + read.doc->text().size()) {
    std::abort();
  }
  auto again = qv::read_json(t);
  if (!again || again.doc->root().kind() != root.kind() || again.doc->root().text() != t) {
    std::abort();
  }
  // What the service hands to the rest of its code reads back as JSON.
  if (!qv::read_json(root.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict))) {
    std::abort();
  }
  for (auto m : root.members()) {
    if (!m.key.is_string()) std::abort();
    root.find(m.key.str());
  }
  return 0;
}
