// The service's log lines on stderr: plain text, or one JSON object per line (time, level,
// msg and fields). Nothing secret is ever handed to it: callers pass paths without their
// query, never headers, keys or database addresses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace qv::log {

enum class Format { kText, kJson };
enum class Level { kInfo, kWarn, kError };

struct Field {
  std::string_view name;
  std::variant<std::string_view, int64_t, double> value;
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, int v) : name(n), value(int64_t{v}) {}
  Field(std::string_view n, int64_t v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
};

// Set once at start; `instance` (may be "") goes into every JSON line.
void configure(Format format, std::string instance);
Format format();

// One line, written whole.
void write(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
inline void info(std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::kInfo, msg, f);
}
inline void warn(std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::kWarn, msg, f);
}
inline void error(std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::kError, msg, f);
}

// The line as it would be written, without the newline (for tests).
std::string format_line(Format format, int64_t now_ms, Level level, std::string_view msg,
                        std::initializer_list<Field> fields, std::string_view instance);

// RFC 3339 in UTC with milliseconds: 2026-01-02T03:04:05.678Z.
std::string rfc3339_ms(int64_t ms);

// A fresh request id: 32 hex digits, like nginx's $request_id.
std::string new_request_id();
// An incoming id worth keeping: 1 to 64 characters of letters, digits, '-', '_', '.', ':'.
bool valid_request_id(std::string_view id);

// The path of a request target, its query cut off (where signatures and codes travel).
std::string_view without_query(std::string_view target);

}  // namespace qv::log
