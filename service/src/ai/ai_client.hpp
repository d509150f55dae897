// One POST to a model server's chat-completions address, through libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv::ai {

struct Reply {
  enum Kind {
    kAnswered,     // a status came back (any status)
    kUnreachable,  // no connection: refused, no such host, connect timed out
    kTimedOut,     // connected, but the answer took longer than the call's time limit
    kTooLarge,     // the answer passed the size limit
    kCancelled,    // the caller gave up
    kFailed,       // anything else (TLS, protocol)
  } kind = kFailed;
  long status = 0;
  std::string body;
  std::optional<int64_t> retry_after_ms;  // from a Retry-After header
  std::string detail;                     // libcurl's words, for the operator's log
};

// Calls libcurl's global setup once; call before any thread starts.
void init_http();

// Milliseconds a Retry-After value asks for (delay seconds or an HTTP date), from `now_ms`.
std::optional<int64_t> parse_retry_after(const std::string& value, int64_t now_ms);

class Client {
 public:
  // `base` is the API base ("…/v1"); `key` may be empty.
  Client(std::string base, std::string key, int64_t timeout_ms, size_t max_answer);

  // Posts a JSON body to <base>/chat/completions. `cancelled` is asked several times a second
  // while the call waits; when it answers true the call is abandoned at once.
  Reply post(const std::string& json_body, const std::function<bool()>& cancelled) const;

 private:
  std::string url_;
  std::string key_;
  int64_t timeout_ms_;
  size_t max_answer_;
};

}  // namespace qv::ai
