// Cloud cartridges kept on this device: one checked, unpacked folder per cartridge and
// version, so that a cartridge the person has opened still runs when the service can't be
// reached. No toolkit here: the scheme and the native service sit on top.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "package.hpp"

namespace qv {

struct CachedCart {
  std::string id;
  int64_t version = 0;
  std::string entry = "index.html";  // the page a frame opens
  std::optional<std::string> icon;
  int64_t opened = 0;  // ms since the epoch, the last time it was opened
  uint64_t bytes = 0;  // unpacked
};

// A cartridge id as the service makes them: "c_" and lower-case letters and digits.
bool valid_cart_id(std::string_view id);

class CartCache {
 public:
  // `root` is the cache's own folder (made when missing); `max_bytes` bounds its contents.
  CartCache(std::string root, uint64_t max_bytes);

  // The service the copies came from; copies from another service are dropped first.
  void belong_to(const std::string& service);
  const std::string& service() const { return service_; }

  // The cached copy of a cartridge after checking its folder again; a folder that breaks
  // the package rules (a link, a path that climbs out, names that collide) is dropped.
  std::optional<CachedCart> find(const std::string& id);
  std::vector<CachedCart> list() const;
  bool has(const std::string& id, int64_t version) const;

  // Records an open now; least recently opened copies leave first.
  void touch(const std::string& id, int64_t now);

  // Checks a downloaded package with the package rules and keeps it as the cartridge's
  // version, dropping its older versions and, past the bound, the least recently opened
  // copies. Throws package::Fault for a package that breaks a rule.
  CachedCart store(const std::string& id, int64_t version, std::string_view zip, int64_t now);

  // Drops every copy whose id isn't in `ids`; answers how many left.
  size_t keep_only(const std::set<std::string>& ids);
  void clear();

  // A file of a cached version for serving. Never follows a link on disk; nullopt for a
  // path that isn't a plain relative path, a missing file or anything but a regular file.
  std::optional<std::string> read(const std::string& id, int64_t version,
                                  std::string_view path) const;

 private:
  void load();
  void save() const;
  void drop(const std::string& id);
  void evict(const std::string& keep);
  std::string folder(const std::string& id) const;

  std::string root_;
  uint64_t max_bytes_;
  std::string service_;
  std::map<std::string, CachedCart> carts_;
};

// ---- serving on the scheme of cached cartridges: cart://<secret>/<id>/<n>/<path> ----

// The per-version secret of a cartridge's address: a keyed hash of the id and version with
// a key made at each start, so one cartridge's frame can't name another's files.
std::string cart_secret(std::string_view start_key, std::string_view id, int64_t version);

// The address of a file of a cached version.
std::string cart_address(std::string_view start_key, std::string_view id, int64_t version,
                         std::string_view path);

struct CartAnswer {
  int status = 404;
  std::string content_type = "text/plain";
  std::string body = "not found\n";
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request on the scheme: `host` is the secret, `path` the URL's path as it came
// (percent-encoded). Every answer carries the sandbox and nosniff headers.
CartAnswer serve_cart(const CartCache& cache, std::string_view start_key, std::string_view host,
                      std::string_view path);

}  // namespace qv
