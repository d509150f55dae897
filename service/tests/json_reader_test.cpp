// The JSON reader: what it accepts, the exact texts it gives, its limits, and agreement with
// nlohmann's parser over many mutated texts.
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qv {
namespace {

// On failure it records the reader's error but still returns a document holding null, so the
// calling test can go on. `r.doc` is only dereferenced when `r` holds one.
JsonDoc read_ok(std::string_view text, const JsonLimits& limits = {}) {
  auto r = read_json(text, limits);
  EXPECT_TRUE(r) << text << ": " << r.error;
  if (!r) return *read_json("null").doc;
  return std::move(*r.doc);
}

// For example, nest(3, "1") gives "[[[1]]]".
std::string nest(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonReader, AcceptsEverythingJavaScriptWrites) {
  // Texts JSON.stringify can produce, lone surrogates included.
  for (const char* text :
       {"null", "true", "false", "0", "-0", "1.5e-7", "1E+300", "-12.25", "\"\"",
        R"("\ud83d")", R"("\udc00x\ud800")", R"("\ud83d\ude00")", R"("a\"b\\c\/\b\f\n\r\t")",
        "\"\u00e9\u4e2d\U0001F600\"", "[]", "{}", R"({"a":[1,{"b":null}],"c":""})",
        " \t\r\n[ 1 , 2 ]\n "}) {
    auto r = read_json(text);
    EXPECT_TRUE(r) << text << ": " << r.error;
  }
}

// `offset` is the byte where reading stopped, and the message must name it. "[1,]" stops at 3,
// where a value was due. "01" stops at 1, the digit after a leading zero. A bad escape points at
// its backslash ("\"a\\x\"" at 2). Bad UTF-8 points at the first byte of its sequence. Trailing
// text points where the second value starts ("[1] 2" at 4).
TEST(JsonReader, RefusesWhatIsNotJson) {
  struct Case {
    std::string text;
    size_t offset;
  };
  const Case cases[] = {
      {"", 0},
      {"   ", 3},
      {"[1,]", 3},
      {"[1 2]", 3},
      {"{\"a\" 1}", 5},
      {"{\"a\":1,}", 7},
      {"{a:1}", 1},
      {"01", 1},
      {"1.", 2},
      {"-", 1},
      {".5", 0},
      {"+1", 0},
      {"1e", 2},
      {"tru", 0},
      {"nul", 0},
      {"NaN", 0},
      {"'a'", 0},
      {"\"abc", 4},
      {"\"a\\x\"", 2},
      {"\"\\u12\"", 1},
      {"\"\\u12g4\"", 1},
      {std::string("\"a\tb\""), 2},
      {std::string("\"\x01\""), 1},
      {"\"\xC0\x80\"", 1},          // overlong
      {"\"\xED\xA0\x80\"", 1},      // a surrogate written as UTF-8
      {"\"\xF4\x90\x80\x80\"", 1},  // past U+10FFFF
      {"\"\xE4\xB8\"", 1},          // cut short
      {"\xEF\xBB\xBF{}", 0},        // byte order mark
      {"[1] 2", 4},
      {"{} {}", 3},
      {"[", 1},
      {"{\"a\":", 5},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    EXPECT_FALSE(r) << c.text;
    EXPECT_EQ(r.offset, c.offset) << c.text << ": " << r.error;
    EXPECT_NE(r.error.find("isn't valid at byte " + std::to_string(c.offset)), std::string::npos)
        << r.error;
  }
}

// 256 levels pass. The 257th opening bracket, byte 256, is refused, and an object counts as a
// level like an array.
TEST(JsonReader, BoundsNestingBeforeAnythingRecurses) {
  EXPECT_TRUE(read_json(nest(256, "1")));
  EXPECT_TRUE(read_json("{\"a\":" + nest(255) + "}"));
  auto over = read_json(nest(257));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error, "The JSON is nested more than 256 levels deep.");
  EXPECT_EQ(over.offset, 256u);
  EXPECT_FALSE(read_json("{\"a\":" + nest(256) + "}"));
  // Far past any stack: refused, not crashed.
  EXPECT_FALSE(read_json(nest(1'000'000)));
  // A million unclosed object openings must be refused too.
  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(read_json(objects));
  // The limit is the caller's.
  EXPECT_FALSE(read_json(nest(3), {.max_depth = 2}));
  EXPECT_TRUE(read_json(nest(2), {.max_depth = 2}));
  // Deep but allowed values convert without trouble.
  EXPECT_EQ(read_ok(nest(256, "7")).root().to_json().dump(), nest(256, "7"));
}

