// What the route files share: a call's context and the answers they build.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "base/json_reader.hpp"
#include "base/util.hpp"

namespace qv {

struct App::Ctx {
  const Request& req;
  std::vector<std::string> p;  // route parameters, decoded
  Actor actor;
  std::map<std::string, std::string> query;
  int64_t now;

  // The body as read by the bounded reader: a JSON object; an empty body counts as {}.
  JsonDoc read() const { return read_body(req.body); }
  json body() const { return read().root().to_json(); }
};

namespace api {

Response ok(const json& j);
Response done();
Response error(int status, const std::string& code, const std::string& message,
               const std::optional<std::string>& key_json = std::nullopt);
Response html(int status, std::string body);
// A whole number from the path or query, else ApiError 400 naming `what`.
int64_t int_param(const std::string& s, const char* what);
// A text member of a body, or "" when it is absent or not text.
std::string text(const json& b, const char* name);
// Refuses a person's AI agent: it works on cartridges only.
void no_agent(const Actor& a);

}  // namespace api
}  // namespace qv
