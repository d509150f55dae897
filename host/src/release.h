// The update feed: request addresses, release documents and the decision to update.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FeedTarget {
  std::string target;           // "linux"
  std::string arch;             // "x86_64"
  std::string current_version;  // "0.1.0"
  std::string bundle_type;      // "deb", "appimage", or empty for a plain executable
};

// A packaged copy is updated by the system's package installer: it takes only its own kind's
// entry, never the plain executable.
bool installs_through_package(const FeedTarget& t);

// Fills "{{target}}", "{{arch}}", "{{current_version}}" and "{{bundle_type}}", written plain
// or percent-encoded.
std::string endpoint_url(std::string_view tmpl, const FeedTarget& t);

// The platform keys to look for, best first: "<target>-<arch>-<bundle>", "<target>-<arch>";
// a packaged copy looks for its own key alone.
std::vector<std::string> platform_keys(const FeedTarget& t);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  std::string platform;  // the `platforms` key the download came from; empty for the top level
  nlohmann::json raw;
};

// Reads a release document; nullopt when it has nothing for a packaged copy's kind. Throws
// UpdateError with the text the page sees.
std::optional<Release> read_release(std::string_view body, const FeedTarget& t);

// As read_release, with a document that has nothing for this copy as an error.
Release parse_release(std::string_view body, const FeedTarget& t);

// The "key:value" fields of a trusted comment, separated by tabs; the first of a repeated key
// counts.
std::vector<std::pair<std::string, std::string>> trusted_fields(std::string_view comment);

// The last segment of a download address, percent-decoded: the name a signature's `file` claims.
std::string download_file_name(std::string_view url);

// Throws UpdateError unless the signed trusted comment claims the release document's version, the
// platform key the download came from and the download's file name, so a signed file can't be
// served as another release.
void check_signed_claims(std::string_view trusted_comment, const Release& r, const FeedTarget& t);

// True when the offered version is greater than the running one; throws for a bad version.
bool is_update(const Release& r, std::string_view current_version);

// Empty when `text` is an RFC 3339 date-time, else the reason it isn't.
std::string rfc3339_problem(std::string_view text);

}  // namespace qv