// The limit applies to the whole text: the 7 bytes of "[1,2,3]" fail under 6 and pass under 7.
TEST(JsonReader, RefusesTextOverItsByteLimit) {
  auto r = read_json("[1,2,3]", {.max_bytes = 6});
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, "The JSON text is over 6 bytes.");
  EXPECT_TRUE(read_json("[1,2,3]", {.max_bytes = 7}));
}

// `text()` returns a value's source bytes unchanged, including inner spaces, escapes and number
// spellings such as 2.50 and 1e3.
TEST(JsonReader, GivesEachValueItsExactText) {
  auto doc = read_ok(R"( {"changes": [ {"key":"k", "value": {"id":"n1", "text":"x\u00e9", "at":2} },
                                         {"key":"j","value":[1, 2.50, "\ud83d"]} ], "z":1e3 } )");
  auto changes = doc.root().find("changes");
  ASSERT_TRUE(changes && changes->is_array());
  ASSERT_EQ(changes->size(), 2u);
  std::vector<std::string> texts;
  for (auto c : changes->items()) texts.emplace_back(c.find("value")->text());
  EXPECT_EQ(texts[0], R"({"id":"n1", "text":"x\u00e9", "at":2})");
  EXPECT_EQ(texts[1], R"([1, 2.50, "\ud83d"])");
  EXPECT_EQ(doc.root().find("z")->text(), "1e3");
  // Member order stays as sent.
  std::vector<std::string> keys;
  for (const auto& m : changes->items().begin().operator*().find("value")->members())
    keys.push_back(m.key.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "at"}));
}

// Lone or misordered surrogates decode to U+FFFD, and `exact_str` then returns nothing, so a
// caller can tell a lossy decode apart. An escaped NUL decodes to one zero byte and still counts
// as exact.
TEST(JsonReader, DecodesStrings) {
  struct Case {
    const char* text;
    std::string decoded;
    bool exact;
  };
  const Case cases[] = {
      {R"("plain")", "plain", true},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t", true},
      {R"("\u00e9\u4E2D")", "\u00e9\u4e2d", true},
      {R"("\ud83d\ude00")", "\U0001F600", true},
      {"\"\U0001F600\"", "\U0001F600", true},
      {R"("\u0000")", std::string(1, '\0'), true},
      {R"("\ud83d")", "\uFFFD", false},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD", false},
      {R"("\ud83dx")", "\uFFFDx", false},
      {R"("\ud83d\u0041")", "\uFFFDA", false},
  };
  for (const auto& c : cases) {
    auto doc = read_ok(c.text);
    EXPECT_EQ(doc.root().str(), c.decoded) << c.text;
    auto exact = doc.root().exact_str();
    EXPECT_EQ(exact.has_value(), c.exact) << c.text;
    if (exact) {
      EXPECT_EQ(*exact, c.decoded);
    }
  }
  // A number is not a string: `str` gives empty text and `exact_str` nothing.
  EXPECT_EQ(read_ok("12").root().str(), "");
  EXPECT_FALSE(read_ok("12").root().exact_str());
}

