// Checking signed requests: the device key, the time window, the signature, the nonce.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv {

// The four signed values as they arrived (headers, or the room socket's query).
struct SignedParts {
  std::string key, time, nonce, sig;
};

// Where accepted nonces are remembered while their time is inside the window.
class Nonces {
 public:
  virtual ~Nonces() = default;
  // Records `nonce` (signed with time `time_s`); false when it was seen before.
  virtual bool record(std::string_view nonce, int64_t time_s, int64_t now_s) = 0;
};

// One instance's nonces: in memory, and appended to a log before the request runs, so a
// restart still refuses a replay.
class NonceBook : public Nonces {
 public:
  // `dir` empty keeps nonces in memory only (unit tests).
  NonceBook(std::string dir, int64_t window_s);
  ~NonceBook() override;
  NonceBook(const NonceBook&) = delete;
  NonceBook& operator=(const NonceBook&) = delete;

  bool record(std::string_view nonce, int64_t time_s, int64_t now_s) override;
  size_t size();

 private:
  void load(const std::string& path, int64_t now_s);
  void rotate_locked(int64_t now_s);
  void prune_locked(int64_t now_s);

  std::string dir_;
  int64_t window_;
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::map<int64_t, std::vector<std::string>> by_expiry_;
  int fd_ = -1;
  int64_t opened_at_ = 0;
  int64_t pruned_at_ = 0;
};

// The signing string: six lines joined by "\n".
std::string signing_string(std::string_view method, std::string_view path_and_query,
                           std::string_view time, std::string_view nonce,
                           std::string_view body_hash);

// A request whose signature holds, its nonce not recorded yet.
struct Signed {
  std::string key;
  std::string nonce;
  int64_t time_s;
};

// Checks the key, the time window and the signature; throws ApiError (401).
// `body_hash` is the hex SHA-256 of the body as received.
Signed check_signature(const SignedParts& parts, std::string_view method,
                       std::string_view path_and_query, std::string_view body_hash, int64_t now_s,
                       int64_t window_s);

// The refusal of a nonce seen before.
[[noreturn]] void refuse_replay();

// check_signature, then the nonce recorded; answers the device key text.
std::string verify_request(const SignedParts& parts, std::string_view method,
                           std::string_view path_and_query, std::string_view body_hash,
                           Nonces& nonces, int64_t now_s, int64_t window_s);

}  // namespace qv
