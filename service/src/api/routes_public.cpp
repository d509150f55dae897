/*
 * Serves the routes that need no signed-in caller: cartridge files, packages, public icons, demo
 * and share pages, the update feed, health checks and the service's own pages. file_path and
 * package_path build addresses whose cart, version and expiry are bound by an HMAC under
 * file_key_. Each kind uses its own prefix ("f1" or "p1"), so a file signature never opens a
 * package or the reverse. file_route and package_route recompute that HMAC from the received
 * segments and check it before the expiry and before any store lookup. public_route dispatches on
 * the first path segment and sets `found` to false only when no branch matched.
 */
#include "api/pages.hpp"
#include "api/routes.hpp"
#include "api/updates.hpp"
#include "base/crypto.hpp"
#include "base/util.hpp"
#include "base/zip.hpp"
#include "ops/health.hpp"

namespace qv {

using namespace api;

// The unsigned routes: cartridge files, public icons, demo and share pages, the update feed and
// the service's own pages.
std::string App::file_path(const CartOpen& o, int64_t now) {
  // The expiry is in whole seconds, because file_route compares it with now_ms() / 1000. For
  // example, now 1,700,000,000,500 plus a ttl of 600,000 gives 1,700,000,600.
  int64_t exp = (now + s_.file_url_ttl) / 1000;
  std::string base = o.cart + "/" + std::to_string(o.version) + "/" + std::to_string(exp);
  // Only the first 32 characters of the base64url HMAC are kept; file_route checks against the
  // same truncation, so both places must change together.
  std::string sig =
      crypto::b64url_encode(crypto::hmac_sha256(file_key_, "f1\n" + base)).substr(0, 32);
  std::string path = "/f/" + base + "/" + sig + "/";
  // The entry's own folders stay in the path, so its relative links resolve beside it.
  size_t start = 0;
  // Each segment of the entry is percent-encoded on its own and the '/' between them is kept. For
  // example, "docs/a b.html" becomes percent_encode("docs") + "/" + percent_encode("a b.html").
  while (true) {
    size_t end = o.entry.find('/', start);
    path += percent_encode(
        o.entry.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    path += '/';
    start = end + 1;
  }
  return path;
}

// The package of a version at an address signed like its files', apart from them ("p1").
std::string App::package_path(const CartOpen& o, int64_t now) {
  int64_t exp = (now + s_.file_url_ttl) / 1000;
  std::string base = o.cart + "/" + std::to_string(o.version) + "/" + std::to_string(exp);
  std::string sig =
      crypto::b64url_encode(crypto::hmac_sha256(file_key_, "p1\n" + base)).substr(0, 32);
  return "/p/" + base + "/" + sig;
}

// The signature covers cart, version and expiry but no file path, so one package link yields the
// whole version as a zip.
Response App::package_route(const std::vector<std::string>& seg) {
  // p / cart / version / expiry / signature
  if (seg.size() != 5) return error(404, "not_found", "There's no such package.");
  const std::string &cart = seg[1], &ver = seg[2], &exp = seg[3], &sig = seg[4];
  // Version is 1 to 9 digits and expiry is 1 to 12 digits, so the later std::stoll calls cannot
  // throw or overflow.
  if (ver.empty() || ver.size() > 9 || ver.find_first_not_of("0123456789") != std::string::npos ||
      exp.empty() || exp.size() > 12 || exp.find_first_not_of("0123456789") != std::string::npos)
    return error(404, "not_found", "There's no such package.");
  // The signed text is rebuilt from the segments exactly as received, so it matches only the text
  // package_path produced, including the "p1" prefix.
  std::string want =
      crypto::b64url_encode(crypto::hmac_sha256(file_key_, "p1\n" + cart + "/" + ver + "/" + exp))
          .substr(0, 32);
  if (!crypto::equal(want, sig)) return error(403, "bad_link", "This package link isn't valid.");
  // Expiry is checked only after the signature, so a forged link always answers bad_link rather
  // than revealing link_expired.
  if (std::stoll(exp) < now_ms() / 1000)
    return error(403, "link_expired", "This package link expired. Open the cartridge again.");
  auto meta = store_.carts().public_cart(cart);
  if (!meta) return error(404, "not_found", "There's no such package.");
  // A taken-down cartridge answers 410, which stays distinct from the 404 of an unknown one.
  if (meta->taken_down)
    return error(410, "taken_down", "This cartridge was removed after a report.");
  auto files = store_.carts().version_files(cart, std::stoll(ver));
  if (files.empty()) return error(404, "not_found", "There's no such package.");
  // The zip is built from the version's files on every request.
  return {200, "application/zip", zip::write(files), {{"Cache-Control", "no-store"}}};
}

// At least six segments are needed, so there is always a path part after the signature, even if it
// is empty.
Response App::file_route(const std::vector<std::string>& seg) {
  // f / cart / version / expiry / signature / path...
  if (seg.size() < 6) return error(404, "not_found", "There's no such file.");
  const std::string &cart = seg[1], &ver = seg[2], &exp = seg[3], &sig = seg[4];
  if (ver.empty() || ver.size() > 9 || ver.find_first_not_of("0123456789") != std::string::npos ||
      exp.empty() || exp.size() > 12 || exp.find_first_not_of("0123456789") != std::string::npos)
    return error(404, "not_found", "There's no such file.");
  std::string want =
      crypto::b64url_encode(crypto::hmac_sha256(file_key_, "f1\n" + cart + "/" + ver + "/" + exp))
          .substr(0, 32);
  if (!crypto::equal(want, sig)) return error(403, "bad_link", "This cartridge link isn't valid.");
  if (std::stoll(exp) < now_ms() / 1000)
    return error(403, "link_expired", "This cartridge link expired. Open the cartridge again.");
  std::string path;
  // The path segments after the signature are joined back with '/'.
  for (size_t i = 5; i < seg.size(); ++i) {
    if (i > 5) path += '/';
    path += seg[i];
  }
  // An empty path or a trailing slash serves the folder's index.html. For example, ".../sig/"
  // gives "index.html" and ".../sig/docs/" gives "docs/index.html".
  if (path.empty() || path.back() == '/') path += "index.html";
  // The joined path must pass zip::safe_path before the store is asked for it.
  if (!zip::safe_path(path)) return error(404, "not_found", "There's no such file.");
  auto data = store_.carts().file(cart, std::stoll(ver), path);
  if (!data) return error(404, "not_found", "There's no such file.");
  // A CSP sandbox without allow-same-origin lets the cartridge's scripts run in a unique origin.
  // The CORS and CORP headers let pages of another origin fetch these files.
  return {200,
          zip::content_type(path),
          std::move(*data),
          {{"Content-Security-Policy",
            "sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads"},
           {"X-Content-Type-Options", "nosniff"},
           {"Cache-Control", "private, max-age=3600"},
           {"Access-Control-Allow-Origin", "*"},
           {"Cross-Origin-Resource-Policy", "cross-origin"}}};
}

Response App::public_route(const Request& req, const Target& t, const std::vector<std::string>& seg,
                           bool& found) {
  // found starts true and is cleared only at the end, when no branch answered.
  found = true;
  bool get = req.method == "GET";
  // Only GET reaches the file and package routes; other methods fall through and end with found
  // false.
  if (!seg.empty() && seg[0] == "f" && get) return file_route(seg);
  if (!seg.empty() && seg[0] == "p" && get) return package_route(seg);
  // Public icons live at /i/<cart>/<version>/<path...>. They carry no signature and are cached
  // publicly for a day.
  if (seg.size() >= 4 && seg[0] == "i" && get) {
    std::string path;
    for (size_t i = 3; i < seg.size(); ++i) path += (i > 3 ? "/" : "") + seg[i];
    // The version is checked as 1 to 9 digits before std::stoll, and the path is checked with
    // zip::safe_path.
    if (seg[2].empty() || seg[2].size() > 9 ||
        seg[2].find_first_not_of("0123456789") != std::string::npos || !zip::safe_path(path))
      return error(404, "not_found", "There's no such file.");
    auto data = store_.carts().public_file(seg[1], std::stoll(seg[2]), path);
    if (!data) return error(404, "not_found", "There's no such file.");
    return {200,
            zip::content_type(path),
            std::move(*data),
            {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
             {"X-Content-Type-Options", "nosniff"},
             {"Cache-Control", "public, max-age=86400"},
             {"Cross-Origin-Resource-Policy", "cross-origin"}}};
  }
  // The demo always comes from the cartridge's current version, and a taken-down cartridge gets
  // the same 404 as a missing one.
  if (seg.size() == 2 && seg[0] == "d" && get) {
    auto cart = store_.carts().public_cart(seg[1]);
    std::optional<std::string> data;
    if (cart && !cart->taken_down)
      data = store_.carts().public_file(cart->id, cart->version, "demo/index.html");
    if (!data) return html(404, "Not found");
    Response r = {200, "text/html; charset=utf-8", std::move(*data), {}};
    // Demo pages are HTML and CSS only: no script runs here.
    r.headers = {{"Content-Security-Policy",
                  "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:"},
                 {"X-Content-Type-Options", "nosniff"}};
    return r;
  }
  if (seg.size() == 2 && seg[0] == "s" && get) {
    auto cart = store_.carts().public_cart(seg[1]);
    auto q = parse_query(t.query);
    std::string join = q.count("join") ? q["join"] : "";
    // A join code over 40 characters is dropped rather than rejected, so the share page still
    // renders.
    if (join.size() > 40) join.clear();
    // The share page is rendered even for a missing or taken-down cartridge; only the status
    // changes.
    int status = !cart ? 404 : cart->taken_down ? 410 : 200;
    return html(status, pages::share(cart, seg[1], join, s_));
  }
  // The update feed lives at /updates/<target>/<arch>/<current>, and the folder is reread on each
  // request.
  if (seg.size() == 4 && seg[0] == "updates" && get) {
    auto current = updates::parse_version(seg[3]);
    if (!current) return error(400, "bad_version", "The current version isn't a semantic version.");
    auto doc = updates::pick(updates::load(s_.updates_dir), seg[1], seg[2], *current);
    // When nothing newer applies, the answer is 204 with an empty body.
    if (!doc) return {204, "", "", {}};
    return ok(*doc);
  }
  if (seg.size() == 1 && (seg[0] == "healthz" || seg[0] == "readyz") &&
      (get || req.method == "HEAD")) {
    // readyz is given the current time, while healthz answers statically.
    auto h = seg[0] == "healthz" ? ops::Health::healthz() : ops::health().readyz(now_ms());
    return {h.status, "text/plain; charset=utf-8", h.body, {{"Cache-Control", "no-store"}}};
  }
  // The root and single-segment legal pages come last; any other single segment falls through to
  // found false.
  if (get && seg.size() <= 1) {
    std::string path = seg.empty() ? "/" : "/" + seg[0];
    if (path == "/") return html(200, pages::index(s_));
    if (auto page = pages::legal(path, s_)) return html(200, *page);
  }
  found = false;
  return {};
}

}  // namespace qv
