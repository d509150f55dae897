// Which addresses the opener may hand to the system browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // explicit or the scheme's default
  std::string path;    // "/" at least; dot segments (plain or percent-encoded) resolved
};

// A strict parse of an absolute http(s) address; nullopt for anything odd (user info,
// whitespace, control characters, backslashes, a bad port).
std::optional<UrlParts> parse_web_url(std::string_view url);

class OpenerScope {
 public:
  // `base` is an address; any path below it is allowed, with its scheme, host and port only.
  void allow_below(std::string_view base);
  bool allows(std::string_view url) const;
  const std::vector<UrlParts>& bases() const { return bases_; }

 private:
  std::vector<UrlParts> bases_;
};

std::string not_allowed_to_open(std::string_view url);

}  // namespace qv
