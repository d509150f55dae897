/*
 * Decides whether an address may go to the system browser. parse_web_url reduces an http(s)
 * address to lower-case scheme and host, a numeric port and a dot-resolved path. OpenerScope
 * compares those parts with the bases registered through allow_below. Anything the parser finds
 * odd is refused rather than guessed at.
 */
#include "scope.h"

#include <charconv>
#include <stdexcept>

namespace qv {

namespace {

// Lowers ASCII letters only; every other byte is left as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "%2e" is a dot to the browser, in either case; "%2e%2e", ".%2e" and "%2e." are "..".
bool is_dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }

bool is_dot_dot(std::string_view seg) {
  std::string l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." the way the browser will before it asks the server, so that the
// scope sees the path that is really opened. `path` starts with "/".
std::string resolve_dot_segments(std::string_view path) {
  // Example: "/a/b/../c" keeps a, pops b on "..", keeps c and gives "/a/c"; a ".." at the root has
  // nothing to pop.
  std::vector<std::string_view> segs;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    bool last = slash == std::string_view::npos;
    std::string_view seg = path.substr(0, slash);
    if (is_dot_dot(seg)) {
      if (!segs.empty()) segs.pop_back();
      // A final dot segment leaves an empty segment, so the result ends in "/": "/a/.." gives "/".
      if (last) segs.emplace_back();
    } else if (is_dot(seg)) {
      if (last) segs.emplace_back();
    } else {
      segs.push_back(seg);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto seg : segs) {
    out += '/';
    out += seg;
  }
  return out;
}

}  // namespace

std::optional<UrlParts> parse_web_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = lower(url.substr(0, colon));
  int default_port;
  if (p.scheme == "https") {
    default_port = 443;
  } else if (p.scheme == "http") {
    default_port = 80;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  p.port = default_port;
  // A bracketed IPv6 host keeps its brackets, and only a colon right after "]" may start a port;
  // otherwise the last colon splits host from port.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    authority.remove_prefix(c);
  } else {
    authority = {};
  }
  if (!authority.empty()) {  // ":port"
    std::string_view digits = authority.substr(1);
    // "host:" with no digits keeps the default port; from_chars accepts a minus sign, which the
    // range check then refuses.
    if (!digits.empty()) {
      int port = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec != std::errc() || ptr != digits.data() + digits.size() || port <= 0 || port > 65535) {
        return std::nullopt;
      }
      p.port = port;
    }
  }
  if (host.empty()) return std::nullopt;
  p.host = lower(host);
  if (p.host.back() == '.') p.host.pop_back();  // "example.com." is the same host
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  // The query and fragment are cut off before resolving, so they never affect the path the scope
  // compares.
  p.path = path.empty() ? "/" : resolve_dot_segments(path);
  return p;
}

void OpenerScope::allow_below(std::string_view base) {
  auto p = parse_web_url(base);
  if (!p) throw std::invalid_argument("not an http(s) address: " + std::string(base));
  if (p->path.back() != '/') p->path += '/';
  bases_.push_back(std::move(*p));
}

bool OpenerScope::allows(std::string_view url) const {
  auto p = parse_web_url(url);
  if (!p) return false;
  for (const auto& b : bases_) {
    if (p->scheme != b.scheme || p->host != b.host || p->port != b.port) continue;
    // "/api" matches "/api" and "/api/...", never "/apix".
    std::string path = p->path.back() == '/' ? p->path : p->path + "/";
    if (path.compare(0, b.path.size(), b.path) != 0) continue;
    return true;
  }
  return false;
}

std::string not_allowed_to_open(std::string_view url) {
  return "Not allowed to open url " + std::string(url);
}

}  // namespace qv
