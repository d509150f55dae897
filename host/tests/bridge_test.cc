/*
 * These tests run whole messages through dispatch and check each refusal path: the invocation key,
 * the page origin, the permission set and the argument shapes. They also check the command
 * catalog's grants and the names Registry accepts. Fixture binds fake handlers, records every log
 * line, and checks that each call is answered exactly once.
 */
#include <gtest/gtest.h>

#include <map>

#include "bridge_core.h"

namespace {

using namespace qv;

// Stores whatever reaches send_value and send_error. Fixture::run checks that together they hold
// one entry, which shows that later answers never get through.
class RecordingReply : public Reply {
 public:
  std::vector<json> values;
  std::vector<std::string> errors;

 protected:
  void send_value(const json& v) override { values.push_back(v); }
  void send_error(std::string_view m) override { errors.emplace_back(m); }
};

// A 20-character key. The wrong-key case changes only its last character.
constexpr std::string_view kKey = "0123456789abcdefghij";
// The default caller: the host page in the main window, with a route in the fragment.
const CallOrigin kShell{"host://localhost/index.html#/shelf", "main"};

// Builds a message with the key, the command and the arguments, which default to an empty object.
std::string call(std::string_view cmd, const json& args = json::object(),
                 std::string_view key = kKey) {
  return json{{"key", key}, {"cmd", cmd}, {"args", args}}.dump();
}

struct Fixture {
  Registry registry;
  PermissionSet permissions;
  std::vector<std::string> log;
  int echo_calls = 0;

  // The opener handler counts its runs, so the refusal tests can show that no refused call reached
  // it. The updater handler answers three times to test that only the first answer counts.
  // permissions is taken after binding.
  Fixture() {
    registry.bind("app", {{"version", [](const json&, ReplyPtr r) { r->resolve("0.1.0"); }}});
    registry.add_service("opener", {{"open_url", [this](const json& args, ReplyPtr r) {
                                       ++echo_calls;
                                       r->resolve(args.at("url").get<std::string>());
                                     }}});
    registry.add_service("updater", {{"check", [](const json&, ReplyPtr r) {
                                        r->resolve(1);
                                        r->resolve(2);  // a second answer is ignored
                                        r->reject("late");
                                      }}});
    permissions = registry.permission_set();
  }

  std::shared_ptr<RecordingReply> run(std::string_view message, const CallOrigin& origin = kShell) {
    auto reply = std::make_shared<RecordingReply>();
    dispatch(registry, permissions, kKey, message, origin, reply,
             [this](std::string_view line) { log.emplace_back(line); });
    EXPECT_EQ(reply->values.size() + reply->errors.size(), 1u) << "answered exactly once";
    return reply;
  }
};

TEST(Bridge, AGrantedCallWithTheKeyRuns) {
  Fixture f;
  auto r = f.run(call("plugin:opener|open_url", {{"url", "https://x.test/"}}));
  ASSERT_EQ(r->values.size(), 1u);
  EXPECT_EQ(r->values[0], "https://x.test/");
  EXPECT_EQ(f.run(call("plugin:app|version"))->values.at(0), "0.1.0");
  // Shows that the first of the three answers is the one delivered.
  EXPECT_EQ(f.run(call("plugin:updater|check"))->values.at(0), 1);
  EXPECT_TRUE(f.log.empty());
}

TEST(Bridge, MissingOrWrongKeyIsRefusedAndLogged) {
  Fixture f;
  // Seven messages with no usable key: key missing, one wrong character, empty, numeric, not JSON,
  // empty text, and a bare array. Each must log exactly one line.
  const std::string cases[] = {
      json{{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "https://x.test/"}}}}.dump(),
      call("plugin:opener|open_url", {{"url", "https://x.test/"}}, "0123456789abcdefghiX"),
      call("plugin:opener|open_url", {{"url", "https://x.test/"}}, ""),
      json{{"key", 12345}, {"cmd", "plugin:app|version"}}.dump(),
      "not json at all",
      "",
      "[\"0123456789abcdefghij\"]",
  };
  for (const auto& message : cases) {
    auto r = f.run(message);
    ASSERT_EQ(r->errors.size(), 1u) << message;
    EXPECT_TRUE(r->errors[0].starts_with("Refused")) << r->errors[0];
  }
  EXPECT_EQ(f.echo_calls, 0);
  EXPECT_EQ(f.log.size(), std::size(cases));
  EXPECT_NE(f.log[1].find("wrong invocation key"), std::string::npos);
  EXPECT_NE(f.log[0].find("without the invocation key"), std::string::npos);
  // The page is named without its fragment, where routes keep secrets.
  EXPECT_TRUE(f.log[0].ends_with("from host://localhost/index.html")) << f.log[0];
  // The query and fragment carry a marker, and the log line must not contain it.
  f.run(call("plugin:app|version", {}, "wrong"),
        {"host://localhost/index.html?x=1#/link/SECRET", "main"});
  EXPECT_EQ(f.log.back().find("SECRET"), std::string::npos) << f.log.back();
}

