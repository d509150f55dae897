#include "cart_cache.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kIndex = "index.json";

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// write can take fewer bytes than asked, so the loop moves past what was written until nothing is
// left; any error gives false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes a file of a package under `dir`, making its folders; refuses to pass through or
// replace anything that is already there.
void write_file(const fs::path& dir, const std::string& path, std::string_view data) {
  fs::path target = dir / fs::path(path);
  fs::create_directories(target.parent_path());
  // O_EXCL makes open fail when the target already exists, link or not, so a second file with the
  // same path throws instead of overwriting.
  Fd fd(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.fd < 0 || !write_all(fd.fd, data))
    throw std::runtime_error("can't write " + target.string());
}

// What the manifest names as the entry page and icon, when they are among the files.
std::pair<std::string, std::optional<std::string>> entry_and_icon(
    const std::vector<package::File>& files) {
  std::set<std::string> paths;
  const package::File* manifest = nullptr;
  for (const auto& f : files) {
    paths.insert(f.path);
    if (f.path == "cartridge.json") manifest = &f;
  }
  // Defaults: entry index.html, and as icon the first of icon.svg and icon.png that the package
  // holds.
  std::string entry = "index.html";
  std::optional<std::string> icon;
  if (manifest) {
    // Parsed without exceptions; a manifest that isn't a JSON object leaves both defaults.
    json m = json::parse(manifest->data, nullptr, false);
    if (m.is_object()) {
      // A manifest name counts only when it is a string, passes package::safe_path and is one of
      // the package's files; otherwise the default stays.
      auto named = [&](const char* key) -> std::optional<std::string> {
        auto it = m.find(key);
        if (it == m.end() || !it->is_string()) return std::nullopt;
        std::string v = *it;
        if (!package::safe_path(v) || !paths.count(v)) return std::nullopt;
        return v;
      };
      if (auto e = named("entry")) entry = *e;
      icon = named("icon");
    }
  }
  if (!icon) {
    for (const char* guess : {"icon.svg", "icon.png"})
      if (paths.count(guess)) {
        icon = guess;
        break;
      }
  }
  return {entry, icon};
}

// Every file under a version's folder by path and size; a link or anything but a folder or
// a regular file breaks the rules.
std::vector<package::Entry> listing(const fs::path& dir) {
  std::vector<package::Entry> out;
  std::error_code ec;
  // symlink_status doesn't follow links, so a version folder that is itself a link counts as
  // missing.
  if (!fs::is_directory(fs::symlink_status(dir, ec)))
    throw package::Fault("The copy's folder is missing.");
  // The error_code overloads keep the walk from throwing; the error is checked at the top of each
  // step and once more after the loop.
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) throw package::Fault("The copy's folder can't be read.");
    fs::file_status st = it->symlink_status(ec);
    // Paths are relative to the version folder with forward slashes, so <dir>/js/app.js lists as
    // js/app.js and compares with the index's entry name.
    std::string rel = fs::relative(it->path(), dir, ec).generic_string();
    if (fs::is_symlink(st)) throw package::Fault("The copy holds a link (" + rel + ").");
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) throw package::Fault("The copy holds " + rel + ", not a file.");
    out.push_back({rel, static_cast<uint64_t>(it->file_size(ec))});
  }
  if (ec) throw package::Fault("The copy's folder can't be read.");
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment, percent-decoded; nullopt for a bad escape or a decoded "/" or NUL.
std::optional<std::string> decode_segment(std::string_view s) {
  // Example: "a%20b" gives "a b"; "%2F" decodes to a slash and "%4" is cut short, so both give
  // nullopt, and one segment never becomes two path steps.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the '%': for "%4", i + 2 is 2, equal to the size, so it is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '/' || c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// Keeps empty pieces: "a//b" gives {"a", "", "b"}, "" gives {""}, and a trailing separator gives a
// final empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                 : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<int64_t> version_number(std::string_view s) {
  // At most nine digits and no leading zero, so "0" and "007" are refused and stoll can't
  // overflow; "12" gives 12.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos ||
      s[0] == '0')
    return std::nullopt;
  return std::stoll(std::string(s));
}

}  // namespace

