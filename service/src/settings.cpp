#include "settings.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <variant>

#include "db/db.hpp"

namespace qv {

std::optional<int64_t> parse_duration_ms(const std::string& text) {
  size_t i = 0;
  int64_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (n > 1'000'000'000'000LL) return std::nullopt;
    n = n * 10 + (text[i] - '0');
    ++i;
  }
  if (i == 0) return std::nullopt;
  std::string unit = text.substr(i);
  if (unit.empty() || unit == "s") return n * 1000;
  if (unit == "ms") return n;
  if (unit == "m") return n * 60'000;
  if (unit == "h") return n * 3'600'000;
  if (unit == "d") return n * 86'400'000;
  return std::nullopt;
}

namespace {

// How an option's value is read.
enum class Kind {
  kFlag,      // no value: sets a switch
  kText,      // any text
  kUrl,       // an http:// or https:// address, its trailing "/" dropped
  kDatabase,  // a postgresql:// address
  kPrefix,    // a path below which every route is served
  kListen,    // HOST:PORT
  kDuration,  // a number with a unit, kept in milliseconds
  kSeconds,   // a duration kept in whole seconds
  kCount,     // a whole number from 1 to `max`
  kThreads,   // a whole number of threads, 0 for one per core
  kBytes,     // a size with K, M or G
  kMetricsListen,  // HOST:PORT of the metrics listener
  kLogFormat,      // text or json
};

using Field = std::variant<std::string Settings::*, int64_t Settings::*, size_t Settings::*,
                           int Settings::*, bool Settings::*, std::monostate>;

struct Option {
  const char* name;
  Kind kind;
  const char* arg;   // the value as --help names it ("" for a switch)
  const char* help;  // one line; --help wraps it and adds the default
  // The default in words, where the value a Settings starts with doesn't say it; "" shows that
  // value (nothing for a switch or an empty text).
  const char* fallback;
  Field field;
  int64_t max = 0;  // counts: the largest accepted
};

// Every option of the command line. The defaults are Settings' own starting values.
const Option kOptions[] = {
    {"--listen", Kind::kListen, "HOST:PORT", "where to listen; port 0 picks a free one", "",
     std::monostate{}},
    {"--data", Kind::kText, "DIR", "data folder", "$XDG_DATA_HOME/quorvane-service",
     &Settings::data_dir},
    {"--db", Kind::kDatabase, "URL",
     "keep the data in PostgreSQL (postgresql://USER:PASSWORD@HOST:PORT/DB) instead of SQLite in "
     "the data folder; libpq's PGPASSWORD and ~/.pgpass also work",
     "", &Settings::db},
    {"--db-file", Kind::kText, "FILE",
     "a file holding that address, so no password sits on a command line", "",
     &Settings::db_file},
    {"--prefix", Kind::kPrefix, "/PATH", "serve every route below this path (behind a proxy)", "",
     &Settings::prefix},
    {"--updates", Kind::kText, "DIR", "folder of release documents for the update feed", "",
     &Settings::updates_dir},
    {"--threads", Kind::kThreads, "N", "worker threads", "one per core", &Settings::threads},
    {"--link-ttl", Kind::kDuration, "D", "how long a link code works", "", &Settings::link_ttl},
    {"--invite-ttl", Kind::kDuration, "D", "how long a room invite works", "",
     &Settings::invite_ttl},
    {"--notice-keep", Kind::kDuration, "D", "how long a room notice waits for a device", "",
     &Settings::notice_keep},
    {"--history-keep", Kind::kDuration, "D", "how long overwritten values stay restorable", "",
     &Settings::history_keep},
    {"--cart-idle", Kind::kDuration, "D", "how long an unused cartridge stays", "",
     &Settings::cart_idle},
    {"--frozen-keep", Kind::kDuration, "D", "how long a frozen room stays readable", "",
     &Settings::frozen_keep},
    {"--file-url-ttl", Kind::kDuration, "D", "how long a cartridge address works", "",
     &Settings::file_url_ttl},
    {"--edit-stall", Kind::kDuration, "D", "when a silent agent edit counts as failed", "",
     &Settings::edit_stall},
    {"--time-window", Kind::kSeconds, "D", "accepted clock difference of signed requests", "",
     &Settings::time_window_s},
    {"--ai-url", Kind::kUrl, "URL",
     "the model server's API base (OpenAI-compatible chat completions); without it the service "
     "has no AI of its own",
     "", &Settings::ai_url},
    {"--ai-model", Kind::kText, "NAME", "the model to ask for", "", &Settings::ai_model},
    {"--ai-key-file", Kind::kText, "FILE", "a file holding the model server's key", "",
     &Settings::ai_key_file},
    {"--ai-steps", Kind::kCount, "N", "model calls one change may take", "", &Settings::ai_steps,
     1000},
    {"--ai-tokens", Kind::kCount, "N", "tokens one change may use", "", &Settings::ai_tokens,
     100'000'000},
    {"--ai-running", Kind::kCount, "N", "changes the AI makes at once", "", &Settings::ai_running,
     64},
    {"--ai-per-day", Kind::kCount, "N", "changes one person may ask the AI for a day", "",
     &Settings::ai_per_day, 100'000},
    {"--ai-wait", Kind::kDuration, "D", "how long a change waits for a silent model server", "",
     &Settings::ai_wait},
    {"--ai-timeout", Kind::kDuration, "D", "how long one model call may take", "",
     &Settings::ai_timeout},
    {"--ai-context", Kind::kBytes, "BYTES",
     "the most the conversation sent to the model may hold; tool results that don't fit are left "
     "out",
     "", &Settings::ai_context},
    {"--room-sockets", Kind::kCount, "N", "sockets in one room, the owner's not counted", "",
     &Settings::room_sockets, 100'000'000},
    {"--sockets-per-device", Kind::kCount, "N", "sockets of one device in one room", "",
     &Settings::sockets_per_device, 100'000'000},
    {"--sockets-per-person", Kind::kCount, "N", "sockets of one person in one room", "",
     &Settings::sockets_per_person, 100'000'000},
    {"--sockets-per-address", Kind::kCount, "N",
     "sockets from one IPv4 address or IPv6 /64 in one room", "", &Settings::sockets_per_address,
     100'000'000},
    {"--guesses-per-person", Kind::kCount, "N",
     "wrong link or invite codes one person may try per window", "",
     &Settings::guesses_per_person, 100'000'000},
    {"--guesses-per-address", Kind::kCount, "N", "the same from one IPv4 address or IPv6 /64", "",
     &Settings::guesses_per_address, 100'000'000},
    {"--guess-window", Kind::kDuration, "D", "the window of those counts", "",
     &Settings::guess_window},
    {"--instance-lease", Kind::kDuration, "D",
     "on PostgreSQL: how long an instance that stopped answering still counts (its sockets "
     "against the caps, its people as present)",
     "", &Settings::instance_lease},
    {"--operator-poll", Kind::kDuration, "D", "how often the operator log is read",
     "500ms; 30s on PostgreSQL, where each command reaches every instance at once",
     &Settings::operator_poll},
    {"--trust-proxy", Kind::kFlag, "",
     "take the client's address from the last X-Forwarded-For entry (only behind a proxy that "
     "sets it; otherwise everyone shares its address)",
     "", &Settings::trust_proxy},
    {"--max-connections", Kind::kCount, "N", "open connections at once; more are refused at once",
     "below the open-file limit, which is raised to its hard limit at start",
     &Settings::max_connections, 100'000'000},
    {"--header-timeout", Kind::kDuration, "D", "how long a request's header may take to arrive",
     "", &Settings::header_timeout},
    {"--metrics-listen", Kind::kMetricsListen, "HOST:PORT",
     "a second listener for operators: /metrics (Prometheus), /healthz and /readyz", "off",
     std::monostate{}},
    {"--drain-timeout", Kind::kDuration, "D",
     "how long the drain after SIGTERM may take before the process ends anyway", "",
     &Settings::drain_timeout},
    {"--log-format", Kind::kLogFormat, "text|json", "log lines as text, or one JSON object each",
     "text", std::monostate{}},
    {"--access-log", Kind::kFlag, "", "one log line per request, without its query string", "",
     &Settings::access_log},
    {"--quota", Kind::kBytes, "BYTES",
     "cartridge versions, synced values and room values one person may keep; takes K, M or G", "",
     &Settings::quota_bytes},
    {"--cart-keys", Kind::kCount, "N", "cartridges with synced data per person", "",
     &Settings::cart_keys, 100'000'000},
    {"--room-bytes", Kind::kBytes, "BYTES", "values one room may hold", "", &Settings::room_bytes},
    {"--notify-per-minute", Kind::kCount, "N",
     "room notifications one member may send in one room in any minute", "",
     &Settings::notify_per_minute, 100'000},
    {"--operator", Kind::kText, "TEXT", "who runs this service, for the legal pages", "",
     &Settings::operator_name},
    {"--contact", Kind::kText, "TEXT", "where people write to, for the legal pages", "",
     &Settings::contact},
    {"--get-app", Kind::kText, "URL", "where people get the app, for share pages", "",
     &Settings::get_app_url},
    {"--stored-by", Kind::kText, "TEXT", "where the data is stored, shown to people in the app",
     "not said", &Settings::stored_by},
};

const Option* find_option(const std::string& name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

int64_t parse_bytes(const std::string& flag, const std::string& v) {
  size_t digits = v.find_first_not_of("0123456789");
  std::string n = v.substr(0, digits), unit = digits == std::string::npos ? "" : v.substr(digits);
  int64_t mult = unit.empty()  ? 1
                 : unit == "K" ? 1024
                 : unit == "M" ? 1024 * 1024
                 : unit == "G" ? 1024LL * 1024 * 1024
                               : 0;
  if (n.empty() || n.size() > 12 || mult == 0 || std::stoll(n) == 0)
    throw std::invalid_argument(flag + ": bad size " + v + " (a number, then K, M or G)");
  return std::stoll(n) * mult;
}

// HOST:PORT (the host may be a bracketed IPv6 address).
std::pair<std::string, uint16_t> parse_host_port(const std::string& flag, const std::string& v) {
  auto colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw std::invalid_argument(flag + " wants HOST:PORT");
  std::string host = v.substr(0, colon), port = v.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    throw std::invalid_argument(flag + ": bad port " + port);
  return {host, static_cast<uint16_t>(std::stoi(port))};
}

template <class T>
void put(const Field& f, Settings& s, T v) {
  std::visit(
      [&](auto member) {
        if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
          using M = std::remove_reference_t<decltype(s.*member)>;
          if constexpr (std::is_convertible_v<T, M>) s.*member = static_cast<M>(v);
        }
      },
      f);
}

// Reads `v` as option `o` asks into `s`; `flag` is the name it was given by.
void apply(const Option& o, const std::string& flag, const std::string& v, Settings& s) {
  switch (o.kind) {
    case Kind::kFlag:
      return put(o.field, s, true);
    case Kind::kText:
      return put(o.field, s, v);
    case Kind::kUrl: {
      std::string url = v;
      while (!url.empty() && url.back() == '/') url.pop_back();
      if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        throw std::invalid_argument(flag + " wants an http:// or https:// address");
      return put(o.field, s, url);
    }
    case Kind::kDatabase:
      if (!sql::is_postgresql(v)) throw std::invalid_argument(flag + " wants a postgresql://… address");
      return put(o.field, s, v);
    case Kind::kPrefix: {
      std::string p = v;
      while (!p.empty() && p.back() == '/') p.pop_back();
      if (!p.empty() && p.front() != '/') throw std::invalid_argument(flag + " must begin with /");
      if (p.find_first_of("?#% ") != std::string::npos)
        throw std::invalid_argument(flag + ": bad path");
      return put(o.field, s, p);
    }
    case Kind::kListen:
      std::tie(s.host, s.port) = parse_host_port(flag, v);
      return;
    case Kind::kMetricsListen:
      std::tie(s.metrics_host, s.metrics_port) = parse_host_port(flag, v);
      return;
    case Kind::kLogFormat:
      if (v != "text" && v != "json") throw std::invalid_argument(flag + " wants text or json");
      s.log_json = v == "json";
      return;
    case Kind::kDuration:
    case Kind::kSeconds: {
      auto d = parse_duration_ms(v);
      if (!d || *d <= 0) throw std::invalid_argument(flag + ": bad duration " + v);
      return put(o.field, s, o.kind == Kind::kSeconds ? std::max<int64_t>(1, *d / 1000) : *d);
    }
    case Kind::kCount:
      if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoll(v) < 1 || std::stoll(v) > o.max)
        throw std::invalid_argument(flag + " wants a number from 1 to " + std::to_string(o.max));
      return put(o.field, s, std::stoll(v));
    case Kind::kThreads:
      if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument(flag + " wants a number");
      return put(o.field, s, std::stoi(v));
    case Kind::kBytes:
      return put(o.field, s, parse_bytes(flag, v));
  }
}

// `text` broken into lines of at most `width` characters, each after `indent` spaces.
std::string wrap(const std::string& text, size_t first, size_t indent, size_t width) {
  std::string out, line;
  size_t used = first;
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    if (!line.empty() && used + line.size() + 1 + w.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
      used = indent;
    }
    line += (line.empty() ? "" : " ") + w;
  }
  return out + line + "\n";
}

// `ms` with the largest unit that says it exactly.
std::string duration_text(int64_t ms) {
  for (auto [unit, size] : {std::pair{"d", 86'400'000LL}, {"h", 3'600'000LL}, {"m", 60'000LL},
                            {"s", 1000LL}})
    if (ms % size == 0) return std::to_string(ms / size) + unit;
  return std::to_string(ms) + "ms";
}

std::string bytes_text(int64_t n) {
  for (auto [unit, size] : {std::pair{"G", 1LL << 30}, {"M", 1LL << 20}, {"K", 1LL << 10}})
    if (n % size == 0) return std::to_string(n / size) + unit;
  return std::to_string(n);
}

// What --help says of an option's default: "(default 5m)", "(default: one per core)" or "".
std::string default_text(const Option& o, const Settings& s) {
  if (*o.fallback) return std::string("(default: ") + o.fallback + ")";
  std::string v;
  std::visit(
      [&](auto member) {
        if constexpr (std::is_same_v<decltype(member), std::monostate>) {
          if (o.kind == Kind::kListen) v = s.host + ":" + std::to_string(s.port);
        } else {
          const auto& value = s.*member;
          using M = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<M, std::string>) {
            v = value;
          } else if constexpr (!std::is_same_v<M, bool>) {
            if (value == 0) return;
            v = o.kind == Kind::kDuration  ? duration_text(value)
                : o.kind == Kind::kSeconds ? duration_text(value * 1000LL)
                : o.kind == Kind::kBytes   ? bytes_text(value)
                                           : std::to_string(value);
          }
        }
      },
      o.field);
  return v.empty() ? "" : "(default " + v + ")";
}

std::string default_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
    return std::string(x) + "/quorvane-service";
  if (const char* h = std::getenv("HOME"); h && *h)
    return std::string(h) + "/.local/share/quorvane-service";
  return "quorvane-service-data";
}

}  // namespace

