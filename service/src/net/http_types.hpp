// Requests and answers as the handlers see them, apart from the network code.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv {

struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // the request target exactly as sent
  std::string origin;  // the "Origin" header
  std::string content_type;
  std::string key, time, nonce, sig;  // the x-qv-* headers
  std::string body;
  std::string peer;       // the connection's remote address
  std::string forwarded;  // the "X-Forwarded-For" header
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace qv
