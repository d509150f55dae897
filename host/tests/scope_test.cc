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

TEST(OpenerScope, BasesMustBeWebAddresses) {
  OpenerScope scope;
  EXPECT_THROW(scope.allow_below("ftp://x.test"), std::invalid_argument);
  EXPECT_THROW(scope.allow_below("not a url"), std::invalid_argument);
  EXPECT_FALSE(scope.allows("https://x.test/"));  // an empty scope allows nothing
}

}  // namespace
