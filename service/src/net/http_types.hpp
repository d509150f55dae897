// Requests and answers as the handlers see them, apart from the network code.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv {

namespace ops {
struct RouteFigures;
}

// Which route answered, as the figures and the access log name it: a template, never a raw
// path (which may hold ids and signatures).
struct RouteId {
  std::string method;
  std::string tmpl;                            // "/v1/rooms/:id"
  const ops::RouteFigures* figures = nullptr;  // null while metrics are off
};

struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // the request target exactly as sent
  std::string origin;  // the "Origin" header
  std::string content_type;
  std::string key, time, nonce, sig;  // the x-qv-* headers
  std::string body;
  std::string peer;       // the connection's remote address
  std::string forwarded;  // the "X-Forwarded-For" header
  std::string id;         // this request's id, as logged and answered in x-request-id
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  const RouteId* route = nullptr;  // which route answered, when one did
};

}  // namespace qv
