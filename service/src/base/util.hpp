// Small shared pieces: the API error, clocks, ids and text checks.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// Thrown anywhere inside request handling; turned into a JSON answer in one place.
struct ApiError : std::runtime_error {
  int status;
  std::string code;
  // The refused synced key as the JSON text it was sent as, when the refusal is about one.
  std::optional<std::string> key_json;
  ApiError(int status, std::string code, const std::string& message,
           std::optional<std::string> key_json = std::nullopt)
      : std::runtime_error(message),
        status(status),
        code(std::move(code)),
        key_json(std::move(key_json)) {}
};

// Milliseconds since the Unix epoch, from the system clock.
int64_t now_ms();

// ISO 8601 UTC with milliseconds and "Z", e.g. 2025-01-02T03:04:05.678Z.
std::string iso_time(int64_t ms);

// Parses an RFC 3339 date-time (a "T" or space between date and time, optional
// fraction, "Z" or a numeric offset). Answers milliseconds since the epoch.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// `prefix` followed by `n` random characters of a-z and 0-9.
std::string random_id(std::string_view prefix, size_t n = 16);

// True when `s` is valid UTF-8 (no overlong forms or surrogates).
bool valid_utf8(std::string_view s);

// A name as it is kept: without control characters or the marks and overrides that turn the
// direction of text (which could make one name show as another), nor bytes that aren't UTF-8.
std::string clean_name(std::string_view s);

// Number of code points in valid UTF-8 text.
size_t utf8_length(std::string_view s);

// Length of valid UTF-8 text in UTF-16 code units, as a page's local storage counts it.
size_t utf16_length(std::string_view s);

// The first `max` code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view s, size_t max);

// Percent-decodes a path segment or query value ("+" stays as is unless `plus_space`).
std::optional<std::string> percent_decode(std::string_view s, bool plus_space = false);

// Percent-encodes everything but unreserved characters.
std::string percent_encode(std::string_view s);

// Appends `s` (valid UTF-8) as a JSON string, quotes included.
void json_string(std::string& out, std::string_view s);

// Escapes text for HTML element content and attribute values.
std::string html_escape(std::string_view s);

}  // namespace qv
