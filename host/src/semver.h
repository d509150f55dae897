// Semantic versions and their precedence, as the update check compares them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored by precedence
};

// Strict "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt with `why` set when it isn't one.
std::optional<Version> parse_version(std::string_view text, std::string* why = nullptr);

// <0, 0 or >0 by precedence.
int compare_versions(const Version& a, const Version& b);

}  // namespace qv