TEST(JsonReader, FindsMembersAndReadsScalars) {
  auto doc = read_ok(R"({"a":1,"\u0062":"two","a":3,"n":null,"t":true,"f":false,
                         "big":9223372036854775808,"min":-9223372036854775808,"x":1.0,"e":2e2})");
  auto root = doc.root();
  // Duplicate keys are kept: `size` counts all 10 members, while `find` returns the last "a".
  EXPECT_EQ(root.find("a")->integer(), 3);  // the last of duplicates, as JavaScript reads them
  EXPECT_EQ(root.string_at("b"), "two");
  EXPECT_EQ(root.string_at("a"), "");
  EXPECT_EQ(root.string_at("missing"), "");
  EXPECT_FALSE(root.find("missing"));
  EXPECT_TRUE(root.find("n")->is_null());
  EXPECT_TRUE(root.find("t")->boolean());
  EXPECT_FALSE(root.find("f")->boolean());
  EXPECT_FALSE(root.find("n")->boolean());
  // 2^63 is past int64, so `integer` gives nothing, while INT64_MIN fits. 1.0 is not read as an
  // integer, although `number` reads it.
  EXPECT_FALSE(root.find("big")->integer());
  EXPECT_EQ(root.find("min")->integer(), INT64_MIN);
  EXPECT_FALSE(root.find("x")->integer());
  EXPECT_DOUBLE_EQ(root.find("x")->number(), 1.0);
  EXPECT_DOUBLE_EQ(root.find("e")->number(), 200.0);
  EXPECT_EQ(root.size(), 10u);
  EXPECT_EQ(root.find("big")->to_json(), nlohmann::json(9223372036854775808ull));
  // Items and members of the wrong kind are empty, not a fault.
  EXPECT_EQ(root.find("b")->size(), 0u);
  EXPECT_FALSE(root.find("b")->find("a"));
  EXPECT_EQ(root.items().begin(), root.items().end());
}

// Texts made by mutating valid ones; whatever nlohmann accepts, the reader accepts with the same
// meaning, and the reader refuses what nlohmann refuses except lone surrogates and huge numbers.
TEST(JsonReader, AgreesWithNlohmannOverMutatedTexts) {
  const std::vector<std::string> seeds = {
      R"({"id":"n1","text":"Milk \u00e9\ud83d\ude00","at":1734000000000,"done":false})",
      R"([1,-2.5e+3,0.25,true,null,{"a":[[],{}]},"q\"uote\\"])",
      R"({"items":[{"k":"a","v":[1,2,{"x":null}]},{"k":"b","v":"\n\t"}],"more":true})",
      "\"\xe4\xb8\xad\xf0\x9f\x98\x80\"",
  };
  const std::string alphabet = "{}[]\":,\\0123456789-+.eEtrufalsn \t\nu\xc3\xa9\xed\x80\xbfxAF";
  // The fixed seed makes the 20000 texts the same on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t = seeds[rng() % seeds.size()];
    // One to three edits, each an erase, insert or replace at a random byte, drawn from an
    // alphabet of JSON punctuation, digits, literal letters, whitespace and some non-ASCII bytes.
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !t.empty(); ++k) {
      size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: t[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto ours = read_json(t);
    bool theirs = nlohmann::json::accept(t);
    // When only this reader accepts, nlohmann's error text decides. A surrogate or overflow error
    // skips the text; any other reason falls through to the assertion and fails.
    if (ours && !theirs) {
      // nlohmann also refuses lone surrogates and numbers past a double's range.
      std::string why;
      try {
        auto parsed = nlohmann::json::parse(t);
      } catch (const nlohmann::json::exception& e) {
        why = e.what();
      }
      if (why.find("surrogate") != std::string::npos || why.find("overflow") != std::string::npos)
        continue;
    }
    ASSERT_EQ(static_cast<bool>(ours), theirs) << t << "\n" << ours.error;
    if (!theirs) continue;
    ++accepted;
    // Accepted texts must also mean the same, compared as nlohmann values.
    EXPECT_EQ(ours.doc->root().to_json(), nlohmann::json::parse(t)) << t;
  }
  EXPECT_GT(accepted, 1000);  // the mutations leave enough valid texts to compare meaning
}

}  // namespace
}  // namespace qv