TEST(Bridge, OnlyTheHostsOwnPageInTheMainWindowIsAnswered) {
  Fixture f;
  // Look-alike hosts, another scheme, an empty URI and a second window are all refused. The reply
  // uses the same wording as a command outside the permission set.
  const CallOrigin origins[] = {
      {"https://evil.test/", "main"},
      {"host://localhost.evil.test/", "main"},
      {"host://localhostx/index.html", "main"},
      {"http://localhost/index.html", "main"},
      {"", "main"},
      {"host://localhost/index.html", "second"},
  };
  for (const auto& origin : origins) {
    auto r = f.run(call("plugin:app|version"), origin);
    ASSERT_EQ(r->errors.size(), 1u) << origin.page_uri;
    EXPECT_EQ(r->errors[0], "Command plugin:app|version not allowed by the permission set");
  }
  EXPECT_EQ(f.run(call("plugin:app|version"), {"host://localhost", "main"})->values.size(), 1u);
}

TEST(Bridge, CommandsOutsideThePermissionSetAreRefused) {
  Fixture f;
  for (std::string_view cmd :
       {"plugin:window|set_background_color", "plugin:process|exit", "plugin:opener|open_path",
        "plugin:nope|nothing", "version", "plugin:app|", "plugin:|version"}) {
    auto r = f.run(call(cmd));
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0], "Command " + std::string(cmd) + " not allowed by the permission set");
  }
  // Granted, but this host has no handler for it.
  auto r = f.run(call("plugin:tray|new"));
  EXPECT_EQ(r->errors.at(0), "plugin:tray|new is not available on this host");
}

TEST(Bridge, MalformedArgumentsRejectWithoutCrashing) {
  Fixture f;
  const std::pair<std::string, std::string> cases[] = {
      {json{{"key", kKey}, {"cmd", "plugin:opener|open_url"}, {"args", "a text"}}.dump(),
       "Malformed call: arguments of plugin:opener|open_url must be an object"},
      {json{{"key", kKey}, {"args", json::object()}}.dump(),
       "Malformed call: the command name is missing"},
      {json{{"key", kKey}, {"cmd", 7}}.dump(), "Malformed call: the command name is missing"},
      {call("plugin:opener|open_url", json::object()),
       "Invalid arguments for plugin:opener|open_url"},
      {call("plugin:opener|open_url", {{"url", 42}}),
       "Invalid arguments for plugin:opener|open_url"},
  };
  // starts_with allows the messages to carry detail after the fixed text.
  for (const auto& [message, expected] : cases) {
    auto r = f.run(message);
    ASSERT_EQ(r->errors.size(), 1u) << message;
    EXPECT_TRUE(r->errors[0].starts_with(expected)) << r->errors[0];
  }
  // Missing and null arguments both mean "no arguments".
  auto parsed = parse_call(json{{"key", kKey}, {"cmd", "x"}, {"args", nullptr}}.dump());
  ASSERT_TRUE(std::holds_alternative<Call>(parsed));
  EXPECT_EQ(std::get<Call>(parsed).args, json::object());
}

TEST(Catalog, GrantsExactlyTheDeclaredCommands) {
  std::map<std::string_view, int> granted;
  for (const auto& family : command_catalog()) {
    for (const auto& c : family.commands) {
      if (c.granted) ++granted[family.name];
      // No setter of the window or the webview is ever granted.
      if (family.name == "window" || family.name == "webview") {
        EXPECT_FALSE(c.granted && c.name.starts_with("set_")) << c.name;
      }
    }
  }
  // The counts add up to 122 granted commands, so granting or withdrawing any command changes a
  // count and fails the test.
  const std::map<std::string_view, int> expected = {
      {"app", 9},    {"event", 4},     {"window", 28}, {"webview", 4},   {"menu", 20},
      {"tray", 11},  {"image", 5},     {"path", 8},    {"resources", 1}, {"notification", 19},
      {"opener", 1}, {"deep-link", 1}, {"updater", 4}, {"process", 1},   {"cartridges", 5}, {"downloads", 1},
  };
  EXPECT_EQ(granted, expected);
  // A Registry with nothing bound still allows deep-link's get_current, so grants come from the
  // catalog and not from bound handlers.
  Registry r;
  auto set = r.permission_set();
  EXPECT_TRUE(set.allows("plugin:deep-link|get_current"));
  EXPECT_FALSE(set.allows("plugin:deep-link|register"));
  EXPECT_FALSE(set.allows("plugin:webview|set_webview_background_color"));
}

TEST(Registry, RejectsNamesOutsideTheCatalog) {
  Registry r;
  // window is a catalog family, yet add_service refuses it. Unknown command names are refused by
  // both add_service and bind.
  EXPECT_THROW(r.add_service("window", {}), std::invalid_argument);
  EXPECT_THROW(r.add_service("opener", {{"open_anything", nullptr}}), std::invalid_argument);
  EXPECT_THROW(r.bind("app", {{"quit", nullptr}}), std::invalid_argument);
  r.add_service("notification", {});
  r.add_service("opener", {});
  // Only the two services added are listed.
  EXPECT_EQ(r.services(), (std::vector<std::string>{"notification", "opener"}));
}

}  // namespace
