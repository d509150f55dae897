/*
 * Formats log lines as text or JSON and writes each one to stderr. configure sets the process-wide
 * format and instance name, which every write call reads. format_line turns a level, a message and
 * typed fields into one escaped line with no newline, and write adds the newline and sends it
 * under a lock. Helpers make and check request ids and strip the query from a request target.
 */
#include "ops/log.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qv::log {

namespace {

// Plain globals with no lock, read by every write call.
Format g_format = Format::kText;
std::string g_instance;

const char* level_name(Level l) {
  switch (l) {
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    // Every level other than info and warn is named "error".
    default:
      return "error";
  }
}

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Text lines stay on one line whatever a message holds.
void text_value(std::string& out, std::string_view s, bool quote_spaces) {
  // Only field values are quoted, and only when empty or when they hold a space, a quote or '=';
  // for example the value a b is written as "a b".
  bool quote = quote_spaces && (s.empty() || s.find_first_of(" \"=") != std::string_view::npos);
  if (quote) out += '"';
  for (unsigned char c : s) {
    // Line breaks become spaces, so a message cannot split the line.
    if (c == '\n' || c == '\r')
      out += ' ';
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += static_cast<char>(c);
  }
  if (quote) out += '"';
}

std::string number(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

void configure(Format format, std::string instance) {
  g_format = format;
  g_instance = std::move(instance);
}

Format format() { return g_format; }

// ms % 1000 supplies the fraction; for example 1500 ms gives 00:00:01.500Z on the epoch day.
std::string rfc3339_ms(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  tm t{};
  ::gmtime_r(&secs, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string format_line(Format format, int64_t now_ms, Level level, std::string_view msg,
                        std::initializer_list<Field> fields, std::string_view instance) {
  std::string out;
  out.reserve(160);
  // Key order: time, level, msg, then instance only when it is set, then the fields in the order
  // given.
  if (format == Format::kJson) {
    out += R"({"time":")" + rfc3339_ms(now_ms) + R"(","level":")" + level_name(level) +
           R"(","msg":)";
    json_string(out, msg);
    if (!instance.empty()) {
      out += R"(,"instance":)";
      json_string(out, instance);
    }
    for (const auto& f : fields) {
      out += ',';
      json_string(out, f.name);
      out += ':';
      if (auto* s = std::get_if<std::string_view>(&f.value))
        json_string(out, *s);
      else if (auto* i = std::get_if<int64_t>(&f.value))
        out += std::to_string(*i);
      else
        out += number(std::get<double>(f.value));
    }
    out += '}';
    return out;
  }
  // Text lines carry no time; info has no prefix, warn gets "warning: " and every other level gets
  // "error: ".
  if (level != Level::kInfo) out += std::string(level == Level::kWarn ? "warning" : "error") + ": ";
  text_value(out, msg, false);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    if (auto* s = std::get_if<std::string_view>(&f.value))
      text_value(out, *s, true);
    else if (auto* i = std::get_if<int64_t>(&f.value))
      out += std::to_string(*i);
    else
      out += number(std::get<double>(f.value));
  }
  return out;
}

void write(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The newline is appended before the lock, so one buffer holds the whole line.
  std::string line = format_line(g_format, now, level, msg, fields, g_instance);
  line += '\n';
  // One write per line, so lines from several threads never interleave.
  static std::mutex mu;
  std::lock_guard lock(mu);
  size_t done = 0;
  // Loops over partial writes and gives up, without retrying, once a write returns zero or an
  // error.
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

std::string new_request_id() {
  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != sizeof raw) {
    // Ids only tell lines apart; a clock-and-counter id will do if the random source fails.
    static std::atomic<uint64_t> n{0};
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t c = ++n;
    // The fallback packs the steady clock and a process-wide counter, little end first; the
    // counter keeps ids distinct even if the clock reads the same twice.
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<unsigned char>(t >> (8 * i));
    for (int i = 0; i < 8; ++i) raw[8 + i] = static_cast<unsigned char>(c >> (8 * i));
  }
  static const char* hex = "0123456789abcdef";
  std::string id(32, '0');
  // Each of the 16 bytes becomes two lowercase hex digits, giving 32 characters.
  for (int i = 0; i < 16; ++i) {
    id[2 * i] = hex[raw[i] >> 4];
    id[2 * i + 1] = hex[raw[i] & 15];
  }
  return id;
}

// Accepts 1 to 64 characters drawn from letters, digits and "-_.:"; for example "abc-123" passes
// and "a b" fails.
bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
  return true;
}

// Without a '?', find returns npos and the whole target is kept.
std::string_view without_query(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace qv::log
