#include "settings.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

std::string help_text() {
  return R"(quorvane-service: the reference Quorvane remote service

Usage:
  quorvane-service [options]                       run the service
  quorvane-service takedown <cartridge id> --reason "why" [--data DIR]
  quorvane-service restore <cartridge id> [--data DIR]
  quorvane-service freeze <room id> [--data DIR]
  quorvane-service unfreeze <room id> [--data DIR]
  quorvane-service migrate --to postgresql://USER@HOST/DB [--data DIR]
                       copy a data folder into an empty PostgreSQL database
                       (--to-file FILE reads the address from a file)
  quorvane-service --help

Options:
  --listen HOST:PORT    where to listen (default 127.0.0.1:8790; port 0 picks a free one)
  --data DIR            data folder (default $XDG_DATA_HOME/quorvane-service)
  --db URL              keep the data in PostgreSQL (postgresql://USER:PASSWORD@HOST:PORT/DB)
                        instead of SQLite in the data folder; libpq's PGPASSWORD and
                        ~/.pgpass also work
  --db-file FILE        a file holding that address, so no password sits on a command line
  --prefix /PATH        serve every route below this path (behind a proxy)
  --updates DIR         folder of release documents for the update feed
  --threads N           worker threads (default: one per core)
  --link-ttl D          how long a link code works (default 5m)
  --invite-ttl D        how long a room invite works (default 7d)
  --notice-keep D       how long a room notice waits for a device (default 7d)
  --cart-idle D         how long an unused cartridge stays (default 183d)
  --frozen-keep D       how long a frozen room stays readable (default 30d)
  --file-url-ttl D      how long a cartridge address works (default 12h)
  --edit-stall D        when a silent agent edit counts as failed (default 30m)
  --time-window D       accepted clock difference of signed requests (default 5m)
  --ai-url URL          the model server's API base (OpenAI-compatible chat completions);
                        without it the service has no AI of its own
  --ai-model NAME       the model to ask for
  --ai-key-file FILE    a file holding the model server's key
  --ai-steps N          model calls one change may take (default 40)
  --ai-tokens N         tokens one change may use (default 400000)
  --ai-running N        changes the AI makes at once (default 2)
  --ai-per-day N        changes one person may ask the AI for a day (default 40)
  --ai-wait D           how long a change waits for a silent model server (default 3m)
  --ai-timeout D        how long one model call may take (default 5m)
  --room-sockets N      sockets in one room, the owner's not counted (default 1000)
  --sockets-per-device N   sockets of one device in one room (default 4)
  --sockets-per-person N   sockets of one person in one room (default 8)
  --sockets-per-address N  sockets from one IPv4 address or IPv6 /64 in one room (default 16)
  --guesses-per-person N   wrong link or invite codes one person may try per window (default 20)
  --guesses-per-address N  the same from one IPv4 address or IPv6 /64 (default 100)
  --guess-window D      the window of those counts (default 15m)
  --instance-lease D    on PostgreSQL: how long an instance that stopped answering still counts
                        (its sockets against the caps, its people as present; default 30s)
  --operator-poll D     how often the operator log is read (default 500ms; 30s on PostgreSQL,
                        where each command reaches every instance at once)
  --trust-proxy         take the client's address from the last X-Forwarded-For entry (only
                        behind a proxy that sets it; otherwise everyone shares its address)
  --max-connections N   open connections at once; more are refused at once (default: below
                        the open-file limit, which is raised to its hard limit at start)
  --header-timeout D    how long a request's header may take to arrive (default 10s)
  --quota BYTES         cartridge versions, synced values and room values one person may
                        keep (default 1G; takes K, M or G)
  --cart-keys N         cartridges with synced data per person (default 200)
  --room-bytes BYTES    values one room may hold (default 64M)
  --operator TEXT       who runs this service, for the legal pages
  --contact TEXT        where people write to, for the legal pages
  --get-app URL         where people get the app, for share pages
  --stored-by TEXT      where the data is stored, shown to people in the app (default: not said)

Durations take a unit: ms, s, m, h or d (a bare number is seconds).

Operator commands act on the data folder (or --db); a running service notices them within a second.
When it is ready the service prints "listening on http://HOST:PORT". SIGINT or SIGTERM stop it.
)";
}

