#include "scope.h"

#include <charconv>
#include <stdexcept>

namespace qv {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
  p.path = path.empty() ? "/" : std::string(path);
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
    // A dot segment could climb out of the base path once the browser resolves it.
    if (b.path != "/" &&
        (path.find("/../") != std::string::npos || lower(path).find("/%2e") != std::string::npos)) {
      continue;
    }
    return true;
  }
  return false;
}

std::string not_allowed_to_open(std::string_view url) {
  return "Not allowed to open url " + std::string(url);
}

}  // namespace qv
