#include "config.h"

#include <cstdlib>

namespace qv {

namespace {

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string checked_base(std::string value, std::string_view what) {
  value = without_trailing_slash(std::move(value));
  auto parts = parse_web_url(value);
  if (!parts || value.find_first_of("?#") != std::string::npos) {
    throw ConfigError(std::string(what) + " is not an http(s) base address: " + value);
  }
  return value;
}

}  // namespace

BuildSettings build_settings() {
  return {QV_APP_ID, QV_VERSION, QV_BUILD_API, QV_RELEASE_API, QV_UPDATE_PUBKEY,
          uint64_t{QV_CART_CACHE_MB} * 1000 * 1000};
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Config build_config(const BuildSettings& build, const EnvLookup& env) {
  Config c;
  c.app_id = build.app_id;
  c.version = build.version;
  if (c.app_id.empty()) throw ConfigError("the application identifier is empty");

  // Tests point a host at their own service and signing key; nothing else may.
  c.automation = env("QUORVANE_AUTOMATION") == std::optional<std::string>("1");
  std::string api = build.build_api;
  std::string pubkey = build.update_pubkey;
  if (c.automation) {
    if (auto v = env("QUORVANE_API"); v && !v->empty()) api = *v;
    if (auto v = env("QUORVANE_UPDATE_PUBKEY"); v && !v->empty()) pubkey = *v;
  }
  c.api_base = checked_base(api, "the service address");
  c.cart_cache_bytes = build.cart_cache_bytes;
  if (c.automation) {
    if (auto v = env("QUORVANE_CART_CACHE_BYTES"); v && !v->empty()) {
      try {
        c.cart_cache_bytes = std::stoull(*v);
      } catch (const std::exception&) {
        throw ConfigError("QUORVANE_CART_CACHE_BYTES is not a number of bytes: " + *v);
      }
    }
  }
  c.updater_endpoints = {c.api_base + "/updates/{{target}}/{{arch}}/{{current_version}}"};
  try {
    c.updater_key = decode_key_setting(pubkey);
  } catch (const VerifyError& e) {
    throw ConfigError(std::string("the update key: ") + e.what());
  }

  std::string release = checked_base(build.release_api, "the release service address");
  if (!release.starts_with("https://")) {
    throw ConfigError("the release service address must use https: " + release);
  }
  c.opener_scope.allow_below(release);
  c.opener_scope.allow_below("http://localhost:8790");
  c.opener_scope.allow_below("http://127.0.0.1:8790");
  if (c.automation && c.api_base != build.build_api) c.opener_scope.allow_below(c.api_base);
  return c;
}

}  // namespace qv
