/*
 * Validates JSON text and keeps it with a flat array of nodes, one per value and per member name.
 * Each node holds its byte span and the index of the node after it, so a container's descendants
 * are the nodes between it and its `next`. read_json builds that array in one pass, using a stack
 * of open containers instead of recursion. JsonValue is an index into the document and decodes
 * strings and numbers from the stored text on each call. json_top_integer scans raw text for one
 * top-level integer member without building nodes.
 */
#include "base/json_reader.hpp"

#include <charconv>
#include <limits>

namespace qv {

namespace {

// These are the only four whitespace characters JSON allows.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[p] (lead byte >= 0x80), or 0.
size_t utf8_sequence(const unsigned char* s, size_t p, size_t n) {
  unsigned char c = s[p];
  size_t len;
  // For leads E0, ED, F0 and F4, the second byte's range is narrowed to reject overlong forms,
  // surrogates and code points above U+10FFFF. Leads C0, C1, F5 and above, and stray continuation
  // bytes, return 0.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (p + len > n) return 0;
  if (s[p + 1] < lo || s[p + 1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (s[p + k] < 0x80 || s[p + k] > 0xBF) return 0;
  return len;
}

// There are no range checks here; decode passes only code points up to U+10FFFF and never a lone
// surrogate.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// This assumes four hex digits already checked by the reader. For example, "00e9" gives 233.
uint32_t hex4(std::string_view s, size_t p) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hex_value(s[p + k]));
  return v;
}

// Decodes the inside of a string already checked by the reader. Answers whether every
// surrogate was half of a pair; a lone one is written as U+FFFD.
bool decode(std::string_view in, std::string& out) {
  bool exact = true;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // The text between backslashes is copied in bulk.
    size_t bs = in.find('\\', i);
    if (bs == std::string_view::npos) bs = in.size();
    out.append(in.data() + i, bs - i);
    if (bs == in.size()) break;
    char e = in[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cu = hex4(in, i);
        i += 4;
        if (cu >= 0xD800 && cu <= 0xDBFF && i + 6 <= in.size() && in[i] == '\\' &&
            in[i + 1] == 'u') {
          uint32_t lo = hex4(in, i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            put_utf8(out, 0x10000 + ((cu - 0xD800) << 10) + (lo - 0xDC00));
            i += 6;
            break;
          }
        }
        if (cu >= 0xD800 && cu <= 0xDFFF) {
          exact = false;
          cu = 0xFFFD;
        }
        put_utf8(out, cu);
        break;
      }
      default: out += e;  // " \ /
    }
  }
  return exact;
}

}  // namespace