std::string help_text() {
  std::string out = R"(quorvane-service: the reference Quorvane remote service

Usage:
  quorvane-service [options]                       run the service
  quorvane-service takedown <cartridge id> --reason "why" [--data DIR]
  quorvane-service restore <cartridge id> [--data DIR]
  quorvane-service freeze <room id> [--data DIR]
  quorvane-service unfreeze <room id> [--data DIR]
  quorvane-service migrate --to postgresql://USER@HOST/DB [--data DIR]
                       copy a data folder into an empty PostgreSQL database
                       (--to-file FILE reads the address from a file)
  quorvane-service backup --to FILE|DIR [--keep N] [--data DIR]
                       copy the SQLite database while the service runs (a folder gets
                       service-<time>.db; --keep N removes the oldest copies beyond N)
  quorvane-service restore-backup --from FILE --data DIR
                       fill a data folder that no service holds from such a copy
  quorvane-service --help

Options:
)";
  const size_t column = 27, width = 98;
  const Settings defaults;
  for (const auto& o : kOptions) {
    std::string left = std::string("  ") + o.name + (*o.arg ? std::string(" ") + o.arg : "");
    left += std::string(left.size() + 2 > column ? 2 : column - left.size(), ' ');
    std::string shown = default_text(o, defaults);
    out += left + wrap(std::string(o.help) + (shown.empty() ? "" : " " + shown), left.size(),
                       column, width);
  }
  out += R"(
