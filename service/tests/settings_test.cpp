// The command line: options read into settings, and --help made from the same table.
#include <gtest/gtest.h>

#include <sstream>

#include "settings.hpp"

namespace qv {
namespace {

// The line of --help that describes `option`, with the lines that carry it on.
std::string help_for(const std::string& option) {
  // Walks the help text line by line, keeping only the asked option's entry.
  std::istringstream in(help_text());
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    // A line starting "  --" opens an entry. The trailing space keeps "--ai" from matching
    // "--ai-url". Five-space lines continue the entry; any other line ends it.
    if (line.rfind("  --", 0) == 0) inside = line.rfind("  " + option + " ", 0) == 0;
    else if (line.rfind("     ", 0) != 0) inside = false;
    if (inside) out += line + "\n";
  }
  return out;
}

// Each default is shown in the form the option itself accepts, such as 5m or 64M.
TEST(Settings, HelpShowsEachDefaultAsTheOptionWouldBeWritten) {
  struct Case {
    const char* option;
    const char* shown;
  } cases[] = {
      {"--listen", "(default 127.0.0.1:8790)"},
      {"--data", "(default: $XDG_DATA_HOME/quorvane-service)"},
      {"--threads", "(default: one per core)"},
      {"--link-ttl", "(default 5m)"},
      {"--invite-ttl", "(default 7d)"},
      {"--cart-idle", "(default 183d)"},
      {"--file-url-ttl", "(default 12h)"},
      {"--time-window", "(default 5m)"},
      {"--instance-lease", "(default 30s)"},
      {"--ai-tokens", "(default 400000)"},
      {"--room-sockets", "(default 1000)"},
      {"--quota", "(default 1G)"},
      {"--room-bytes", "(default 64M)"},
      {"--ai-context", "(default 1M)"},
      {"--notify-per-minute", "(default 6)"},
      {"--operator", "(default the operator of this Quorvane service)"},
  };
  for (const auto& c : cases) {
    std::string h = help_for(c.option);
    // Stops the case if the option is missing from help.
    ASSERT_FALSE(h.empty()) << c.option;
    // Wrapping may break a default across lines; read it as one.
    std::string flat;
    std::istringstream words(h);
    // Joins the words with single spaces, so a default split by wrapping still matches.
    for (std::string w; words >> w;) flat += (flat.empty() ? "" : " ") + w;
    EXPECT_NE(flat.find(c.shown), std::string::npos) << flat;
  }
  // Options with no default must not show one.
  for (const char* none : {"--db", "--prefix", "--ai-url", "--trust-proxy", "--contact"})
    EXPECT_EQ(help_for(none).find("(default "), std::string::npos) << none;
}

TEST(Settings, EveryOptionInHelpIsOneTheParserTakes) {
  std::istringstream in(help_text());
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  --", 0) != 0) continue;
    std::istringstream words(line);
    std::string name, arg;
    // The second word is the argument placeholder; for a flag it is the first word of its
    // description.
    words >> name >> arg;
    std::vector<std::string> args = {name};
    // Each placeholder gets a sample value of its kind.
    if (arg == "D") args.push_back("90s");
    else if (arg == "N") args.push_back("3");
    else if (arg == "BYTES") args.push_back("5M");
    else if (arg == "HOST:PORT") args.push_back("0.0.0.0:9000");
    else if (arg == "/PATH") args.push_back("/api");
    else if (arg == "text|json") args.push_back("json");
    else if (name == "--db") args.push_back("postgresql://localhost/x");
    else if (name == "--ai-url") args.push_back("http://127.0.0.1:1/v1");
    else if (name != "--trust-proxy" && name != "--access-log" && name != "--help")
      args.push_back("x");
    EXPECT_NO_THROW(parse_command_line(args)) << line;
    ++seen;
  }
  // Proves the loop found option lines at all.
  EXPECT_GT(seen, 40);
}

TEST(Settings, ValuesAreReadByTheirKind) {
  Settings s = parse_command_line({"--listen", "[::1]:0", "--time-window", "90s", "--quota", "8M",
                                   "--link-ttl", "250ms", "--prefix", "/qv/", "--trust-proxy",
                                   "--threads", "0", "--max-connections", "12"})
                   .settings;
  // The brackets around an IPv6 host are stripped; port 0 is accepted.
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.port, 0);
  // 90s gives seconds, 8M is 8×1024×1024 bytes, and 250ms stays in milliseconds.
  EXPECT_EQ(s.time_window_s, 90);
  EXPECT_EQ(s.quota_bytes, 8 * 1024 * 1024);
  EXPECT_EQ(s.link_ttl, 250);
  // The trailing slash of the prefix is dropped.
  EXPECT_EQ(s.prefix, "/qv");
  EXPECT_TRUE(s.trust_proxy);
  EXPECT_EQ(s.threads, 0);
  EXPECT_EQ(s.max_connections, 12u);

  // Under migrate, --to fills the database setting.
  Command m = parse_command_line({"migrate", "--to", "postgresql://h/db"});
  EXPECT_EQ(m.kind, Command::kMigrate);
  EXPECT_EQ(m.settings.db, "postgresql://h/db");

  // Each bad command line throws invalid_argument; its first word names the failing case.
  for (std::vector<std::string> bad : {
           std::vector<std::string>{"--to", "postgresql://h/db"},  // only migrate fills --to
           {"migrate", "--db", "postgresql://h/db"},
           {"--reason", "why"},  // only takedown has a reason
           {"--db", "mysql://h/db"},
           {"--prefix", "api"},
           {"--listen", "localhost"},
           {"--link-ttl", "soon"},
           {"--quota", "5T"},
           {"--threads", "1000"},
           {"--link-ttl"},
           {"--no-such-option"},
       })
    EXPECT_THROW(parse_command_line(bad), std::invalid_argument) << bad[0];
}

}  // namespace
}  // namespace qv
