// The application configuration, fixed at build time (and, under automation only, a few
// values from the environment).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "minisign.h"
#include "scope.h"

namespace qv {

struct BuildSettings {
  std::string app_id;
  std::string version;
  std::string build_api;      // the service this build talks to
  std::string release_api;    // the public service (opener scope)
  std::string update_pubkey;  // minisign key text, base64 on one line
  uint64_t cart_cache_bytes = 0;
};

// The settings this executable was built with.
BuildSettings build_settings();

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Quorvane";
  int width = 1100, height = 760;
  int min_width = 360, min_height = 520;
};

// Where the service address comes from besides the build: the person's choice, kept by the
// host, and for a packaged copy the system's default. Each is an app.conf text.
struct ServiceSources {
  std::optional<std::string> chosen;
  std::optional<std::string> system;
};

// The file the system's default is read from, by packaged copies.
inline constexpr const char* kSystemAppConf = "/etc/quorvane/app.conf";

// The address in an app.conf text: its line "service = <address>" ("#" starts a comment line);
// nullopt when there is none.
std::optional<std::string> service_setting(std::string_view conf);

// An app.conf text naming `address`.
std::string app_conf_text(std::string_view address);

struct Config {
  std::string product_name = "Quorvane";
  std::string description = "Quorvane: a shell for cartridges";
  std::string app_id;
  std::string version;
  WindowConfig window;
  std::vector<std::string> deep_link_schemes{"quorvane"};
  std::string api_base;     // the service the page talks to; no trailing slash
  std::string default_api;  // the service without the person's choice (the system's, or the build's)
  bool service_chosen = false;  // api_base is the person's choice
  std::string service_problem;  // why a given address was passed over, for the log
  std::vector<std::string> updater_endpoints;
  MinisignKey updater_key;
  OpenerScope opener_scope;
  bool automation = false;
  uint64_t cart_cache_bytes = 0;  // the bound of the offline copies of cloud cartridges
};

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Builds the configuration; throws ConfigError when a build setting is unusable. An unusable
// address in `sources` is passed over (and named in `service_problem`).
Config build_config(const BuildSettings& build, const EnvLookup& env,
                    const ServiceSources& sources = {});

// Checks a service address the person gives; throws ConfigError saying what is wrong.
std::string checked_service_address(std::string value);

}  // namespace qv