Durations take a unit: ms, s, m, h or d (a bare number is seconds).

Operator commands act on the data folder (or --db); a running service notices them within a second.
When it is ready the service prints "listening on http://HOST:PORT". SIGINT or SIGTERM drain it:
it stops taking connections, finishes what it accepted and exits; a second signal ends it at once.
)";
  return out;
}

Command parse_command_line(const std::vector<std::string>& args) {
  Command cmd;
  Settings& s = cmd.settings;
  size_t i = 0;
  if (!args.empty() && args[0].rfind("--", 0) != 0) {
    const std::string& verb = args[0];
    if (verb == "takedown")
      cmd.kind = Command::kTakedown;
    else if (verb == "freeze")
      cmd.kind = Command::kFreeze;
    else if (verb == "unfreeze")
      cmd.kind = Command::kUnfreeze;
    else if (verb == "restore")
      cmd.kind = Command::kRestore;
    else if (verb == "help")
      cmd.kind = Command::kHelp;
    else if (verb == "migrate")
      cmd.kind = Command::kMigrate;
    else if (verb == "backup")
      cmd.kind = Command::kBackup;
    else if (verb == "restore-backup")
      cmd.kind = Command::kRestoreBackup;
    else
      throw std::invalid_argument("unknown command " + verb + " (see --help)");
    i = 1;
    if (cmd.kind == Command::kTakedown || cmd.kind == Command::kFreeze ||
        cmd.kind == Command::kUnfreeze || cmd.kind == Command::kRestore) {
      if (args.size() < 2 || args[1].rfind("--", 0) == 0)
        throw std::invalid_argument(verb + " wants an id");
      cmd.target = args[1];
      i = 2;
    }
  }
  auto value = [&](const std::string& flag) -> const std::string& {
    if (i + 1 >= args.size()) throw std::invalid_argument(flag + " wants a value");
    return args[++i];
  };
  bool migrate = cmd.kind == Command::kMigrate;
  for (; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--help" || a == "-h") {
      cmd.kind = Command::kHelp;
      continue;
    }
    if (a == "--reason" && cmd.kind == Command::kTakedown) {
      cmd.reason = value(a);
      continue;
    }
    if (a == "--to" && cmd.kind == Command::kBackup) {
      cmd.backup_to = value(a);
      continue;
    }
    if (a == "--keep" && cmd.kind == Command::kBackup) {
      const std::string& v = value(a);
      if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(v) < 1)
        throw std::invalid_argument("--keep wants a number from 1 to 9999");
      cmd.backup_keep = std::stoi(v);
      continue;
    }
    if (a == "--from" && cmd.kind == Command::kRestoreBackup) {
      cmd.backup_from = value(a);
      continue;
    }
    // migrate names the database it fills --to, not --db.
    std::string name = a;
    if (migrate && (a == "--to" || a == "--to-file")) name = a == "--to" ? "--db" : "--db-file";
    const Option* o = (migrate && (a == "--db" || a == "--db-file")) ? nullptr : find_option(name);
    if (!o) throw std::invalid_argument("unknown option " + a + " (see --help)");
    apply(*o, a, o->kind == Kind::kFlag ? "" : value(a), s);
  }
  if (cmd.kind == Command::kTakedown && cmd.reason.empty())
    throw std::invalid_argument("takedown wants --reason \"...\"");
  if (cmd.kind == Command::kBackup && cmd.backup_to.empty())
    throw std::invalid_argument("backup wants --to FILE (or a folder)");
  if (cmd.kind == Command::kRestoreBackup && (cmd.backup_from.empty() || s.data_dir.empty()))
    throw std::invalid_argument("restore-backup wants --from FILE and --data DIR");
  if (!s.db.empty() && !s.db_file.empty())
    throw std::invalid_argument(migrate ? "give --to or --to-file, not both"
                                        : "give --db or --db-file, not both");
  if (migrate && s.db.empty() && s.db_file.empty())
    throw std::invalid_argument("migrate wants --to postgresql://… (or --to-file FILE)");
  if (s.data_dir.empty()) s.data_dir = default_data_dir();
  return cmd;
}

std::string database_address(const Settings& s) {
  if (s.db_file.empty()) return s.db;
  std::ifstream in(s.db_file, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + s.db_file);
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string url = buf.str();
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
  size_t start = url.find_first_not_of(" \t\r\n");
  url = start == std::string::npos ? "" : url.substr(start);
  if (!sql::is_postgresql(url) || url.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument(s.db_file + " should hold one postgresql://… address on one line");
  return url;
}

}  // namespace qv
