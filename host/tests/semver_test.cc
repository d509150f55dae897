/*
 * Tests the version parser and comparison from semver.h through a helper that parses both sides
 * before comparing. One test walks a list in rising precedence and checks each neighbouring pair
 * both ways; the other feeds malformed strings and expects a refusal that also fills in a reason.
 */
#include "semver.h"

#include <gtest/gtest.h>

namespace {

using namespace qv;

// Yields 99 when either string fails to parse; by then the EXPECT_TRUE above has already failed
// the test.
int cmp(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  EXPECT_TRUE(x && y) << a << " / " << b;
  return x && y ? compare_versions(*x, *y) : 99;
}

TEST(Semver, PrecedenceFollowsTheRules) {
  // Each is lower than the next.
  const char* ordered[] = {"0.1.0-beta", "0.1.0",        "0.1.1",         "0.2.0",
                           "0.10.0",     "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",      "2.0.0",        "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(cmp(ordered[i], ordered[i + 1]), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(cmp(ordered[i + 1], ordered[i]), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(cmp("1.2.3+build.5", "1.2.3"), 0);
  EXPECT_EQ(cmp("1.2.3-rc.1+a", "1.2.3-rc.1+b"), 0);
  EXPECT_LT(cmp("1.0.0-2", "1.0.0-10"), 0);  // numeric, not textual
  EXPECT_LT(cmp("1.0.0-10", "1.0.0-a"), 0);  // numbers sort below words
  // Major numbers at the very top of the unsigned 64-bit range still compare as numbers.
  EXPECT_LT(cmp("18446744073709551614.0.0", "18446744073709551615.0.0"), 0);
}

TEST(Semver, RejectsWhatIsNotAVersion) {
  // Each bad string must fail and leave a non-empty reason; the last one is one past the largest
  // 64-bit value.
  for (std::string_view bad :
       {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.02.0", "v1.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
        "1.0.0+", "1.0.0 ", " 1.0.0", "1.0.x", "-1.0.0", "1.0.0-ä", "18446744073709551616.0.0"}) {
    std::string why;
    EXPECT_FALSE(parse_version(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

}  // namespace