JsonRead read_json(std::string_view text, const JsonLimits& limits) {
  JsonRead r;
  // r.doc stays empty on any failure; the message and the byte offset are recorded.
  auto fail = [&](size_t at, const std::string& what) {
    r.error = "The JSON text isn't valid at byte " + std::to_string(at) + ": " + what + ".";
    r.offset = at;
    return std::move(r);
  };
  // Node spans are uint32_t, so the text must also stay below 2^32 bytes whatever max_bytes
  // allows.
  if (text.size() > limits.max_bytes || text.size() >= std::numeric_limits<uint32_t>::max()) {
    r.error = "The JSON text is over " + std::to_string(limits.max_bytes) + " bytes.";
    return r;
  }
  JsonDoc doc;
  // The document owns its copy of the text, and the nodes hold only offsets into it.
  doc.text_.assign(text);
  const std::string& t = doc.text_;
  const auto* u = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  auto& nodes = doc.nodes_;
  // Each unclosed container keeps its node index and its kind. The stack's size is the nesting
  // depth that max_depth limits.
  struct Open {
    uint32_t node;
    bool object;
  };
  std::vector<Open> open;
  size_t p = 0;
  auto skip_ws = [&] {
    while (p < n && is_ws(t[p])) ++p;
  };
  // next defaults to the following node, which is right for scalars; a container's next is
  // overwritten when it closes.
  auto add = [&](size_t begin, size_t end) {
    auto i = static_cast<uint32_t>(nodes.size());
    nodes.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end), i + 1});
  };
  // A string at p; on success p is just past its closing quote.
  auto string = [&]() -> std::optional<std::string> {
    size_t begin = p++;
    for (;;) {
      while (p < n && u[p] >= 0x20 && u[p] < 0x80 && u[p] != '"' && u[p] != '\\') ++p;
      // Any byte reached here is a quote, a backslash, a control character or a non-ASCII lead.
      if (p >= n) return "a string isn't closed";
      unsigned char c = u[p];
      if (c == '"') break;
      if (c < 0x20) return "a control character in a string must be escaped";
      if (c == '\\') {
        if (p + 1 >= n) return "a string isn't closed";
        char e = t[p + 1];
        if (e == 'u') {
          // Only the four hex digits are checked here; pairing of surrogates is left to decode.
          if (p + 6 > n) return "a \\u escape needs four hex digits";
          for (size_t k = 2; k < 6; ++k)
            if (hex_value(t[p + k]) < 0) return "a \\u escape needs four hex digits";
          p += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          p += 2;
        } else {
          return "an escape in a string isn't valid";
        }
        continue;
      }
      // A non-ASCII byte must begin a whole well-formed UTF-8 sequence.
      size_t len = utf8_sequence(u, p, n);
      if (!len) return "the text isn't valid UTF-8";
      p += len;
    }
    // The node's span includes both quotes. This lambda returns nullopt on success and a message
    // on failure.
    ++p;
    add(begin, p);
    return std::nullopt;
  };
  auto number = [&]() -> bool {
    size_t begin = p;
    if (t[p] == '-') ++p;
    if (p >= n || !is_digit(t[p])) return false;
    // A leading 0 takes no more digits. For example, top-level "01" reads as 0 and then fails with
    // "text follows the value".
    if (t[p] == '0')
      ++p;
    else
      while (p < n && is_digit(t[p])) ++p;
    if (p < n && t[p] == '.') {
      ++p;
      if (p >= n || !is_digit(t[p])) return false;
      while (p < n && is_digit(t[p])) ++p;
    }
    if (p < n && (t[p] == 'e' || t[p] == 'E')) {
      ++p;
      if (p < n && (t[p] == '+' || t[p] == '-')) ++p;
      if (p >= n || !is_digit(t[p])) return false;
      while (p < n && is_digit(t[p])) ++p;
    }
    add(begin, p);
    return true;
  };
  // An object's member name and colon; p is then at the value.
  auto member_name = [&]() -> std::optional<std::string> {
    // The member name becomes its own string node, so an object's children alternate name then
    // value.
    if (p >= n || t[p] != '"') return "a member name was expected";
    if (auto e = string()) return e;
    skip_ws();
    if (p >= n || t[p] != ':') return "a ':' was expected";
    ++p;
    return std::nullopt;
  };

  skip_ws();
  // Each pass reads one value, then the inner loop closes finished containers or takes a comma.
  for (;;) {
    // A value starts at p (after whitespace).
    skip_ws();
    if (p >= n) return fail(p, "a value was expected");
    char c = t[p];
    bool closed_now = false;
    if (c == '{' || c == '[') {
      // The depth is checked before pushing. With max_depth 2, [[1]] is accepted but [[[1]]] fails
      // at the third '['.
      if (open.size() >= limits.max_depth) {
        r.error = "The JSON is nested more than " + std::to_string(limits.max_depth) +
                  " levels deep.";
        r.offset = p;
        return r;
      }
      bool object = c == '{';
      open.push_back({static_cast<uint32_t>(nodes.size()), object});
      // The container node starts with an empty span; its end and next are filled in when it
      // closes.
      add(p, p);
      ++p;
      skip_ws();
      // An empty container is closed right away by the inner loop, without reading a value.
      if (p < n && t[p] == (object ? '}' : ']')) {
        closed_now = true;
      } else if (object) {
        if (auto e = member_name()) return fail(p, *e);
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if (auto e = string()) return fail(p, *e);
    } else if (c == '-' || is_digit(c)) {
      if (!number()) return fail(p, "a number isn't valid");
    } else {
      // A bare word must be exactly true, false or null; any other character fails here.
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
      if (word.empty() || t.compare(p, word.size(), word) != 0)
        return fail(p, "a value was expected");
      add(p, p + word.size());
      p += word.size();
    }
    // After a value: close containers or move on to the next item.
    for (;;) {
      if (!closed_now) skip_ws();
      if (open.empty()) {
        // Once the outermost value is done, only whitespace may follow.
        if (p != n) return fail(p, "text follows the value");
        r.doc = std::move(doc);
        return r;
      }
      Open top = open.back();
      char end = top.object ? '}' : ']';
      if (closed_now || (p < n && t[p] == end)) {
        closed_now = false;
        // end points just past the bracket, and next points to the first node after all the
        // container's descendants.
        nodes[top.node].end = static_cast<uint32_t>(p + 1);
        nodes[top.node].next = static_cast<uint32_t>(nodes.size());
        open.pop_back();
        ++p;
        continue;
      }
      if (p < n && t[p] == ',') {
        ++p;
        // In an object, the next member name is read here so the outer loop starts at its value. A
        // trailing comma, as in [1,] or {"a":1,}, then fails at the closing bracket.
        if (top.object) {
          skip_ws();
          if (auto e = member_name()) return fail(p, *e);
        }
        break;
      }
      return fail(p, top.object ? "a ',' or '}' was expected" : "a ',' or ']' was expected");
    }
  }
}

