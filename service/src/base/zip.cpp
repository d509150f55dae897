#include "base/zip.hpp"

#include <zlib.h>

#include <set>

#include "base/util.hpp"

namespace qv::zip {

namespace {

[[noreturn]] void bad(const std::string& message) { throw ApiError(400, "bad_package", message); }

std::string size_text(size_t n) {
  if (n >= 1024 * 1024) return std::to_string(n / (1024 * 1024)) + " MB";
  return std::to_string(n / 1024) + " kB";
}

uint16_t u16(std::string_view b, size_t at) {
  if (at + 2 > b.size()) bad("The package is not a complete zip archive.");
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string inflate_raw(std::string_view in, size_t expected) {
  std::string out(expected, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) bad("The package could not be unpacked.");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Anything but a clean end within the declared size is a lie about the size or a broken stream.
  bool ok = rc == Z_STREAM_END && zs.total_out == expected;
  inflateEnd(&zs);
  if (!ok) bad("A file in the package is damaged or larger than the package says.");
  return out;
}

}  // namespace

bool safe_path(std::string_view p) {
  if (p.empty() || p.size() > 255 || p.front() == '/' || !valid_utf8(p)) return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (start == 0 && seg.find(':') != std::string_view::npos) return false;  // "C:" and the like
    start = end + 1;
  }
  return true;
}

std::vector<File> read_package(std::string_view b, const Limits& limits) {
  if (b.size() > limits.max_package)
    bad("The package is larger than " + size_text(limits.max_package) + ".");
  if (b.size() < 22) bad("The package is not a zip archive.");
  // The end record sits in the last 22 bytes plus a comment of at most 65535.
  size_t eocd = std::string_view::npos;
  size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  for (size_t i = b.size() - 22 + 1; i-- > lowest;) {
    if (u32(b, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) bad("The package is not a zip archive.");
  uint16_t disk = u16(b, eocd + 4), cd_disk = u16(b, eocd + 6);
  uint16_t count = u16(b, eocd + 10);
  uint32_t cd_size = u32(b, eocd + 12), cd_off = u32(b, eocd + 16);
  if (disk != 0 || cd_disk != 0 || count != u16(b, eocd + 8))
    bad("Split zip archives aren't supported.");
  if (count == 0xFFFF || cd_off == 0xFFFFFFFF || cd_size == 0xFFFFFFFF)
    bad("Zip64 archives aren't supported.");
  if (count > limits.max_entries)
    bad("The package has more than " + std::to_string(limits.max_entries) + " entries.");
  if (static_cast<uint64_t>(cd_off) + cd_size > eocd) bad("The package's directory is damaged.");

  std::vector<File> files;
  std::set<std::string> seen;
  size_t total = 0;
  size_t at = cd_off;
  bool has_index = false;
  for (uint16_t n = 0; n < count; ++n) {
    if (u32(b, at) != 0x02014b50) bad("The package's directory is damaged.");
    uint16_t made_by = u16(b, at + 4), flags = u16(b, at + 8), method = u16(b, at + 10);
    uint32_t crc = u32(b, at + 16), csize = u32(b, at + 20), usize = u32(b, at + 24);
    uint16_t name_len = u16(b, at + 28), extra_len = u16(b, at + 30), comment_len = u16(b, at + 32);
    uint32_t attrs = u32(b, at + 38), local = u32(b, at + 42);
    if (at + 46 + name_len > b.size()) bad("The package's directory is damaged.");
    std::string name(b.substr(at + 46, name_len));
    at += 46 + name_len + extra_len + comment_len;

    bool dir = !name.empty() && name.back() == '/';
    std::string path = dir ? name.substr(0, name.size() - 1) : name;
    if (!safe_path(path))
      bad("The package has a path that isn't a plain relative path: \"" +
          utf8_prefix(valid_utf8(name) ? name : "?", 80) + "\".");
    if (flags & 1) bad("Encrypted packages aren't supported.");
    uint32_t unix_mode = (made_by >> 8) == 3 ? attrs >> 16 : 0;
    if ((unix_mode & 0xF000) == 0xA000)
      bad("The package holds a link (" + path + "); only files are allowed.");
    if (dir) continue;
    if (!seen.insert(path).second) bad("The package holds " + path + " twice.");
    if (method != 0 && method != 8) bad("The package uses a compression other than Deflate.");
    if (usize > limits.max_file) bad(path + " is larger than " + size_text(limits.max_file) + ".");
    total += usize;
    if (total > limits.max_total)
      bad("The package unpacks to more than " + size_text(limits.max_total) + ".");
    if (files.size() >= limits.max_entries) bad("The package has too many files.");

    if (u32(b, local) != 0x04034b50) bad("The package is damaged at " + path + ".");
    size_t data = static_cast<size_t>(local) + 30 + u16(b, local + 26) + u16(b, local + 28);
    if (data + csize > b.size() || data + csize > cd_off)
      bad("The package is damaged at " + path + ".");
    std::string_view packed = b.substr(data, csize);
    std::string content;
    if (method == 0) {
      if (csize != usize) bad("The package is damaged at " + path + ".");
      content.assign(packed);
    } else {
      content = inflate_raw(packed, usize);
    }
    uLong check = crc32(0L, reinterpret_cast<const Bytef*>(content.data()),
                        static_cast<uInt>(content.size()));
    if (check != crc) bad("The package is damaged at " + path + " (checksum).");
    if (path == "index.html") has_index = true;
    files.push_back({std::move(path), std::move(content)});
  }
  if (!has_index) bad("The package has no index.html at its top.");
  return files;
}

std::string write(const std::vector<File>& files) {
  std::string out, dir;
  for (const auto& f : files) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(f.data.data()), static_cast<uInt>(f.data.size())));
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);  // names are UTF-8
    put16(out, 0);
    put16(out, 0);
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    put32(out, static_cast<uint32_t>(f.data.size()));
    put32(out, static_cast<uint32_t>(f.data.size()));
    put16(out, static_cast<uint32_t>(f.path.size()));
    put16(out, 0);
    out += f.path;
    out += f.data;

    put32(dir, 0x02014b50);
    put16(dir, 0x0314);
    put16(dir, 20);
    put16(dir, 0x0800);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0x21);
    put32(dir, crc);
    put32(dir, static_cast<uint32_t>(f.data.size()));
    put32(dir, static_cast<uint32_t>(f.data.size()));
    put16(dir, static_cast<uint32_t>(f.path.size()));
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0100644u << 16);
    put32(dir, offset);
    dir += f.path;
  }
  uint32_t cd_off = static_cast<uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(files.size()));
  put16(out, static_cast<uint32_t>(files.size()));
  put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, cd_off);
  put16(out, 0);
  return out;
}

std::string content_type(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "webmanifest") return "application/json; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "txt" || ext == "md") return "text/plain; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "mp4") return "video/mp4";
  if (ext == "webm") return "video/webm";
  return "application/octet-stream";
}

}  // namespace qv::zip
