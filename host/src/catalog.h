// Every command the page can name, by family, and whether the permission set grants it.
#pragma once

#include <span>
#include <string_view>

namespace qv {

struct CommandInfo {
  std::string_view name;
  bool granted;
};

struct FamilyInfo {
  std::string_view name;
  bool native_service;  // one of the five services; the rest are the host's own families
  std::span<const CommandInfo> commands;
};

// The host's own families, then the native services in their registration order:
// notification, opener, deep-link, updater, process, cartridges, downloads.
std::span<const FamilyInfo> command_catalog();

}  // namespace qv
