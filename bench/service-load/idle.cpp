// The "idle" mode: one service holding many idle room sockets. One person per socket, rooms of
// --room-size, clients bound to several loopback source addresses so ports never run short. For
// each count in --steps it opens sockets up to that count, waits for the room traffic to settle,
// reads the service's resident memory, then writes one change in every room at once and times
// each socket's copy of it. Every wait is bounded in time.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "base/zip.hpp"
#include "load.hpp"

namespace load {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The service's resident memory in KiB, from /proc.
long rss_kb(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// CPU seconds (user + system) of a process so far, from /proc.
double cpu_s(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> f; ++i)
    if (i >= 11) ticks += std::stod(f);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void raise_open_files() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Signed requests over a few keep-alive connections, each taking the next job when its last one
// is answered. Jobs are signed as they go out, so a long setup stays inside the time window.
struct Batch {
  struct Job {
    const Device* who;
    std::string method, path, body;
  };
  struct Conn {
    beast::tcp_stream s;
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    std::string req;
    explicit Conn(net::io_context& ioc) : s(ioc) {}
  };
  net::io_context& ioc;
  std::string host;
  std::vector<Job> jobs;
  Batch(net::io_context& i, std::string h) : ioc(i), host(std::move(h)) {}
  size_t next = 0, answered = 0, failed = 0;
  std::string first_error;

  void send(Conn& c) {
    if (next >= jobs.size()) return;
    const Job& j = jobs[next++];
    c.req = j.who->request(j.method, host, j.path, j.body);
    net::async_write(c.s, net::buffer(c.req), [this, &c](beast::error_code ec, size_t) {
      if (ec) return lost(ec);
      c.res = {};
      http::async_read(c.s, c.buf, c.res, [this, &c](beast::error_code ec, size_t) {
        if (ec) return lost(ec);
        ++answered;
        if (c.res.result_int() / 100 != 2 && ++failed == 1) first_error = c.res.body();
        send(c);
      });
    });
  }
  void lost(beast::error_code ec) {
    if (++failed == 1) first_error = ec.message();
  }

  void run(const tcp::resolver::results_type& eps, int conns) {
    std::vector<std::unique_ptr<Conn>> cs;
    for (int i = 0; i < conns; ++i) {
      cs.push_back(std::make_unique<Conn>(ioc));
      cs.back()->s.connect(eps);
      send(*cs.back());
    }
    ioc.restart();
    ioc.run();
    if (failed)
      throw std::runtime_error("setup: " + std::to_string(failed) + " failed: " + first_error);
  }
};

// A masked client frame: text unless told otherwise.
std::string client_frame(std::string_view text, unsigned char opcode = 1) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>((text.size() >> 8) & 0xFF);
    f += static_cast<char>(text.size() & 0xFF);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i & 3]);
  return f;
}

struct Idle;

// One client room socket: a plain TCP socket that speaks just enough WebSocket to read the
// service's frames and send one masked text frame.
struct Sock {
  Idle& idle;
  tcp::socket s;
  size_t index, room;
  std::vector<char> in = std::vector<char>(4096);
  size_t used = 0;
  bool upgraded = false, greeted = false, ended = false, writing = false;
  std::string out;
  std::deque<std::string> outq;  // frames waiting for the write before them

  Sock(Idle& i, net::io_context& ioc, size_t idx, size_t r)
      : idle(i), s(ioc), index(idx), room(r) {}
  void start(const std::string& source, const tcp::endpoint& to, const std::string& request);
  void read();
  void on_bytes();
  void message(std::string_view text);
  void end();
  void send(std::string frame);
  void write_next();
};

struct Idle {
  explicit Idle(net::io_context& i) : ioc(i) {}
  net::io_context& ioc;
  tcp::endpoint to;
  std::string host_port;
  std::vector<Device> people;
  std::vector<std::string> rooms;
  std::vector<std::unique_ptr<Sock>> socks;
  std::vector<size_t> writers;  // per room: the socket that writes its change
  std::vector<size_t> in_room;  // per room: greeted sockets
  size_t room_size = 50, addresses = 8, greeted = 0, failed = 0, pending = 0;
  Clock::time_point last_byte = Clock::now();
  // The change round under way: when each room's change went out, and what arrived.
  long round = 0;
  std::vector<Clock::time_point> sent_at;
  std::vector<double> lat;
  size_t expected = 0;

