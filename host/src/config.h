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

struct Config {
  std::string product_name = "Quorvane";
  std::string description = "Quorvane: a shell for cartridges";
  std::string app_id;
  std::string version;
  WindowConfig window;
  std::vector<std::string> deep_link_schemes{"quorvane"};
  std::string api_base;  // no trailing slash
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

// Builds the configuration; throws ConfigError when a setting is unusable.
Config build_config(const BuildSettings& build, const EnvLookup& env);

}  // namespace qv
