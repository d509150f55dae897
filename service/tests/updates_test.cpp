// Version precedence and choosing a release document.
#include "api/updates.hpp"

#include <gtest/gtest.h>

namespace qv::updates {
namespace {

// Dereferences both parses without checking them, so every string passed here must be a valid
// version. The sign of the result is what the cases below check: negative, zero or positive.
int cmp(const std::string& a, const std::string& b) {
  return compare(*parse_version(a), *parse_version(b));
}

TEST(Semver, Precedence) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // These cases show the precedence rules. Numeric identifiers compare as numbers, so beta.2 sorts
  // before beta.11. A pre-release sorts below its release. Build metadata after "+" is ignored. A
  // leading "v" is accepted.
  for (const auto& c : std::vector<Case>{{"0.1.0", "0.1.0", 0},
                                         {"0.1.1", "0.1.0", 1},
                                         {"0.2.0", "0.1.9", 1},
                                         {"1.0.0", "0.99.99", 1},
                                         {"0.1.0-beta", "0.1.0", -1},
                                         {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                                         {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
                                         {"1.0.0-beta.2", "1.0.0-beta.11", -1},
                                         {"1.0.0-rc.1", "1.0.0", -1},
                                         {"1.0.0+build.5", "1.0.0", 0},
                                         {"v0.10.0", "0.9.0", 1}})
    EXPECT_EQ(cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // Each string here must be rejected: too few or too many fields, a leading zero, non-numeric
  // fields, an empty pre-release or an empty identifier inside one.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "a.b.c", "1.0.0-", "1.0.0-a..b"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Feed, PicksTheNewestDocumentThatOffersThisPlatform) {
  using nlohmann::json;
  json entry = {{"url", "u"}, {"signature", "s"}};
  // Each document exercises one rule of pick: platform key matching, version under "name", a
  // near-miss key, no address at all, and an unparsable version.
  std::vector<json> docs = {
      {{"version", "0.1.1"}, {"platforms", {{"linux-x86_64", entry}}}},
      {{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", entry}}}},
      {{"name", "0.2.0"}, {"platforms", {{"linux-x86_64-deb", entry}}}},
      {{"version", "0.4.0"}, {"platforms", {{"linux-x86_64deb", entry}}}},  // not this platform
      {{"version", "0.5.0"}},                                               // no address at all
      {{"version", "not a version"}, {"url", "u"}},
  };
  auto cur = *parse_version("0.1.0");
  // From 0.1.0 on linux x86_64, 0.5.0 has no address, 0.4.0's key does not match, and 0.3.0 is
  // Windows only. The winner is the document whose version sits under "name" with a "-deb" key, so
  // both forms count.
  EXPECT_EQ((*pick(docs, "linux", "x86_64", cur))["name"], "0.2.0");
  EXPECT_EQ((*pick(docs, "windows", "x86_64", cur))["version"], "0.3.0");
  // No document offers linux aarch64 yet. The only top-level url belongs to an unparsable version.
  EXPECT_FALSE(pick(docs, "linux", "aarch64", cur));
  // From 0.2.0, the only linux x86_64 candidates are equal or older, and equal is not newer.
  EXPECT_FALSE(pick(docs, "linux", "x86_64", *parse_version("0.2.0")));
  // Without `platforms`, a top-level url serves every platform.
  docs.push_back({{"version", "0.2.1"}, {"url", "u"}, {"signature", "s"}});
  // The top-level url document 0.2.1 now serves aarch64 too. It is newer than 0.1.0.
  EXPECT_EQ((*pick(docs, "linux", "aarch64", cur))["version"], "0.2.1");
  // A pre-release of the running version is not newer.
  EXPECT_FALSE(pick({{{"version", "0.1.0-beta"}, {"url", "u"}}}, "linux", "x86_64", cur));
}

}  // namespace
}  // namespace qv::updates
