// Bounds against strangers, who cost nothing to make: where a connection comes from, and how
// many wrong guesses of a code it may make.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

// The text that limits count by: an IPv4 address as it is (also when mapped into IPv6), and
// for IPv6 its /64, which one subscriber usually holds whole. "" for what isn't an address.
std::string address_key(std::string_view ip);

// The client's address: the connection's peer, or, behind a trusted proxy, the last address
// that proxy added to X-Forwarded-For.
std::string client_address(std::string_view peer, std::string_view forwarded, bool trust_proxy);

// Wrong guesses per person and per address within a window; past either bound, every guess
// waits until that window ends.
class Guesses {
 public:
  virtual ~Guesses() = default;
  // Milliseconds until a guess may be made again; 0 when one may be made now.
  virtual int64_t wait(const std::string& person, const std::string& address, int64_t now) = 0;
  virtual void wrong(const std::string& person, const std::string& address, int64_t now) = 0;
};

// One instance's count, in memory.
class GuessBook : public Guesses {
 public:
  GuessBook(size_t per_person, size_t per_address, int64_t window_ms)
      : per_person_(per_person), per_address_(per_address), window_(window_ms) {}

  int64_t wait(const std::string& person, const std::string& address, int64_t now) override;
  void wrong(const std::string& person, const std::string& address, int64_t now) override;

 private:
  struct Count {
    int64_t start = 0;
    size_t n = 0;
  };
  using Book = std::unordered_map<std::string, Count>;
  int64_t wait_in(Book& book, const std::string& key, size_t limit, int64_t now);
  void count_in(Book& book, const std::string& key, int64_t now);

  size_t per_person_, per_address_;
  int64_t window_;
  std::mutex mu_;
  Book people_, addresses_;
  int64_t swept_ = 0;
};

}  // namespace qv
