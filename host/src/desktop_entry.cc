/*
 * Builds the text that registers a link-scheme handler on a freedesktop system: a desktop entry
 * whose Exec line runs the executable with the link, and mimeapps.list edits that make it the
 * default and an added association. The edits go through upsert, which rewrites one key of one
 * section line by line and keeps every other line. It also picks a link of a known scheme out of
 * the command line.
 */
#include "desktop_entry.h"

#include <stdexcept>
#include <vector>

namespace qv {

namespace {

// Splits on '\n' only; a final newline yields no trailing empty line, so "a\nb\n" gives two lines
// and "" gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Spaces and tabs go from both ends and a carriage return from the end, so CRLF lines compare like
// LF ones.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only; every other byte must match exactly.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Rewrites `key=...` inside `section`, adding the section or key when missing.
std::string upsert(std::string_view text, std::string_view section, std::string_view key,
                   std::string_view value) {
  // Each kept line is written back with "\n"; the key line takes the old line's place, or goes
  // just before the next header, so "[A]\nx=1\n[B]\n" with A, y, 2 gives "[A]\nx=1\ny=2\n[B]\n".
  auto lines = split_lines(text);
  std::string header = std::string(1, '[').append(section).append("]");
  std::string line_out = std::string(key).append("=").append(value);
  std::string out;
  bool in_section = false, done = false, seen_section = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (!t.empty() && t.front() == '[') {
      if (in_section && !done) {
        out += line_out + "\n";
        done = true;
      }
      // done stays set across a repeated header, so the key's lines in a later copy of the section
      // are dropped too.
      in_section = t == header;
      seen_section |= in_section;
    } else if (in_section) {
      auto eq = t.find('=');
      if (eq != std::string_view::npos && trim(t.substr(0, eq)) == key) {
        // A repeated key would win over ours in some readers: keep one line only.
        if (!done) out += line_out + "\n";
        done = true;
        continue;
      }
    }
    out += std::string(lines[i]) + "\n";
  }
  if (in_section && !done) {
    out += line_out + "\n";
    done = true;
  }
  // When out already has text, a blank line separates the new section from it.
  if (!seen_section) {
    if (!out.empty()) out += "\n";
    out += header + "\n" + line_out + "\n";
  }
  return out;
}

}  // namespace

std::string exec_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\n':
      case '\r':
        throw std::invalid_argument("a path with a line break can't go into a desktop entry");
      // Inside quotes these need a backslash; the entry's own escaping then doubles it.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      // A backslash is doubled for the quotes and doubled again for the entry's escaping, so one
      // becomes four.
      case '\\':
        out += "\\\\\\\\";
        break;
      // A lone % would be read as a field code, like the %u after the path.
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string handler_desktop_entry(std::string_view exe, std::string_view icon,
                                  std::span<const std::string> schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  std::string icon_line;
  for (char c : icon) {
    if (c == '\n' || c == '\r') throw std::invalid_argument("bad icon name");
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvane\n"
         "Comment=Quorvane: a shell for cartridges\n"
         "Exec=" +
         exec_quote(exe) +
         " %u\n"
         "Icon=" +
         std::string(icon) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" +
         mime + "\n";
}

std::string set_default_handler(std::string_view existing, std::string_view mime,
                                std::string_view desktop_id) {
  std::string text = upsert(existing, "Default Applications", mime, desktop_id);
  // Listing it as an added association too keeps it in "open with" choices; keep others.
  auto lines = split_lines(text);
  std::string current;
  bool in_added = false;
  for (auto line : lines) {
    std::string_view t = trim(line);
    if (!t.empty() && t.front() == '[')
      in_added = t == "[Added Associations]";
    else if (in_added) {
      auto eq = t.find('=');
      if (eq != std::string_view::npos && trim(t.substr(0, eq)) == mime)
        current = trim(t.substr(eq + 1));
    }
  }
  // The last Added Associations line for mime supplies the list; desktop_id goes first, and its
  // other copies and empty items are dropped, so "a.desktop;ours.desktop;" becomes
  // "ours.desktop;a.desktop;".
  std::string value = std::string(desktop_id) + ";";
  std::string_view rest = current;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view item = trim(rest.substr(0, semi));
    if (!item.empty() && item != desktop_id) value += std::string(item) + ";";
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return upsert(text, "Added Associations", mime, value);
}

std::optional<std::string> deep_link_argument(int argc, const char* const* argv,
                                              std::span<const std::string> schemes) {
  if (argc < 2 || !argv[1]) return std::nullopt;
  std::string_view arg = argv[1];
  for (unsigned char c : arg) {
    // Any control character means the argument is not taken as a link.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  for (const auto& s : schemes) {
    // At least one character must follow the colon: for scheme "foo", "FOO:x" matches and "foo:"
    // does not.
    if (arg.size() > s.size() + 1 && iequals_prefix(arg, s) && arg[s.size()] == ':') {
      return std::string(arg);
    }
  }
  return std::nullopt;
}

}  // namespace qv
