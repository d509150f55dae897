/*
 * Builds the running configuration from three layers: settings fixed at build time, a few
 * environment overrides that count only when automation is on, and service addresses read from
 * app.conf texts. build_config checks the build's address, then lets the system's default and
 * after it the person's choice replace it, so the choice wins. A bad build setting throws
 * ConfigError, while a bad app.conf address is only recorded in service_problem and skipped. The
 * address helpers strip trailing slashes and refuse anything parse_web_url gives no result for or
 * that carries a query or fragment.
 */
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
  // A query or fragment is refused because paths are appended to the base later, as with the
  // updater endpoint.
  if (!parts || value.find_first_of("?#") != std::string::npos) {
    throw ConfigError(std::string(what) + " is not an http(s) base address: " + value);
  }
  return value;
}

// Only the end loses "\r", so lines with CRLF endings still compare equal to "service".
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A later "service" line overrides an earlier one: "service = a\nservice = b" gives "b".
std::optional<std::string> service_setting(std::string_view conf) {
  std::optional<std::string> found;
  while (!conf.empty()) {
    auto nl = conf.find('\n');
    std::string_view line = trimmed(conf.substr(0, nl));
    // When no newline is left this is the last line, and the loop ends after it.
    conf = nl == std::string_view::npos ? std::string_view() : conf.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    // Lines without "=", or with a different key, are ignored rather than treated as errors.
    if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != "service") continue;
    found = std::string(trimmed(line.substr(eq + 1)));
  }
  return found;
}

std::string app_conf_text(std::string_view address) {
  // The address goes in unchanged, so callers pass one that is already checked, and
  // service_setting reads it back.
  return "# The Quorvane service this device talks to, chosen in Me → Server.\nservice = " +
         std::string(address) + "\n";
}

std::string checked_service_address(std::string value) {
  value = std::string(trimmed(value));
  std::string base = checked_base(value, "The address");
  // After trimming, any "@" is refused, and so is any space, tab or newline left inside.
  if (base.find('@') != std::string::npos || base.find_first_of(" \t\n") != std::string::npos) {
    throw ConfigError("The address must be a plain http(s) address: " + value);
  }
  return base;
}

BuildSettings build_settings() {
  // The cache size is built in megabytes and widened to 64 bits before multiplying, so 512 becomes
  // 512,000,000 bytes.
  return {QV_APP_ID, QV_VERSION, QV_BUILD_API, QV_RELEASE_API, QV_UPDATE_PUBKEY,
          uint64_t{QV_CART_CACHE_MB} * 1000 * 1000};
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable gives nullopt. A variable set to nothing gives an empty string, which the
  // callers here treat like unset.
  if (!v) return std::nullopt;
  return std::string(v);
}

Config build_config(const BuildSettings& build, const EnvLookup& env, const ServiceSources& sources) {
  Config c;
  c.app_id = build.app_id;
  c.version = build.version;
  if (c.app_id.empty()) throw ConfigError("the application identifier is empty");

  // Tests point a host at their own service and signing key; nothing else may.
  c.automation = env("QUORVANE_AUTOMATION") == std::optional<std::string>("1");
  std::string api = build.build_api;
  std::string pubkey = build.update_pubkey;
  // Only the exact value "1" turns automation on. Each override applies only then, and only when
  // it is non-empty.
  if (c.automation) {
    if (auto v = env("QUORVANE_API"); v && !v->empty()) api = *v;
    if (auto v = env("QUORVANE_UPDATE_PUBKEY"); v && !v->empty()) pubkey = *v;
  }
  const std::string built = checked_base(api, "the service address");
  // Updates come from the build's own feed, whichever service the person talks to.
  c.updater_endpoints = {built + "/updates/{{target}}/{{arch}}/{{current_version}}"};
  c.default_api = built;
  c.api_base = built;
  // A test's own service (automation only) stands for every other source.
  const bool test_service = c.automation && api != build.build_api;
  auto take = [&](const std::optional<std::string>& conf,
                  const char* what) -> std::optional<std::string> {
    // Each failing source overwrites service_problem, so when both fail the message kept is the
    // chosen service's.
    if (!conf || test_service) return std::nullopt;
    auto value = service_setting(*conf);
    if (!value) return std::nullopt;
    try {
      return checked_service_address(*value);
    } catch (const ConfigError& e) {
      c.service_problem = std::string(what) + ": " + e.what();
      return std::nullopt;
    }
  };
  // The system file moves both the default and the current base. The choice is read after it and
  // moves only the current base, so the choice wins.
  if (auto system = take(sources.system, kSystemAppConf)) c.default_api = c.api_base = *system;
  if (auto chosen = take(sources.chosen, "the chosen service")) {
    c.api_base = *chosen;
    c.service_chosen = true;
  }
  c.cart_cache_bytes = build.cart_cache_bytes;
  if (c.automation) {
    if (auto v = env("QUORVANE_CART_CACHE_BYTES"); v && !v->empty()) {
      try {
        // Any failure that stoull throws becomes a ConfigError naming the raw value.
        c.cart_cache_bytes = std::stoull(*v);
      } catch (const std::exception&) {
        throw ConfigError("QUORVANE_CART_CACHE_BYTES is not a number of bytes: " + *v);
      }
    }
  }
  try {
    c.updater_key = decode_key_setting(pubkey);
  } catch (const VerifyError& e) {
    // The error is rethrown as ConfigError so that callers handle one error type.
    throw ConfigError(std::string("the update key: ") + e.what());
  }

  std::string release = checked_base(build.release_api, "the release service address");
  // The release service must use https, even though the checked base also allows http.
  if (!release.starts_with("https://")) {
    throw ConfigError("the release service address must use https: " + release);
  }
  c.opener_scope.allow_below(release);
  c.opener_scope.allow_below("http://localhost:8790");
  c.opener_scope.allow_below("http://127.0.0.1:8790");
  // The service this copy talks to, and the one it was built for, serve their own pages.
  for (const auto& base : {built, c.default_api, c.api_base}) c.opener_scope.allow_below(base);
  return c;
}

}  // namespace qv
