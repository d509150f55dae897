/*
 * Parses Semantic Versioning text into a Version and orders two versions by that standard's
 * precedence. parse_version cuts off build metadata, then the pre-release, then reads three
 * numbers. It reports the first problem through the optional `why`, which is written only on
 * failure. compare_versions ignores build metadata.
 */
#include "semver.h"

#include <charconv>

namespace qv {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool valid_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses leading zeros, and from_chars fails for values past uint64, so "01" and an overlong
// number both give nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces: "a..b" gives a, empty, b, and "" gives one empty piece, which
// valid_identifier then refuses.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(
        s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<Version> {
    if (why) *why = reason;
    return std::nullopt;
  };
  Version v;
  std::string_view core = text;
  // The build is cut first so that a dash inside it, as in "1.0.0+build-1", is not taken for a
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!valid_identifier(id)) return fail("the build metadata is not valid");
    }
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    std::string_view pre = core.substr(dash + 1);
    for (auto id : split(pre, '.')) {
      if (!valid_identifier(id)) return fail("the pre-release part is not valid");
      if (all_digits(id) && id.size() > 1 && id[0] == '0') {
        return fail("a numeric pre-release identifier has a leading zero");
      }
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return fail("expected three numbers separated by dots");
  auto ma = number(parts[0]), mi = number(parts[1]), pa = number(parts[2]);
  if (!ma || !mi || !pa)
    return fail("major, minor and patch must be numbers without leading zeros");
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

// Returns -1, 0 or 1: 1.0.0-2 < 1.0.0-10 by digit count, 1.0.0-alpha.1 < 1.0.0-alpha.beta because
// numeric is lower, and 1.0.0-rc < 1.0.0.
int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release is lower than its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Shared identifiers are compared in order; if all of them match, more identifiers is higher, so
  // "alpha" < "alpha.1".
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as text; longer is bigger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace qv
