// Where a client comes from, and how many wrong codes it may try.
#include "net/guard.hpp"

#include <gtest/gtest.h>

#include "base/util.hpp"

namespace qv {
namespace {

TEST(Guard, AddressesCountPerIPv4AddressAndPerIPv6Slash64) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(c.ip), c.key) << c.ip;
}

TEST(Guard, AForwardedAddressCountsOnlyBehindATrustedProxy) {
  EXPECT_EQ(client_address("10.0.0.1", "198.51.100.1", false), "10.0.0.1");
  EXPECT_EQ(client_address("10.0.0.1", "198.51.100.1", true), "198.51.100.1");
  // The proxy appends the address it saw: what the client wrote before it counts for nothing.
  EXPECT_EQ(client_address("10.0.0.1", "1.2.3.4, 198.51.100.1", true), "198.51.100.1");
  EXPECT_EQ(client_address("10.0.0.1", "garbage", true), "10.0.0.1");
  EXPECT_EQ(client_address("10.0.0.1", "", true), "10.0.0.1");
}

TEST(Guard, WrongGuessesWaitForTheirWindowPerPersonAndPerAddress) {
  GuessBook book(3, 5, 60'000);
  int64_t t = 1'000'000;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(book.wait("p1", "a", t + i), 0);
    book.wrong("p1", "a", t + i);
  }
  EXPECT_EQ(book.wait("p1", "b", t + 10), 60'000 - 10);
  // Fresh keys from the same address share its bound.
  EXPECT_EQ(book.wait("p2", "a", t + 10), 0);
  book.wrong("p2", "a", t + 10);
  book.wrong("p3", "a", t + 10);
  EXPECT_GT(book.wait("p4", "a", t + 20), 0);
  EXPECT_EQ(book.wait("p4", "elsewhere", t + 20), 0);
  // A window that ended forgets its count.
  EXPECT_EQ(book.wait("p1", "a", t + 60'000), 0);
}

TEST(Names, ControlAndDirectionCharactersAreDropped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ana", "Ana"},
      {"Zoë 🙂", "Zoë 🙂"},
      {"a\nb\tc\x7F", "abc"},
      {"\xC2\x85next", "next"},  // U+0085
      {"Phone \xE2\x80\xAE"
       "enoH",
       "Phone enoH"},                                                  // U+202E
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", ""},        // U+202A..U+202D
      {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "xyz"},  // U+2066..U+2069
      {"\xE2\x80\x8Fr\xE2\x80\x8El\xD8\x9C", "rl"},                    // RLM, LRM, ALM
      {"broken \xFF\xC3 end", "broken  end"},
      {"\xE2\x80\xA9para", "para"},  // U+2029
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
