/*
 * Tests OpenerScope, which admits a URL only under one of the bases given to allow_below. The URL
 * must match the base's scheme, host and effective port, and its path must lie at or below the
 * base path once dot segments are resolved. Refusals cover user-info tricks, other schemes, bad
 * ports, stray whitespace and an empty scope.
 */
#include "scope.h"

#include <gtest/gtest.h>

namespace {

using namespace qv;

TEST(OpenerScope, AllowsPathsBelowTheBasesOnly) {
  OpenerScope scope;
  scope.allow_below("https://api.quorvane.app");
  scope.allow_below("http://localhost:8790");
  scope.allow_below("http://127.0.0.1:8790");
  scope.allow_below("https://proxy.test/quorvane/");

  // Host matching ignores case and a trailing dot, and an explicit :443 equals the https default.
  // A base path without its final slash still matches.
  for (std::string_view ok :
       {"https://api.quorvane.app/", "https://api.quorvane.app",
        "https://api.quorvane.app/s/abc?x=1#top", "HTTPS://API.Quorvane.APP/legal",
        "https://api.quorvane.app:443/terms", "https://api.quorvane.app./x",
        "http://localhost:8790/s/1", "http://127.0.0.1:8790/", "https://proxy.test/quorvane/s/1",
        "https://proxy.test/quorvane"}) {
    EXPECT_TRUE(scope.allows(ok)) << ok;
  }
  for (std::string_view refused :
       {"http://api.quorvane.app/",             // not over https
        "https://api.quorvane.app:8443/",       // another port
        "https://api.quorvane.app.evil.test/",  // another host
        "https://evil.test/api.quorvane.app/",
        "https://api.quorvane.app@evil.test/",  // user info hides the real host
        "https://evil.test\\@api.quorvane.app/",
        "https://evil.test#@api.quorvane.app/",
        "http://localhost:8791/",
        "http://localhost/",
        "https://localhost:8790/",
        "http://[::1]:8790/",
        "https://proxy.test/quorvanex",
        "https://proxy.test/other",
        "https://proxy.test/quorvane/../admin",
        "https://proxy.test/quorvane/%2e%2e/admin",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "mailto:a@b.test",
        "",
        "https://",
        "https:// api.quorvane.app/",
        "https://api.quorvane.app/\n",
        "https://api.quorvane.app:0/",
        "https://api.quorvane.app:99999/",
        "https://api.quorvane.app:12ab/"}) {
    EXPECT_FALSE(scope.allows(refused)) << refused;
  }
  EXPECT_EQ(not_allowed_to_open("https://evil.test/"),
            "Not allowed to open url https://evil.test/");
}

// The browser resolves dot segments, encoded or not, before it asks the server; the scope
// must judge the path that is really opened.
TEST(OpenerScope, DotSegmentsInAnyEncodingAreResolvedFirst) {
  OpenerScope scope;
  scope.allow_below("https://example.com/help");

  // Both ".%2e" and "%2e." count as "..", in either case of the hex digits. The query is not part
  // of the path, so "?x=/help/" changes nothing.
  for (std::string_view climbs :
       {"https://example.com/help/.%2e/admin", "https://example.com/help/%2e./admin",
        "https://example.com/help/%2e%2e/admin", "https://example.com/help/%2E%2E/admin",
        "https://example.com/help/.%2E/admin", "https://example.com/help/%2E./admin",
        "https://example.com/help/../admin", "https://example.com/help/..",
        "https://example.com/help/.%2e", "https://example.com/help/a/%2e%2e/%2E%2e/admin",
        "https://example.com/help/%2e/%2e%2e/admin?x=/help/",
        "https://example.com/help/./../help2/x"}) {
    EXPECT_FALSE(scope.allows(climbs)) << climbs;
  }
  // "a/%2e%2e" climbs back only to /help, and "x/../help/faq" resolves to /help/faq before the
  // check; "%2e%2e%2e" is three dots, not a dot segment.
  for (std::string_view stays :
       {"https://example.com/help/%2e/faq", "https://example.com/help/./faq",
        "https://example.com/help/a/%2e%2e/faq", "https://example.com/help/a/.%2E",
        "https://example.com/help/%2e", "https://example.com/x/../help/faq",
        "https://example.com/help/..%2fadmin",  // not a dot segment: "%2f" is no separator
        "https://example.com/help/%2e%2e%2e/faq"}) {
    EXPECT_TRUE(scope.allows(stays)) << stays;
  }

  auto p = parse_web_url("https://example.com/a/b/%2E%2e/.%2e/c/%2e");
  ASSERT_TRUE(p);
  // /a/b loses b and then a to the two ".." segments, keeps c, and the trailing "." leaves "/c/".
  EXPECT_EQ(p->path, "/c/");
}

TEST(OpenerScope, BasesMustBeWebAddresses) {
  OpenerScope scope;
  // Non-web schemes and unparsable text throw at allow_below itself rather than adding a base that
  // matches nothing.
  EXPECT_THROW(scope.allow_below("ftp://x.test"), std::invalid_argument);
  EXPECT_THROW(scope.allow_below("not a url"), std::invalid_argument);
  EXPECT_FALSE(scope.allows("https://x.test/"));  // an empty scope allows nothing
}

}  // namespace
