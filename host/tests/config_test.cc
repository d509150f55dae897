#include "config.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace qv;

BuildSettings settings() {
  return {"app.quorvane.shell", "0.1.0", "http://localhost:8790", "https://api.quorvane.app",
          QV_TEST_UPDATE_PUBKEY};
}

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
  EXPECT_EQ(automated.api_base, "http://127.0.0.1:9999");
  EXPECT_EQ(automated.updater_endpoints.at(0),
            "http://127.0.0.1:9999/updates/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_TRUE(automated.opener_scope.allows("http://127.0.0.1:9999/s/x"));
}

TEST(Config, UnusableBuildSettingsFail) {
  auto broken = [](auto change) {
    BuildSettings s = settings();
    change(s);
    return s;
  };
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