  std::string handshake(size_t i) {
    std::string path = "/v1/rooms/" + rooms[socks[i]->room] + "/ws";
    auto p = people[i].sign("GET", path, "");
    return "GET " + path + "?qv_key=" + qv::percent_encode(p.key) + "&qv_time=" + p.time +
           "&qv_nonce=" + p.nonce + "&qv_sig=" + p.sig + " HTTP/1.1\r\nHost: " + host_port +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

  std::string source(size_t i) const { return "127.0.0." + std::to_string(2 + i % addresses); }

  // Opens one more socket while fewer than `window` are on their way.
  void open_next(size_t upto, size_t window) {
    while (pending < window && socks.size() < upto) {
      size_t i = socks.size();
      size_t room = std::min(i / room_size, rooms.size() - 1);
      socks.push_back(std::make_unique<Sock>(*this, ioc, i, room));
      ++pending;
      socks.back()->start(source(i), to, handshake(i));
    }
  }
  size_t upto_ = 0, window_ = 0;
  void settled(Sock& s, bool ok) {
    --pending;
    if (ok) {
      ++greeted;
      if (writers[s.room] == SIZE_MAX) writers[s.room] = s.index;
      ++in_room[s.room];
    } else {
      ++failed;
    }
    open_next(upto_, window_);
  }
  void change_arrived(Sock& s, long n) {
    if (n != round) return;
    lat.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - sent_at[s.room]).count());
  }

  // Runs the loop until `done` holds or `limit` passes.
  template <typename Done>
  bool run_until(Done done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      if (ioc.stopped()) ioc.restart();
      ioc.run_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

void Sock::start(const std::string& source, const tcp::endpoint& to, const std::string& request) {
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) {
    // The port is picked at connect, per destination, not at bind.
    int one = 1;
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    s.bind(tcp::endpoint(net::ip::make_address(source), 0), ec);
  }
  if (ec) {
    ended = true;
    return idle.settled(*this, false);
  }
  out = request;
  s.async_connect(to, [this](boost::system::error_code ec) {
    if (ec) return end();
    s.set_option(tcp::no_delay(true), ec);
    net::async_write(s, net::buffer(out), [this](boost::system::error_code ec, size_t) {
      if (ec) return end();
      read();
    });
  });
}

void Sock::read() {
  if (used == in.size()) in.resize(in.size() * 2);
  s.async_read_some(net::buffer(in.data() + used, in.size() - used),
                    [this](boost::system::error_code ec, size_t n) {
                      if (ec || n == 0) return end();
                      used += n;
                      idle.last_byte = Clock::now();
                      on_bytes();
                      if (!ended) read();
                    });
}

void Sock::on_bytes() {
  size_t pos = 0;
  if (!upgraded) {
    std::string_view have(in.data(), used);
    auto head_end = have.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return;
    if (have.substr(0, 12) != "HTTP/1.1 101") return end();
    upgraded = true;
    pos = head_end + 4;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  while (used - pos >= 2) {
    unsigned char op = b[pos] & 0x0F;
    uint64_t len = b[pos + 1] & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (used - pos < 4) break;
      len = (static_cast<uint64_t>(b[pos + 2]) << 8) | b[pos + 3];
      head = 4;
    } else if (len == 127) {
      if (used - pos < 10) break;
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | b[pos + 2 + k];
      head = 10;
    }
    if (used - pos < head + len) {
      if (head + len > in.size()) in.resize(head + len);
      break;
    }
    std::string_view payload(in.data() + pos + head, len);
    pos += head + len;
    if (op == 1) message(payload);
    if (op == 8) return end();
    // Answered like any client does, or the service takes the socket for gone.
    if (op == 9) send(client_frame(payload, 10));
  }
  if (pos > 0) {
    std::memmove(in.data(), in.data() + pos, used - pos);
    used -= pos;
  }
}