namespace {

std::string default_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
    return std::string(x) + "/quorvane-service";
  if (const char* h = std::getenv("HOME"); h && *h)
    return std::string(h) + "/.local/share/quorvane-service";
  return "quorvane-service-data";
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

void parse_listen(const std::string& v, Settings& s) {
  auto colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw std::invalid_argument("--listen wants HOST:PORT");
  std::string host = v.substr(0, colon), port = v.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    throw std::invalid_argument("--listen: bad port " + port);
  s.host = host;
  s.port = static_cast<uint16_t>(std::stoi(port));
}

}  // namespace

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
    else
      throw std::invalid_argument("unknown command " + verb + " (see --help)");
    i = 1;
    if (cmd.kind != Command::kHelp && cmd.kind != Command::kMigrate) {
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
  auto duration = [&](const std::string& flag) {
    const std::string& v = value(flag);
    auto d = parse_duration_ms(v);
    if (!d || *d <= 0) throw std::invalid_argument(flag + ": bad duration " + v);
    return *d;
  };
  auto count = [&](const std::string& flag, int64_t max) {
    const std::string& v = value(flag);
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(v) < 1 || std::stoll(v) > max)
      throw std::invalid_argument(flag + " wants a number from 1 to " + std::to_string(max));
    return std::stoll(v);
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h")
      cmd.kind = Command::kHelp;
    else if (a == "--listen")
      parse_listen(value(a), s);
    else if (a == "--data")
      s.data_dir = value(a);
    else if ((a == "--db" && cmd.kind != Command::kMigrate) ||
             (a == "--to" && cmd.kind == Command::kMigrate)) {
      s.db = value(a);
      if (!sql::is_postgresql(s.db))
        throw std::invalid_argument(a + " wants a postgresql://… address");
    } else if ((a == "--db-file" && cmd.kind != Command::kMigrate) ||
               (a == "--to-file" && cmd.kind == Command::kMigrate))
      s.db_file = value(a);
    else if (a == "--prefix") {
      std::string p = value(a);
      while (!p.empty() && p.back() == '/') p.pop_back();
      if (!p.empty() && p.front() != '/') throw std::invalid_argument("--prefix must begin with /");
      if (p.find_first_of("?#% ") != std::string::npos)
        throw std::invalid_argument("--prefix: bad path");
      s.prefix = p;
    } else if (a == "--updates")
      s.updates_dir = value(a);
    else if (a == "--threads") {
      const std::string& v = value(a);
      if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("--threads wants a number");
      s.threads = std::stoi(v);
    } else if (a == "--link-ttl")
      s.link_ttl = duration(a);
    else if (a == "--invite-ttl")
      s.invite_ttl = duration(a);
    else if (a == "--notice-keep")
      s.notice_keep = duration(a);
    else if (a == "--cart-idle")
      s.cart_idle = duration(a);
    else if (a == "--frozen-keep")
      s.frozen_keep = duration(a);
    else if (a == "--file-url-ttl")
      s.file_url_ttl = duration(a);
    else if (a == "--edit-stall")
      s.edit_stall = duration(a);
    else if (a == "--time-window")
      s.time_window_s = std::max<int64_t>(1, duration(a) / 1000);
    else if (a == "--ai-url") {
      s.ai_url = value(a);
      while (!s.ai_url.empty() && s.ai_url.back() == '/') s.ai_url.pop_back();
      if (s.ai_url.rfind("http://", 0) != 0 && s.ai_url.rfind("https://", 0) != 0)
        throw std::invalid_argument("--ai-url wants an http:// or https:// address");
    } else if (a == "--ai-model")
      s.ai_model = value(a);
    else if (a == "--ai-key-file")
      s.ai_key_file = value(a);
    else if (a == "--ai-steps")
      s.ai_steps = static_cast<int>(count(a, 1000));
    else if (a == "--ai-tokens")
      s.ai_tokens = count(a, 100'000'000);
    else if (a == "--ai-running")
      s.ai_running = static_cast<int>(count(a, 64));
    else if (a == "--ai-per-day")
      s.ai_per_day = static_cast<int>(count(a, 100'000));
    else if (a == "--ai-wait")
      s.ai_wait = duration(a);
    else if (a == "--ai-timeout")
      s.ai_timeout = duration(a);
    else if (a == "--room-sockets")
      s.room_sockets = static_cast<size_t>(count(a, 100'000'000));
    else if (a == "--sockets-per-device")
      s.sockets_per_device = static_cast<size_t>(count(a, 100'000'000));
    else if (a == "--sockets-per-person")
      s.sockets_per_person = static_cast<size_t>(count(a, 100'000'000));
    else if (a == "--sockets-per-address")
      s.sockets_per_address = static_cast<size_t>(count(a, 100'000'000));
    else if (a == "--guesses-per-person")
      s.guesses_per_person = static_cast<size_t>(count(a, 100'000'000));
    else if (a == "--guesses-per-address")
      s.guesses_per_address = static_cast<size_t>(count(a, 100'000'000));
    else if (a == "--guess-window")
      s.guess_window = duration(a);
    else if (a == "--instance-lease")
      s.instance_lease = duration(a);
    else if (a == "--operator-poll")
      s.operator_poll = duration(a);
    else if (a == "--trust-proxy")
      s.trust_proxy = true;
    else if (a == "--max-connections")
      s.max_connections = static_cast<size_t>(count(a, 100'000'000));
    else if (a == "--header-timeout")
      s.header_timeout = duration(a);
    else if (a == "--quota")
      s.quota_bytes = parse_bytes(a, value(a));
    else if (a == "--cart-keys")
      s.cart_keys = static_cast<size_t>(count(a, 100'000'000));
    else if (a == "--room-bytes")
      s.room_bytes = parse_bytes(a, value(a));
    else if (a == "--operator")
      s.operator_name = value(a);
    else if (a == "--contact")
      s.contact = value(a);
    else if (a == "--get-app")
      s.get_app_url = value(a);
    else if (a == "--stored-by")
      s.stored_by = value(a);
    else if (a == "--reason" && cmd.kind == Command::kTakedown)
      cmd.reason = value(a);
    else
      throw std::invalid_argument("unknown option " + a + " (see --help)");
  }
  if (cmd.kind == Command::kTakedown && cmd.reason.empty())
    throw std::invalid_argument("takedown wants --reason \"...\"");
  if (!s.db.empty() && !s.db_file.empty())
    throw std::invalid_argument(cmd.kind == Command::kMigrate ? "give --to or --to-file, not both"
                                                              : "give --db or --db-file, not both");
  if (cmd.kind == Command::kMigrate && s.db.empty() && s.db_file.empty())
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
