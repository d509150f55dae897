// The embedded content: exact-path lookup, the serving rules and content types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "embedded.h"

namespace qv {

// The table built into this executable from the web folder.
extern const EmbeddedTable web_content;

// The entry stored under exactly `path`, or null. Constant time in the table size.
const EmbeddedEntry* find_entry(const EmbeddedTable& table, std::string_view path);

// The content type for a stored path, chosen by its extension.
std::string_view content_type_for(std::string_view path);

// Decompresses one entry's bytes; throws std::runtime_error if the blob is damaged.
std::string inflate(const EmbeddedTable& table, const EmbeddedEntry& entry);

struct Served {
  std::string path;  // the table key that answered
  std::string_view content_type;
  std::string body;
};
struct NotFound {
  std::string path;
};
using ServeResult = std::variant<Served, NotFound>;

// Answers one request path (as it appears in the URL, percent-encoded) by the serving
// rules: "/" is index.html; then the exact path, path + ".html", path + "/index.html".
ServeResult serve(const EmbeddedTable& table, std::string_view url_path);

}  // namespace qv
