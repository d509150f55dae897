/*
 * Serves the files built into the executable. A request path is percent-decoded and refused if it
 * has a broken escape, a NUL, a backslash or a dot segment. It is then looked up in a hashed slot
 * table, with ".html" and "/index.html" fallbacks. find_entry hashes once to a slot and confirms
 * the match with an exact compare, and inflate decompresses the matching Brotli blob and checks
 * its size.
 */
#include "content.h"

#include <brotli/decode.h>

#include <stdexcept>

namespace qv {

namespace {

// Longer paths than this can't name anything we store; refuse before hashing them.
constexpr std::size_t kMaxPath = 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URL path; nullopt for a broken escape, a NUL or a dot segment.
std::optional<std::string> decode_path(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // An escape needs two more characters, so "%4" at the end is refused.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" becomes "/" here, so encoded slashes still face the segment check below.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' || c == '\\') return std::nullopt;
    out += c;
  }
  if (out.empty() || out[0] != '/') return std::nullopt;
  // "/../", "/./" and a trailing "/.." never name a stored file.
  std::size_t pos = 0;
  // Walks each segment that follows a "/". "/a/../b" fails on "..", while "/a/" yields an empty
  // last segment and passes.
  while (pos < out.size()) {
    std::size_t next = out.find('/', pos + 1);
    std::string_view seg(out.data() + pos + 1,
                         (next == std::string::npos ? out.size() : next) - pos - 1);
    if (seg == "." || seg == "..") return std::nullopt;
    if (next == std::string::npos) break;
    pos = next;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const EmbeddedEntry* find_entry(const EmbeddedTable& table, std::string_view path) {
  if (table.slot_count == 0 || path.size() > kMaxPath) return nullptr;
  // The mask acts as a modulus when slot_count is a power of two. A negative slot means no entry.
  std::int32_t i = table.slots[path_hash(path, table.seed) & (table.slot_count - 1)];
  if (i < 0) return nullptr;
  const EmbeddedEntry& e = table.entries[i];
  // Different paths can share a slot, so the stored path must match exactly.
  return e.path == path ? &e : nullptr;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
  };
  for (const auto& t : kTypes) {
    if (ends_with(path, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

std::string inflate(const EmbeddedTable& table, const EmbeddedEntry& entry) {
  const EmbeddedBlob& blob = table.blobs[entry.blob];
  std::string out(blob.raw_size, '\0');
  std::size_t size = blob.raw_size;
  // Decompressing to any size other than raw_size also counts as damage.
  if (BrotliDecoderDecompress(blob.size, blob.data, &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != blob.raw_size) {
    throw std::runtime_error("damaged embedded entry " + std::string(entry.path));
  }
  return out;
}

ServeResult serve(const EmbeddedTable& table, std::string_view url_path) {
  // Only the first 64 characters of an over-long path are echoed back.
  if (url_path.size() > kMaxPath) return NotFound{std::string(url_path.substr(0, 64))};
  auto decoded = decode_path(url_path.empty() ? std::string_view("/") : url_path);
  if (!decoded) return NotFound{std::string(url_path)};
  std::string path = *decoded == "/" ? std::string("/index.html") : *decoded;

  const EmbeddedEntry* e = find_entry(table, path);
  if (!e) e = find_entry(table, path + ".html");
  // For "/about" the fallbacks are "/about.html", then "/about/index.html". For "/docs/" the last
  // try is "/docs/index.html".
  if (!e) e = find_entry(table, path + (ends_with(path, "/") ? "index.html" : "/index.html"));
  if (!e) return NotFound{path};
  return Served{std::string(e->path), content_type_for(e->path), inflate(table, *e)};
}

}  // namespace qv
