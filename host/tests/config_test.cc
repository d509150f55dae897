/*
 * Checks build_config, which turns build settings, an environment lookup and up to two service
 * files into a Config holding window geometry, deep-link schemes, the update feed, the API base
 * and the set of addresses the opener may reach. Environment values count only when
 * QUORVANE_AUTOMATION is exactly 1, and the test's API then replaces every other source. Otherwise
 * a usable service line in the person's file beats the system file, which beats the build value,
 * and an unusable line falls through to the next source. In the cases shown, the update feed stays
 * on the build address unless automation overrides the API.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace qv;

BuildSettings settings() {
  return {"app.quorvane.shell", "0.1.0", "http://localhost:8790", "https://api.quorvane.app",
          QV_TEST_UPDATE_PUBKEY};
}

// Wraps a fixed map as the EnvLookup that build_config calls; any name not in the map gives
// nullopt, so each test controls the whole environment.
EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A second, valid minisign key (the test fixture's), base64 of its key file.
constexpr const char* kOtherKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjkwQkExQzZBRUU2QkFCClJXU3JhKzVxSExxUUMxNT"
    "FoK1pMQ2lvYnJlVmlYYWgrS0RLeDU4eXI0Y2ExRXVkTnhGMjd4K2I3Cg==";

TEST(Config, BuildValuesMakeTheWindowEndpointAndScope) {
  Config c = build_config(settings(), env({}));
  EXPECT_FALSE(c.automation);
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.title, "Quorvane");
  EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1100, 760));
  EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(360, 520));
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"quorvane"});
  EXPECT_EQ(c.updater_endpoints,
            std::vector<std::string>{
                "http://localhost:8790/updates/{{target}}/{{arch}}/{{current_version}}"});
  EXPECT_TRUE(c.opener_scope.allows("https://api.quorvane.app/s/x"));
  // The loopback address on the build API's port is admitted, but the same host on another port is
  // not.
  EXPECT_TRUE(c.opener_scope.allows("http://127.0.0.1:8790/s/x"));
  EXPECT_FALSE(c.opener_scope.allows("http://127.0.0.1:9999/s/x"));
}

TEST(Config, TheEnvironmentCountsOnlyUnderAutomation) {
  std::map<std::string, std::string> vars = {{"QUORVANE_API", "http://127.0.0.1:9999/"},
                                             {"QUORVANE_UPDATE_PUBKEY", "not even base64!"}};
  Config plain = build_config(settings(), env(vars));
  EXPECT_EQ(plain.api_base, "http://localhost:8790");
  EXPECT_FALSE(plain.opener_scope.allows("http://127.0.0.1:9999/s/x"));

  vars["QUORVANE_AUTOMATION"] = "yes";  // only "1" switches it on
  EXPECT_EQ(build_config(settings(), env(vars)).api_base, "http://localhost:8790");

  vars["QUORVANE_AUTOMATION"] = "1";
  EXPECT_THROW(build_config(settings(), env(vars)), ConfigError);  // that key is unusable
  vars["QUORVANE_UPDATE_PUBKEY"] = kOtherKey;
  Config automated = build_config(settings(), env(vars));
  EXPECT_TRUE(automated.automation);
  // The override's trailing slash is dropped from api_base, and the update feed is built on the
  // overridden base.
  EXPECT_EQ(automated.api_base, "http://127.0.0.1:9999");
  EXPECT_EQ(automated.updater_endpoints.at(0),
            "http://127.0.0.1:9999/updates/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_TRUE(automated.opener_scope.allows("http://127.0.0.1:9999/s/x"));
}

TEST(Config, TheServiceIsThePersonsChoiceThenTheSystemsThenTheBuilds) {
  const std::string home = "service = http://home.lan:8790/\n";
  const std::string office = "# the office's\n  service=https://q.example.org/base \n";
  // chosen is the person's file text and system the system-wide one; api and fallback are the
  // expected api_base and default_api, and chosen_used says whether the person's file decided.
  struct Case {
    std::optional<std::string> chosen, system;
    std::string api, fallback;
    bool chosen_used;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "http://localhost:8790", "http://localhost:8790", false},
      {home, std::nullopt, "http://home.lan:8790", "http://localhost:8790", true},
      {std::nullopt, office, "https://q.example.org/base", "https://q.example.org/base", false},
      {home, office, "http://home.lan:8790", "https://q.example.org/base", true},
      // Nothing usable in the file leaves the next source.
      {"# service = http://x\n", office, "https://q.example.org/base", "https://q.example.org/base",
       false},
      {"service = ftp://x\n", std::nullopt, "http://localhost:8790", "http://localhost:8790", false},
      {"service = http://a/?x=1\n", std::nullopt, "http://localhost:8790", "http://localhost:8790",
       false},
  };
  // default_api ignores the person's file: it is the system value when that is usable, otherwise
  // the build value.
  for (const auto& c : cases) {
    Config config = build_config(settings(), env({}), {c.chosen, c.system});
    EXPECT_EQ(config.api_base, c.api) << c.chosen.value_or("-");
    EXPECT_EQ(config.default_api, c.fallback) << c.chosen.value_or("-");
    EXPECT_EQ(config.service_chosen, c.chosen_used) << c.chosen.value_or("-");
    // Its pages open; updates still come from the build's feed.
    EXPECT_TRUE(config.opener_scope.allows(c.api + "/privacy")) << c.api;
    EXPECT_TRUE(config.opener_scope.allows(c.fallback + "/privacy")) << c.fallback;
    EXPECT_EQ(config.updater_endpoints.at(0),
              "http://localhost:8790/updates/{{target}}/{{arch}}/{{current_version}}");
  }
  // A rejected line is reported in service_problem, which quotes the address it refused.
  Config bad = build_config(settings(), env({}), {"service = ftp://x\n", std::nullopt});
  EXPECT_NE(bad.service_problem.find("ftp://x"), std::string::npos) << bad.service_problem;
  // A page can't widen the scope with its own override: only these bases are allowed.
  Config chosen = build_config(settings(), env({}), {home, std::nullopt});
  EXPECT_FALSE(chosen.opener_scope.allows("http://home.lan:9999/privacy"));
  EXPECT_FALSE(chosen.opener_scope.allows("https://home.lan:8790/privacy"));
  // A test's own service stands for every other source.
  Config automated = build_config(
      settings(), env({{"QUORVANE_AUTOMATION", "1"}, {"QUORVANE_API", "http://127.0.0.1:9999"}}),
      {home, office});
  EXPECT_EQ(automated.api_base, "http://127.0.0.1:9999");
  // Under automation the person's choice does not count as used, even though their file held a
  // usable line.
  EXPECT_FALSE(automated.service_chosen);
}

TEST(Config, AppConfReadsItsServiceLine) {
  EXPECT_EQ(service_setting("service = https://a.example\n"), "https://a.example");
  // Comment lines are skipped, spaces around the equals sign do not matter, and a trailing
  // carriage return is trimmed.
  EXPECT_EQ(service_setting("\n# service = http://x\nservice=http://b:1\r\n"), "http://b:1");
  // The key must be exactly service; a longer key such as services is not read.
  EXPECT_EQ(service_setting("services = http://x\nname = y\n"), std::nullopt);
  EXPECT_EQ(service_setting(""), std::nullopt);
  // app_conf_text writes a file that service_setting reads back to the same address.
  EXPECT_EQ(service_setting(app_conf_text("http://home.lan:8790")), "http://home.lan:8790");
  // checked_service_address trims surrounding spaces and a trailing slash.
  EXPECT_EQ(checked_service_address(" https://q.example.org/ "), "https://q.example.org");
  // Empty text, a bare host, a non-http scheme, a fragment and embedded credentials are each
  // refused with ConfigError.
  for (const char* bad : {"", "home.lan", "ftp://x", "http://a/#x", "http://u:p@a/", "javascript:x"}) {
    EXPECT_THROW(checked_service_address(bad), ConfigError) << bad;
  }
}

TEST(Config, UnusableBuildSettingsFail) {
  // Copies the good settings and applies one change, so each throw below comes from that one
  // field.
  auto broken = [](auto change) {
    BuildSettings s = settings();
    change(s);
    return s;
  };
  // Each one changed field is enough to make build_config throw: a short update key, a plain-http
  // release API, a non-http build API, or an empty app id.
  EXPECT_THROW(build_config(broken([](BuildSettings& s) { s.update_pubkey = "AAAA"; }), env({})),
               ConfigError);
  EXPECT_THROW(
      build_config(broken([](BuildSettings& s) { s.release_api = "http://api.test"; }), env({})),
      ConfigError);
  EXPECT_THROW(build_config(broken([](BuildSettings& s) { s.build_api = "ftp://x"; }), env({})),
               ConfigError);
  EXPECT_THROW(build_config(broken([](BuildSettings& s) { s.app_id = ""; }), env({})), ConfigError);
}

}  // namespace