bool valid_cart_id(std::string_view id) {
  // Example: "c_ab12" passes; "c_" is too short, and "c_AB" or "c_a-b" fail the character check.
  if (id.size() < 3 || id.size() > 64 || !id.starts_with("c_")) return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

CartCache::CartCache(std::string root, uint64_t max_bytes)
    : root_(std::move(root)), max_bytes_(max_bytes) {
  std::error_code ec;
  // An error making the root is ignored here; load then finds no index and the cache starts empty.
  fs::create_directories(root_, ec);
  load();
}

std::string CartCache::folder(const std::string& id) const { return root_ + "/" + id; }

void CartCache::load() {
  carts_.clear();
  std::ifstream in(root_ + "/" + kIndex);
  // A missing index leaves the cache empty rather than failing.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return;
  if (doc.contains("service") && doc["service"].is_string()) service_ = doc["service"];
  if (!doc.contains("carts") || !doc["carts"].is_object()) return;
  for (const auto& [id, c] : doc["carts"].items()) {
    if (!valid_cart_id(id) || !c.is_object()) continue;
    CachedCart cart;
    cart.id = id;
    // Missing fields take defaults; a missing version reads as 0, fails the check below, and the
    // entry is skipped.
    cart.version = c.value("version", int64_t{0});
    cart.entry = c.value("entry", std::string("index.html"));
    cart.opened = c.value("opened", int64_t{0});
    cart.bytes = c.value("bytes", uint64_t{0});
    if (c.contains("icon") && c["icon"].is_string()) cart.icon = c["icon"].get<std::string>();
    // What the index says is checked like everything else on disk.
    if (cart.version <= 0 || !package::safe_path(cart.entry)) continue;
    if (cart.icon && !package::safe_path(*cart.icon)) cart.icon.reset();
    carts_.emplace(id, std::move(cart));
  }
}

void CartCache::save() const {
  json carts = json::object();
  for (const auto& [id, c] : carts_) {
    carts[id] = {{"version", c.version},
                 {"entry", c.entry},
                 {"opened", c.opened},
                 {"bytes", c.bytes},
                 {"icon", c.icon ? json(*c.icon) : json(nullptr)}};
  }
  json doc = {{"service", service_}, {"carts", carts}};
  // Written to a temporary file and renamed over the index, so a failed write leaves the previous
  // index in place.
  std::string tmp = root_ + "/" + kIndex + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump();
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(tmp, root_ + "/" + kIndex, ec);
}

void CartCache::belong_to(const std::string& service) {
  // The same service changes nothing; another one drops every copy and folder before the new name
  // is saved.
  if (service == service_) return;
  clear();
  service_ = service;
  save();
}

std::optional<CachedCart> CartCache::find(const std::string& id) {
  auto it = carts_.find(id);
  if (it == carts_.end()) return std::nullopt;
  try {
    // Each lookup lists the folder again and passes it through package::check_entries; a folder
    // that fails, or lacks the entry page, is dropped from disk and from the index.
    auto entries = listing(folder(id) + "/" + std::to_string(it->second.version));
    package::check_entries(entries);
    bool has_entry = std::any_of(entries.begin(), entries.end(),
                                 [&](const auto& e) { return e.path == it->second.entry; });
    if (!has_entry) throw package::Fault("The copy has no " + it->second.entry + ".");
  } catch (const package::Fault&) {
    drop(id);
    save();
    return std::nullopt;
  }
  return it->second;
}

std::vector<CachedCart> CartCache::list() const {
  std::vector<CachedCart> out;
  for (const auto& [id, c] : carts_) out.push_back(c);
  return out;
}

bool CartCache::has(const std::string& id, int64_t version) const {
  auto it = carts_.find(id);
  return it != carts_.end() && it->second.version == version;
}

void CartCache::touch(const std::string& id, int64_t now) {
  auto it = carts_.find(id);
  if (it == carts_.end()) return;
  it->second.opened = now;
  save();
}

CachedCart CartCache::store(const std::string& id, int64_t version, std::string_view zip,
                            int64_t now) {
  if (!valid_cart_id(id) || version <= 0) throw package::Fault("That isn't a cartridge's version.");
  std::vector<package::File> files = package::read_zip(zip);
  auto [entry, icon] = entry_and_icon(files);
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.data.size();

  std::string base = folder(id);
  // Example: version 5 of c_ab unpacks into c_ab/.5.part and then replaces c_ab/5 by rename; a
  // .part left by an earlier try is removed first.
  std::string tmp = base + "/." + std::to_string(version) + ".part";
  std::string final_dir = base + "/" + std::to_string(version);
  std::error_code ec;
  fs::create_directories(base, ec);
  fs::remove_all(tmp, ec);
  fs::create_directory(tmp, ec);
  try {
    for (const auto& f : files) write_file(tmp, f.path, f.data);
  } catch (...) {
    fs::remove_all(tmp, ec);
    throw;
  }
  fs::remove_all(final_dir, ec);
  fs::rename(tmp, final_dir, ec);
  if (ec) {
    fs::remove_all(tmp, ec);
    throw std::runtime_error("can't keep the copy in " + base);
  }
  // Only the version just kept stays.
  for (const auto& e : fs::directory_iterator(base, ec))
    if (e.path().filename() != std::to_string(version)) fs::remove_all(e.path(), ec);

  // The new copy is recorded before evict so its bytes count toward the total; the index is saved
  // after eviction so it matches the disk.
  CachedCart cart{id, version, entry, icon, now, bytes};
  carts_[id] = cart;
  evict(id);
  save();
  return cart;
}

void CartCache::evict(const std::string& keep) {
  uint64_t total = 0;
  // Example: bound 100, A opened at 1 with 60 bytes, B opened at 2 with 30, new C with 50: the
  // total is 140, A goes, leaving 80, and B and C stay.
  for (const auto& [id, c] : carts_) total += c.bytes;
  if (total <= max_bytes_) return;
  std::vector<const CachedCart*> order;
  for (const auto& [id, c] : carts_) order.push_back(&c);
  // Least recently opened first; the copy just kept goes last of all.
  std::sort(order.begin(), order.end(), [&](const CachedCart* a, const CachedCart* b) {
    if ((a->id == keep) != (b->id == keep)) return b->id == keep;
    // Equal open times fall back to id order, so the order is fully determined.
    return a->opened != b->opened ? a->opened < b->opened : a->id < b->id;
  });
  // Ids are gathered first because drop erases from carts_, which the pointers in order refer to.
  std::vector<std::string> gone;
  for (const CachedCart* c : order) {
    if (total <= max_bytes_) break;
    total -= c->bytes;
    gone.push_back(c->id);
  }
  for (const auto& id : gone) drop(id);
}

void CartCache::drop(const std::string& id) {
  carts_.erase(id);
  std::error_code ec;
  // The id check keeps folder() from naming anything outside the root when an id that isn't valid
  // reaches here.
  if (valid_cart_id(id)) fs::remove_all(folder(id), ec);
}

size_t CartCache::keep_only(const std::set<std::string>& ids) {
  std::vector<std::string> gone;
  // Ids are gathered before dropping for the same reason as in evict; the count returned is how
  // many were dropped, and the index is rewritten only when there was one.
  for (const auto& [id, c] : carts_)
    if (!ids.count(id)) gone.push_back(id);
  for (const auto& id : gone) drop(id);
  if (!gone.empty()) save();
  return gone.size();
}

void CartCache::clear() {
  std::error_code ec;
  // Removes everything under the root, index included; save then writes an index with no copies.
  for (const auto& e : fs::directory_iterator(root_, ec)) fs::remove_all(e.path(), ec);
  carts_.clear();
  save();
}

std::optional<std::string> CartCache::read(const std::string& id, int64_t version,
                                           std::string_view path) const {
  if (!valid_cart_id(id) || version <= 0 || !package::safe_path(path)) return std::nullopt;
  auto it = carts_.find(id);
  // A request for any version but the recorded one gets nullopt even while its folder remains.
  if (it == carts_.end() || it->second.version != version) return std::nullopt;
  // Each step is opened below the last without following links.
  Fd dir(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  // Example: id c_ab, version 3, path js/app.js gives steps c_ab, 3, js, app.js; the first three
  // are opened as directories in turn, the last as the file.
  std::vector<std::string> steps = {id, std::to_string(version)};
  for (auto seg : split(path, '/')) steps.emplace_back(seg);
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    // O_NOFOLLOW on each step makes a link anywhere along the way fail the open instead of leading
    // elsewhere.
    int next = openat(dir.fd, steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    // Each directory closes as soon as the next is open; the Fd closes the last one.
    close(dir.fd);
    dir.fd = next;
  }
  Fd file(openat(dir.fd, steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file larger than a package's max_file is refused before any memory is set aside.
  if (static_cast<uint64_t>(st.st_size) > package::Limits{}.max_file) return std::nullopt;
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
    // A read error or an early end of file gives nullopt rather than a short file.
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return data;
}

std::string cart_secret(std::string_view start_key, std::string_view id, int64_t version) {
  // The start key is the HMAC-SHA256 key, and the message is "cart1\n" followed by id, a slash and
  // the version.
  std::string msg = "cart1\n" + std::string(id) + "/" + std::to_string(version);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(start_key.data()),
                              start_key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()),
                                msg.size());
  crypto_auth_hmacsha256_final(&st, mac);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Only the first 16 MAC bytes are used, as lower-case hex: 32 characters, the length serve_cart
  // expects of the host.
  for (int i = 0; i < 16; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::string cart_address(std::string_view start_key, std::string_view id, int64_t version,
                         std::string_view path) {
  std::string out = "cart://" + cart_secret(start_key, id, version) + "/" + std::string(id) +
                    "/" + std::to_string(version) + "/";
  static const char* hex = "0123456789ABCDEF";
  // Bytes outside the unreserved set and '/' are percent-encoded in upper-case hex, so a space
  // becomes %20 while a slash still separates steps.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

CartAnswer serve_cart(const CartCache& cache, std::string_view start_key, std::string_view host,
                      std::string_view path) {
  CartAnswer a;
  // Headers are set first, so every answer, the 404 and 403 ones included, carries them.
  a.headers = {
      {"Content-Security-Policy",
       "sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads"},
      {"X-Content-Type-Options", "nosniff"},
      {"Access-Control-Allow-Origin", "*"},
      {"Cross-Origin-Resource-Policy", "cross-origin"},
      {"Cache-Control", "no-cache"}};
  // /<id>/<n>/<path...>
  if (!path.starts_with("/")) return a;
  auto segs = split(path.substr(1), '/');
  // At least id, version and one path piece: "/c_ab/3/" splits into {"c_ab", "3", ""}, and the
  // empty file becomes index.html below.
  if (segs.size() < 3) return a;
  std::string id(segs[0]);
  auto version = version_number(segs[1]);
  if (!valid_cart_id(id) || !version) return a;
  std::string want = cart_secret(start_key, id, *version);
  // Lengths are checked first because sodium_memcmp compares a fixed count of bytes, in time that
  // doesn't depend on where they differ.
  if (host.size() != want.size() ||
      sodium_memcmp(host.data(), want.data(), want.size()) != 0) {
    a.status = 403;
    a.body = "forbidden\n";
    return a;
  }
  std::string file;
  // Each segment is decoded on its own and joined with '/', so an encoded slash can't add a step;
  // cache.read then applies safe_path to the result.
  for (size_t i = 2; i < segs.size(); ++i) {
    auto seg = decode_segment(segs[i]);
    if (!seg) return a;
    if (i > 2) file += '/';
    file += *seg;
  }
  // A path ending in '/' serves that folder's index.html.
  if (file.empty() || file.back() == '/') file += "index.html";
  auto data = cache.read(id, *version, file);
  if (!data) return a;
  a.status = 200;
  a.content_type = package::content_type(file);
  a.body = std::move(*data);
  return a;
}

}  // namespace qv