// Strings are skipped whole, so brackets inside them don't change the depth count. Only names
// directly inside the top object are compared.
std::optional<int64_t> json_top_integer(std::string_view t, std::string_view name) {
  size_t p = 0, n = t.size();
  auto skip_ws = [&] {
    while (p < n && is_ws(t[p])) ++p;
  };
  skip_ws();
  if (p >= n || t[p] != '{') return std::nullopt;
  ++p;
  size_t depth = 1;
  bool key_next = true;  // the next string at depth 1 is a member name
  while (p < n) {
    char c = t[p];
    if (c == '"') {
      size_t begin = ++p;
      while (p < n && t[p] != '"') p += t[p] == '\\' ? 2 : 1;
      if (p >= n) return std::nullopt;
      size_t end = p++;
      if (depth == 1 && key_next) {
        key_next = false;
        std::string key;
        auto inside = t.substr(begin, end - begin);
        bool plain = inside.find('\\') == std::string_view::npos;
        if (!plain) {
          // Only decode escapes the reader would accept.
          auto checked = read_json(t.substr(begin - 1, end - begin + 2));
          if (!checked) return std::nullopt;
          key = checked.doc->root().str();
        }
        // The first matching name is used and later duplicates are ignored, whereas
        // JsonValue::find keeps the last.
        if (plain ? inside == name : key == name) {
          skip_ws();
          if (p >= n || t[p] != ':') return std::nullopt;
          ++p;
          skip_ws();
          size_t start = p;
          if (p < n && t[p] == '-') ++p;
          while (p < n && is_digit(t[p])) ++p;
          // Fractions and exponents give nullopt. A value that isn't a number leaves an empty
          // slice, which read_json rejects.
          if (p < n && (t[p] == '.' || t[p] == 'e' || t[p] == 'E')) return std::nullopt;
          auto number = read_json(t.substr(start, p - start));
          if (!number) return std::nullopt;
          // integer() gives nullopt for a value outside the int64_t range.
          return number.doc->root().integer();
        }
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Reaching the top object's closing brace ends the search without a match.
      if (--depth == 0) return std::nullopt;
    } else if (c == ',') {
      key_next = depth == 1;
    }
    ++p;
  }
  return std::nullopt;
}

// ---- values ----

JsonKind JsonValue::kind() const {
  // The first byte of the span decides the kind; only numbers start with '-' or a digit.
  switch (d_->text_[d_->nodes_[i_].begin]) {
    case 'n': return JsonKind::null;
    case 't':
    case 'f': return JsonKind::boolean;
    case '"': return JsonKind::string;
    case '[': return JsonKind::array;
    case '{': return JsonKind::object;
    default: return JsonKind::number;
  }
}

std::string_view JsonValue::text() const {
  const auto& node = d_->nodes_[i_];
  return std::string_view(d_->text_).substr(node.begin, node.end - node.begin);
}

std::string JsonValue::str() const {
  std::string out;
  if (is_string()) {
    auto t = text();
    // The quotes are stripped before decoding; a value that isn't a string yields "".
    decode(t.substr(1, t.size() - 2), out);
  }
  return out;
}

std::optional<std::string> JsonValue::exact_str() const {
  if (!is_string()) return std::nullopt;
  std::string out;
  auto t = text();
  // Unlike str(), a lone surrogate gives nullopt instead of U+FFFD.
  if (!decode(t.substr(1, t.size() - 2), out)) return std::nullopt;
  return out;
}

std::optional<int64_t> JsonValue::integer() const {
  if (!is_number()) return std::nullopt;
  auto t = text();
  // Any fraction or exponent, even "1.0", is refused. from_chars also fails out of range, so
  // 9223372036854775808 gives nullopt.
  if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

double JsonValue::number() const {
  if (!is_number()) return 0;
  auto t = text();
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // A value too large for a double, such as 1e400, comes back as infinity with the number's sign.
  if (ec == std::errc::result_out_of_range)
    return t[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  (void)end;
  return v;
}

size_t JsonValue::size() const {
  // The children are counted by walking them, so each call costs time linear in their number.
  size_t count = 0;
  if (is_array())
    for (auto it = items().begin(); it != items().end(); ++it) ++count;
  else if (is_object())
    for (auto it = members().begin(); it != members().end(); ++it) ++count;
  return count;
}

JsonValue::Range JsonValue::items() const {
  // A value that isn't an array gets an empty range, with begin equal to end.
  if (!is_array()) return {Iter(d_, i_), Iter(d_, i_)};
  return {Iter(d_, i_ + 1), Iter(d_, d_->nodes_[i_].next)};
}

JsonValue::Iter& JsonValue::Iter::operator++() {
  // Following next skips a nested container's whole subtree in one step.
  i_ = d_->nodes_[i_].next;
  return *this;
}

JsonValue::Members JsonValue::members() const {
  if (!is_object()) return {MemberIter(d_, i_), MemberIter(d_, i_)};
  return {MemberIter(d_, i_ + 1), MemberIter(d_, d_->nodes_[i_].next)};
}

JsonValue::Member JsonValue::MemberIter::operator*() const {
  // A member is a name node paired with the value node right after it.
  return {JsonValue(d_, i_), JsonValue(d_, i_ + 1)};
}

JsonValue::MemberIter& JsonValue::MemberIter::operator++() {
  // The step uses the value node's next, which skips the pair and any subtree under the value.
  i_ = d_->nodes_[i_ + 1].next;
  return *this;
}

std::optional<JsonValue> JsonValue::find(std::string_view key) const {
  std::optional<JsonValue> found;
  // Every member is scanned, so with duplicate names the last one wins. A name is decoded only
  // when it contains a backslash.
  for (const auto& m : members()) {
    auto t = m.key.text();
    auto inside = t.substr(1, t.size() - 2);
    if (inside.find('\\') == std::string_view::npos ? inside == key : m.key.str() == key)
      found = m.value;
  }
  return found;
}

std::string JsonValue::string_at(std::string_view key) const {
  auto v = find(key);
  return v ? v->str() : std::string();
}

nlohmann::json JsonValue::to_json() const {
  switch (kind()) {
    case JsonKind::null: return nullptr;
    case JsonKind::boolean: return boolean();
    case JsonKind::string: return str();
    case JsonKind::number: {
      // An integer fits int64_t. A larger non-negative integer without a fraction stays exact as
      // uint64_t, such as 18446744073709551615. Anything else becomes a double.
      if (auto i = integer()) return *i;
      auto t = text();
      uint64_t big = 0;
      if (t.find_first_of("-.eE") == std::string_view::npos) {
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), big);
        if (ec == std::errc() && end == t.data() + t.size()) return big;
      }
      return number();
    }
    case JsonKind::array: {
      auto out = nlohmann::json::array();
      for (auto v : items()) out.push_back(v.to_json());
      return out;
    }
    case JsonKind::object: {
      auto out = nlohmann::json::object();
      // Duplicate names collapse in the nlohmann object, and the later value overwrites the
      // earlier.
      for (const auto& m : members()) out[m.key.str()] = m.value.to_json();
      return out;
    }
  }
  return nullptr;
}

}  // namespace qv
