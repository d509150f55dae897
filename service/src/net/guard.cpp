/*
 * Turns a textual IP into the key that limits count by, picks the client's address from the peer
 * or a trusted proxy's header, and counts wrong guesses per person and per address in fixed
 * windows. One mutex covers both maps, and ended windows are swept only during wrong().
 */
#include "net/guard.hpp"

#include <boost/asio/ip/address.hpp>

namespace qv {

std::string address_key(std::string_view ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return "";
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Zeroing bytes 8 to 15 keeps the /64 prefix, so 2001:db8::1 and 2001:db8::ffff both become
  // "2001:db8::/64".
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string client_address(std::string_view peer, std::string_view forwarded, bool trust_proxy) {
  if (trust_proxy && !forwarded.empty()) {
    size_t comma = forwarded.rfind(',');
    std::string_view last =
        comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1);
    while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
    std::string key = address_key(last);
    if (!key.empty()) return key;
  }
  return address_key(peer);
}

int64_t GuessBook::wait_in(Book& book, const std::string& key, size_t limit, int64_t now) {
  auto it = book.find(key);
  // With start 1000, window 60000 and now 31000, a key at its limit waits 30000 ms.
  if (it == book.end() || it->second.n < limit) return 0;
  int64_t left = it->second.start + window_ - now;
  return left > 0 ? left : 0;
}

void GuessBook::count_in(Book& book, const std::string& key, int64_t now) {
  Count& c = book[key];
  // A new key starts at {0,0}, so it opens a fresh window here once now reaches window_.
  if (now - c.start >= window_) c = {now, 0};
  ++c.n;
}

int64_t GuessBook::wait(const std::string& person, const std::string& address, int64_t now) {
  std::lock_guard lock(mu_);
  int64_t w = wait_in(people_, person, per_person_, now);
  // An empty address skips the address bound, leaving only the per-person one.
  if (!address.empty()) w = std::max(w, wait_in(addresses_, address, per_address_, now));
  return w;
}

void GuessBook::wrong(const std::string& person, const std::string& address, int64_t now) {
  std::lock_guard lock(mu_);
  // Sweeping at most once per window keeps wrong() from scanning both maps on every call.
  if (now - swept_ > window_) {
    // Windows that ended hold nothing worth keeping.
    swept_ = now;
    for (auto* book : {&people_, &addresses_})
      std::erase_if(*book, [&](const auto& e) { return now - e.second.start >= window_; });
  }
  count_in(people_, person, now);
  if (!address.empty()) count_in(addresses_, address, now);
}

}  // namespace qv
