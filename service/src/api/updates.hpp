// The update feed: the newest release document that applies, from a folder of them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv::updates {

struct Version {
  long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};

std::optional<Version> parse_version(const std::string& text);
// Semantic-versioning precedence: negative, zero or positive.
int compare(const Version& a, const Version& b);

// The newest document in `docs` that is newer than `current` and offers "<target>-<arch>"
// (a `platforms` key equal to it or beginning with it and "-", or a top-level `url`).
std::optional<nlohmann::json> pick(const std::vector<nlohmann::json>& docs,
                                   const std::string& target, const std::string& arch,
                                   const Version& current);

// Every *.json file of `dir` that parses as an object.
std::vector<nlohmann::json> load(const std::string& dir);

}  // namespace qv::updates
