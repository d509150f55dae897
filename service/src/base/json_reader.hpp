// The one JSON reader for outside input: bounded nesting, no recursion over the text, and the
// exact text of every value, so a stored value can leave as the bytes it arrived as.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

struct JsonLimits {
  size_t max_depth = 256;             // arrays and objects open at once
  size_t max_bytes = 64 * 1024 * 1024;  // the whole text
};

enum class JsonKind : uint8_t { null, boolean, number, string, array, object };

class JsonDoc;
struct JsonRead;

// A value inside a JsonDoc; valid while the JsonDoc lives.
class JsonValue {
 public:
  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::null; }
  bool is_bool() const { return kind() == JsonKind::boolean; }
  bool is_number() const { return kind() == JsonKind::number; }
  bool is_string() const { return kind() == JsonKind::string; }
  bool is_array() const { return kind() == JsonKind::array; }
  bool is_object() const { return kind() == JsonKind::object; }

  // The value's text exactly as it was sent (no surrounding whitespace).
  std::string_view text() const;

  // A string's content with escapes decoded; a lone surrogate becomes U+FFFD, so the answer is
  // always valid UTF-8. Empty for anything that isn't a string.
  std::string str() const;
  // The decoded content, or nothing when it isn't a string or holds a lone surrogate.
  std::optional<std::string> exact_str() const;
  bool boolean() const { return is_bool() && text()[0] == 't'; }
  // A number written without fraction or exponent that fits in 64 bits.
  std::optional<int64_t> integer() const;
  double number() const;

  // Array items or object members, in order.
  size_t size() const;
  class Iter;
  struct Range;
  Range items() const;  // of an array (empty for anything else)
  struct Member;
  class MemberIter;
  struct Members;
  Members members() const;  // of an object (empty for anything else)

  // The member named `key` (the last one, as JavaScript reads duplicates).
  std::optional<JsonValue> find(std::string_view key) const;
  // A string member's decoded text, or "" when it is missing or not a string.
  std::string string_at(std::string_view key) const;

  // A copy as a nlohmann value (recursion bounded by the reader's depth limit).
  nlohmann::json to_json() const;

 private:
  friend class JsonDoc;
  JsonValue(const JsonDoc* d, uint32_t i) : d_(d), i_(i) {}
  const JsonDoc* d_;
  uint32_t i_;
};

class JsonValue::Iter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = JsonValue;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = JsonValue;
  Iter(const JsonDoc* d, uint32_t i) : d_(d), i_(i) {}
  JsonValue operator*() const { return JsonValue(d_, i_); }
  Iter& operator++();
  bool operator==(const Iter& o) const { return i_ == o.i_; }
  bool operator!=(const Iter& o) const { return i_ != o.i_; }

 private:
  const JsonDoc* d_;
  uint32_t i_;
};

struct JsonValue::Range {
  Iter b, e;
  Iter begin() const { return b; }
  Iter end() const { return e; }
};

struct JsonValue::Member {
  JsonValue key;  // a string value
  JsonValue value;
};

class JsonValue::MemberIter {
 public:
  MemberIter(const JsonDoc* d, uint32_t i) : d_(d), i_(i) {}
  Member operator*() const;
  MemberIter& operator++();
  bool operator==(const MemberIter& o) const { return i_ == o.i_; }
  bool operator!=(const MemberIter& o) const { return i_ != o.i_; }

 private:
  const JsonDoc* d_;
  uint32_t i_;
};

struct JsonValue::Members {
  MemberIter b, e;
  MemberIter begin() const { return b; }
  MemberIter end() const { return e; }
};

// A parsed text: it owns a copy of the text and a flat table of its values in document order.
class JsonDoc {
 public:
  JsonValue root() const { return JsonValue(this, 0); }
  std::string_view text() const { return text_; }

 private:
  friend class JsonValue;
  friend JsonRead read_json(std::string_view text, const JsonLimits& limits);
  struct Node {
    uint32_t begin, end;  // the value's text
    uint32_t next;        // the node just past this value (and everything inside it)
  };
  std::string text_;
  std::vector<Node> nodes_;  // an object's members are key, value, key, value...
};

struct JsonRead {
  std::optional<JsonDoc> doc;
  std::string error;  // a sentence, when there's no doc
  size_t offset = 0;  // where the text went wrong
  explicit operator bool() const { return doc.has_value(); }
};

// Parses a whole text (surrounding whitespace allowed). Accepts exactly RFC 8259 JSON in UTF-8,
// with any \u escape (lone surrogates included, as JSON.stringify writes them).
JsonRead read_json(std::string_view text, const JsonLimits& limits = {});

// An integer member of the outermost object of a text the reader may have refused (nested too
// deep, say), found by a flat scan that never recurses; so a refusal can still answer the
// request's id. Nothing when the text isn't an object or lacks a whole-number member `name`.
std::optional<int64_t> json_top_integer(std::string_view text, std::string_view name);

}  // namespace qv
