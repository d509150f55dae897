/*
 * Takes one text message from a page, reads it as a call and runs it only after checks in a fixed
 * order: invocation key, well-formedness, origin page and window, permission set, then a bound
 * handler. parse_call keeps any key it found even in a MalformedCall, so dispatch can refuse on
 * the key before saying anything about the message. Registry is filled from the command catalog,
 * and its granted names make the default permission set. Reply lets a call be answered once.
 */
#include "bridge_core.h"

#include "key.h"

namespace qv {

void Reply::resolve(const json& value) {
  // The flag is set before sending, so a second resolve or reject is dropped, even one made from
  // inside send_value.
  if (answered_) return;
  answered_ = true;
  send_value(value);
}

void Reply::reject(std::string_view message) {
  if (answered_) return;
  answered_ = true;
  send_error(message);
}

std::variant<Call, MalformedCall> parse_call(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With allow_exceptions false, bad JSON comes back as a discarded value instead of throwing, so
  // any text gives a result.
  if (doc.is_discarded() || !doc.is_object()) return MalformedCall{"not a JSON object", {}};
  std::optional<std::string> key;
  // The key is read before the command is checked, so a MalformedCall still carries it and
  // dispatch can refuse on the key first.
  if (auto k = doc.find("key"); k != doc.end() && k->is_string()) key = k->get<std::string>();
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return MalformedCall{"the command name is missing", key};
  }
  json args = json::object();
  // An absent or null args becomes an empty object; anything else that isn't an object is refused,
  // which keeps Call::args an object.
  if (auto a = doc.find("args"); a != doc.end() && !a->is_null()) {
    if (!a->is_object()) {
      return MalformedCall{"arguments of " + cmd->get<std::string>() + " must be an object", key};
    }
    args = *a;
  }
  return Call{key, cmd->get<std::string>(), std::move(args)};
}

// Example: "plugin:fs|read" gives {"fs", "read"}; only the first bar splits, so "plugin:a|b|c"
// gives {"a", "b|c"}; "plugin:|x" or "plugin:fs|" give nullopt.
std::optional<std::pair<std::string, std::string>> split_command(std::string_view cmd) {
  constexpr std::string_view kPrefix = "plugin:";
  if (cmd.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  cmd.remove_prefix(kPrefix.size());
  auto bar = cmd.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == cmd.size()) return std::nullopt;
  return std::pair{std::string(cmd.substr(0, bar)), std::string(cmd.substr(bar + 1))};
}

bool is_host_page(std::string_view uri) {
  constexpr std::string_view kOrigin = "host://localhost";
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/';
}

std::string refusal_text(std::string_view cmd) {
  return "Command " + std::string(cmd) + " not allowed by the permission set";
}

Registry::Registry() {
  for (const auto& family : command_catalog()) {
    for (const auto& c : family.commands) {
      std::string full = "plugin:" + std::string(family.name) + "|" + std::string(c.name);
      known_.insert(full);
      // Only commands the catalog marks granted start in the default permission set.
      if (c.granted) granted_.insert(full);
    }
  }
}

void Registry::bind(std::string_view family,
                    std::vector<std::pair<std::string, Handler>> handlers) {
  for (auto& [name, h] : handlers) {
    std::string full = "plugin:" + std::string(family) + "|" + name;
    // Only catalog names can be bound; binding a name again replaces its handler.
    if (!known_.contains(full)) throw std::invalid_argument("unknown command " + full);
    handlers_[full] = std::move(h);
  }
}

void Registry::add_service(std::string_view family,
                           std::vector<std::pair<std::string, Handler>> handlers) {
  bool is_service = false;
  // Scans the whole catalog for a family of the same name that has the native_service flag.
  for (const auto& f : command_catalog()) is_service |= f.native_service && f.name == family;
  if (!is_service) throw std::invalid_argument("not a native service: " + std::string(family));
  bind(family, std::move(handlers));
  services_.emplace_back(family);
}

PermissionSet Registry::permission_set() const {
  PermissionSet set;
  set.commands = granted_;
  return set;
}

const Handler* Registry::handler(std::string_view cmd) const {
  auto it = handlers_.find(cmd);
  return it == handlers_.end() ? nullptr : &it->second;
}

bool Registry::known(std::string_view cmd) const { return known_.contains(cmd); }

namespace {

// Routes can carry secrets ("#/link/<secret>"), so logs name a page without its query
// or fragment.
std::string loggable(std::string_view uri) {
  return std::string(uri.substr(0, uri.find_first_of("?#")));
}

}  // namespace

void dispatch(const Registry& registry, const PermissionSet& permissions,
              std::string_view expected_key, std::string_view message, const CallOrigin& origin,
              const ReplyPtr& reply, const Logger& log) {
  auto parsed = parse_call(message);
  // Points into whichever alternative parse_call produced; one of the two always matches, so the
  // dereference below has a target.
  const std::optional<std::string>* key = nullptr;
  if (auto* bad = std::get_if<MalformedCall>(&parsed)) key = &bad->key;
  if (auto* call = std::get_if<Call>(&parsed)) key = &call->key;

  // The key comes first: without it a caller learns nothing, not even about its message.
  if (!*key) {
    log("refused a call without the invocation key from " + loggable(origin.page_uri));
    reply->reject("Refused: the call carries no invocation key");
    return;
  }
  if (!keys_equal(**key, expected_key)) {
    log("refused a call with a wrong invocation key from " + loggable(origin.page_uri));
    reply->reject("Refused: the invocation key does not match");
    return;
  }
  if (auto* bad = std::get_if<MalformedCall>(&parsed)) {
    reply->reject("Malformed call: " + bad->why);
    return;
  }
  const Call& call = std::get<Call>(parsed);
  // A call from another page or window gets the same text as a missing permission, and only this
  // refusal is logged.
  if (!is_host_page(origin.page_uri) || origin.window_label != permissions.window_label) {
    log("refused " + call.cmd + " from " + loggable(origin.page_uri));
    reply->reject(refusal_text(call.cmd));
    return;
  }
  if (!permissions.allows(call.cmd)) {
    reply->reject(refusal_text(call.cmd));
    return;
  }
  const Handler* h = registry.handler(call.cmd);
  if (!h) {
    reply->reject(call.cmd + " is not available on this host");
    return;
  }
  // json::exception and std::invalid_argument both report bad arguments; any other std::exception
  // reports the command as failed.
  try {
    (*h)(call.args, reply);
  } catch (const json::exception& e) {
    reply->reject("Invalid arguments for " + call.cmd + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    reply->reject("Invalid arguments for " + call.cmd + ": " + e.what());
  } catch (const std::exception& e) {
    reply->reject(call.cmd + " failed: " + e.what());
  }
}

}  // namespace qv
