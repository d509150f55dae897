// The operators' listener (--metrics-listen): /metrics, /healthz and /readyz on an address of
// their own, on a thread of its own, so a scrape or a probe is answered even while the public
// listener is full or has stopped for a drain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qv::ops {

class OpsListener {
 public:
  // Binds at once (throws std::runtime_error when it can't); `prefix` ("" or "/path") is served
  // as well as the root.
  OpsListener(const std::string& host, uint16_t port, std::string prefix);
  ~OpsListener();  // stops and joins its thread
  uint16_t port() const;
  void start();

  struct Answer {
    int status;
    std::string content_type;
    std::string body;
  };
  // What a GET of `target` answers here.
  static Answer answer(const std::string& method, const std::string& target,
                       const std::string& prefix);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::ops
