// The page-to-host call path without any toolkit: parse, check, dispatch, answer once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog.h"

namespace qv {

using json = nlohmann::json;

// How a command answers its caller; the first answer wins, later ones are ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  void resolve(const json& value);
  void reject(std::string_view message);
  bool answered() const { return answered_; }

 protected:
  virtual void send_value(const json& value) = 0;
  virtual void send_error(std::string_view message) = 0;

 private:
  bool answered_ = false;
};
using ReplyPtr = std::shared_ptr<Reply>;

// A command's implementation. It may keep the reply and answer later.
using Handler = std::function<void(const json& args, ReplyPtr reply)>;

// One call as the page's bridge script sends it: {"key", "cmd", "args"}.
struct Call {
  std::optional<std::string> key;
  std::string cmd;
  json args;  // always an object
};
struct MalformedCall {
  std::string why;
  std::optional<std::string> key;  // when one could still be read
};
std::variant<Call, MalformedCall> parse_call(std::string_view text);

// "plugin:<family>|<command>" split in two; nullopt for any other shape.
std::optional<std::pair<std::string, std::string>> split_command(std::string_view cmd);

// Where a call came from, as the toolkit knows it (not as the page claims it).
struct CallOrigin {
  std::string page_uri;
  std::string window_label;
};

// True for pages the host serves itself: "host://localhost/...".
bool is_host_page(std::string_view uri);

struct PermissionSet {
  std::set<std::string, std::less<>> commands;  // full names, "plugin:family|command"
  std::string window_label = "main";
  bool allows(std::string_view cmd) const { return commands.find(cmd) != commands.end(); }
};

// The service table: the catalog's names with the handlers that the host binds to them.
class Registry {
 public:
  Registry();
  // Registers a native service's handlers; throws for a name the catalog doesn't know.
  void add_service(std::string_view family, std::vector<std::pair<std::string, Handler>> handlers);
  // Binds handlers of one of the host's own families.
  void bind(std::string_view family, std::vector<std::pair<std::string, Handler>> handlers);
  const std::vector<std::string>& services() const { return services_; }
  PermissionSet permission_set() const;
  // The handler for a full command name; null when the command has none on this host.
  const Handler* handler(std::string_view cmd) const;
  bool known(std::string_view cmd) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::set<std::string, std::less<>> known_;
  std::set<std::string, std::less<>> granted_;
  std::vector<std::string> services_;
};

using Logger = std::function<void(std::string_view)>;

// Checks one call (key, origin, window, permission set, arguments) and runs it.
// Every path answers the reply exactly once, unless the handler keeps it to answer later.
void dispatch(const Registry& registry, const PermissionSet& permissions,
              std::string_view expected_key, std::string_view message, const CallOrigin& origin,
              const ReplyPtr& reply, const Logger& log);

// The refusal text for a command outside the permission set.
std::string refusal_text(std::string_view cmd);

}  // namespace qv