void Sock::message(std::string_view text) {
  if (!greeted) {
    if (text.rfind(R"({"ev":"hello")", 0) != 0) return;
    greeted = true;
    return idle.settled(*this, true);
  }
  if (text.rfind(R"({"ev":"change","key":"scale")", 0) != 0) return;
  auto at = text.find(R"("value":{"n":)");
  if (at == std::string_view::npos) return;
  idle.change_arrived(*this, std::strtol(text.data() + at + 13, nullptr, 10));
}

void Sock::end() {
  if (ended) return;
  ended = true;
  boost::system::error_code ignored;
  s.close(ignored);
  if (!greeted) idle.settled(*this, false);
}

void Sock::send(std::string frame) {
  outq.push_back(std::move(frame));
  write_next();
}

void Sock::write_next() {
  if (writing || outq.empty() || ended) return;
  writing = true;
  out = std::move(outq.front());
  outq.pop_front();
  net::async_write(s, net::buffer(out), [this](boost::system::error_code ec, size_t) {
    writing = false;
    if (ec) return end();
    write_next();
  });
}

std::vector<long> parse_steps(const std::string& text) {
  std::vector<long> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ','))
    if (!part.empty()) out.push_back(std::stol(part));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int idle(const Args& a) {
  raise_open_files();
  net::io_context ioc;
  std::string host = a.get("host", "127.0.0.1"), port = a.get("port", "8790");
  long pid = a.num("pid", 0), room_size = a.num("room-size", 50), rounds = a.num("rounds", 3);
  auto steps = parse_steps(a.get("steps", "5000,10000,18000"));
  if (steps.empty() || room_size < 1 || pid <= 0)
    throw std::runtime_error("idle needs --pid, --steps and a --room-size of at least 1");
  size_t most = static_cast<size_t>(steps.back());
  size_t room_count = (most + static_cast<size_t>(room_size) - 1) / static_cast<size_t>(room_size);

  Idle idle(ioc);
  idle.addresses = static_cast<size_t>(std::max(1L, a.num("addresses", 8)));
  idle.room_size = static_cast<size_t>(room_size);
  tcp::resolver res(ioc);
  auto eps = res.resolve(host, port);
  idle.to = *eps.begin();
  idle.host_port = host + ":" + port;

  // Owners of 50 rooms each (an owner may hold 100) make a cartridge and the rooms, each room with
  // one invite that everybody in it uses.
  auto setup_start = Clock::now();
  std::vector<Device> owners((room_count + 49) / 50);
  std::vector<std::string> codes;
  std::string cart;
  for (size_t r = 0; r < room_count; ++r) {
    const Device& owner = owners[r / 50];
    if (r % 50 == 0) {
      cart = call(ioc, host, port, owner, "POST", "/v1/cartridges", R"({"name":"Scale"})")["id"];
      call(ioc, host, port, owner, "POST", "/v1/cartridges/" + cart + "/versions",
           qv::zip::write({{"index.html", "<p>scale</p>"}}), "application/zip");
    }
    idle.rooms.push_back(call(ioc, host, port, owner, "POST", "/v1/rooms",
                              json{{"cartridge_id", cart}}.dump())["id"]);
    codes.push_back(call(ioc, host, port, owner, "POST",
                         "/v1/rooms/" + idle.rooms.back() + "/invites", "")["code"]);
  }
  idle.people.resize(most);
  {
    Batch joins(ioc, host);
    for (size_t i = 0; i < most; ++i)
      joins.jobs.push_back(
          {&idle.people[i], "POST", "/v1/rooms/join",
           json{{"code", codes[std::min(i / static_cast<size_t>(room_size), room_count - 1)]}}
               .dump()});
    joins.run(eps, 8);
  }
  idle.writers.assign(room_count, SIZE_MAX);
  idle.in_room.assign(room_count, 0);
  idle.sent_at.resize(room_count);
  double setup_s = ms_since(setup_start) / 1000;
  idle.socks.reserve(most);

  // Settle whatever the setup left behind before the baseline is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long base = rss_kb(pid);
  json out = {{"people", most},         {"rooms", room_count},
              {"room_size", room_size}, {"addresses", idle.addresses},
              {"setup_s", setup_s},     {"base_rss_kb", base},
              {"steps", json::array()}};

  for (long step : steps) {
    auto t0 = Clock::now();
    idle.upto_ = static_cast<size_t>(step);
    idle.window_ = 256;
    idle.open_next(idle.upto_, idle.window_);
    bool opened =
        idle.run_until([&] { return idle.socks.size() >= idle.upto_ && idle.pending == 0; },
                       std::chrono::seconds(300));
    double open_s = ms_since(t0) / 1000;
    // Presence goes round each room as it fills: idle means nothing arrived for a second and the
    // service used under 2% of a core in that second.
    auto checked = Clock::now();
    double cpu_then = cpu_s(pid);
    bool quiet = idle.run_until(
        [&] {
          if (ms_since(checked) < 1000) return false;
          double used = cpu_s(pid) - cpu_then;
          double span = ms_since(checked) / 1000;
          checked = Clock::now();
          cpu_then = cpu_s(pid);
          return ms_since(idle.last_byte) > 1000 && used < 0.02 * span;
        },
        std::chrono::seconds(120));
    // --hold: stay idle longer, through the service's idle checks (pings every 30 s of silence).
    idle.run_until([] { return false; }, std::chrono::seconds(a.num("hold", 0)));
    long rss = rss_kb(pid);
    size_t live = 0;
    for (auto& s : idle.socks) live += s->greeted && !s->ended;
    size_t rooms_used = 0;
    for (size_t r = 0; r < room_count; ++r) rooms_used += idle.writers[r] != SIZE_MAX;

    std::vector<double> all;
    size_t expected_total = 0, delivered_total = 0, rounds_done = 0;
    double service_cpu = cpu_s(pid), own_cpu = cpu_s(::getpid());
    for (long k = 0; k < rounds; ++k) {
      idle.lat.clear();
      ++idle.round;
      size_t expected = 0;
      std::vector<size_t> live_in(room_count, 0);
      for (auto& s : idle.socks)
        if (s->greeted && !s->ended) ++live_in[s->room];
      for (size_t r = 0; r < room_count; ++r) {
        size_t w = idle.writers[r];
        if (w == SIZE_MAX || idle.socks[w]->ended) continue;
        expected += live_in[r];
        idle.sent_at[r] = Clock::now();
        idle.socks[w]->send(client_frame(R"({"op":"set","key":"scale","value":{"n":)" +
                                         std::to_string(idle.round) + R"(},"rid":)" +
                                         std::to_string(idle.round) + "}"));
      }
      idle.run_until([&] { return idle.lat.size() >= expected; }, std::chrono::seconds(30));
      expected_total += expected;
      delivered_total += idle.lat.size();
      all.insert(all.end(), idle.lat.begin(), idle.lat.end());
      ++rounds_done;
      // Let the replies and the last copies go by before the next round.
      idle.run_until([&] { return ms_since(idle.last_byte) > 300; }, std::chrono::seconds(10));
    }
    service_cpu = cpu_s(pid) - service_cpu;
    own_cpu = cpu_s(::getpid()) - own_cpu;
    double worst = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    out["steps"].push_back(
        {{"sockets", step},
         {"opened", idle.greeted},
         {"failed", idle.failed},
         {"live", live},
         {"rooms", rooms_used},
         {"all_opened", opened},
         {"settled", quiet},
         {"open_s", open_s},
         {"rss_kb", rss},
         {"per_socket_kib", live ? static_cast<double>(rss - base) / static_cast<double>(live) : 0},
         {"rounds", rounds_done},
         {"expected", expected_total},
         {"delivered", delivered_total},
         {"p50_ms", percentile(all, 0.50)},
         {"p99_ms", percentile(all, 0.99)},
         {"max_ms", worst},
         {"service_cpu_ms_per_round",
          rounds_done ? service_cpu * 1000 / static_cast<double>(rounds_done) : 0},
         {"tool_cpu_ms_per_round",
          rounds_done ? own_cpu * 1000 / static_cast<double>(rounds_done) : 0}});
    std::cerr << "idle: " << out["steps"].back().dump() << std::endl;
  }
  std::cout << out.dump() << std::endl;
  for (auto& s : idle.socks) {
    boost::system::error_code ignored;
    s->s.close(ignored);
  }
  return 0;
}

}  // namespace load
