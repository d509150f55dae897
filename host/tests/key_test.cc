/*
 * Tests the Z85 encoder against its reference vector, and tests invocation keys. A key is twenty
 * characters from the Z85 alphabet, a new one comes from each call, and two keys compare equal
 * only when every character matches and the lengths agree.
 */
#include "key.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace qv;

TEST(Z85, EncodesTheReferenceVector) {
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  const std::uint8_t edges[] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(z85_encode(edges), "00000%nSc0");
  const std::uint8_t three[] = {1, 2, 3};
  // Z85 encodes whole four-byte groups, so a three-byte input makes the encoder throw
  // invalid_argument.
  EXPECT_THROW(z85_encode(three), std::invalid_argument);
}

TEST(InvocationKey, IsTwentyPrintableCharactersAndFreshEachTime) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string key = make_invocation_key();
    ASSERT_EQ(key.size(), 20u);
    EXPECT_EQ(key.find_first_not_of(alphabet), std::string::npos) << key;
    // Never a character that would end the JavaScript text it is written into.
    EXPECT_EQ(key.find_first_of("'\"\\`"), std::string::npos);
    seen.insert(key);
  }
  // Sixty-four keys leaving a set of sixty-four entries means no call repeated an earlier key.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(InvocationKey, ComparisonNeedsEveryCharacter) {
  EXPECT_TRUE(keys_equal("abcdefghij0123456789", "abcdefghij0123456789"));
  EXPECT_FALSE(keys_equal("abcdefghij0123456789", "abcdefghij012345678X"));
  EXPECT_FALSE(keys_equal("abcdefghij0123456789", "abcdefghij012345678"));
  EXPECT_FALSE(keys_equal("", "a"));
}

}  // namespace
