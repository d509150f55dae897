// Load tool for bench/service and bench/service-scale: libsodium's verification rate, signed
// HTTP load, room fan-out, and many idle room sockets. Prints one JSON object per run on stdout.
#include <sodium.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/auth.hpp"
#include "base/crypto.hpp"
#include "base/util.hpp"
#include "base/zip.hpp"
#include "load.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using load::Args;
using load::call;
using load::Device;
using load::percentile;

namespace {

// Signs one fixed message once with a fresh key pair, then verifies that same signature in batches
// of 100 until the "ms" option (fallback 2000) runs out. The clock is checked only between
// batches, so reading it costs little beside the verifies. The rate divides the count by the time
// actually measured, which can run a batch past the limit. Any failed verification returns 1 and
// prints nothing.
int verify_rate(const Args& a) {
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  std::string msg =
      "quorvane-v1\nGET\n/v1/"
      "me\n1800000000\nAAAAAAAAAAAAAAAAAAAAAA\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495"
      "991b7852b855";
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       sk);
  auto end = Clock::now() + std::chrono::milliseconds(a.num("ms", 2000));
  long n = 0;
  auto start = Clock::now();
  // Example: 2000 ms in which 40 000 batches finish gives n = 4 000 000, printed as about 2 000
  // 000 verifies per second.
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i)
      if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(msg.data()),
                                      msg.size(), pk) != 0)
        return 1;
    n += 100;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << json{{"verifies_per_sec", n / secs}}.dump() << std::endl;
  return 0;
}

// 64 keep-alive connections, each sending its next pre-signed GET /v1/me as soon as the last is
// answered.
struct HttpLoad {
  // Per-connection state. The async handlers capture a reference to it, so each Conn is held
  // through unique_ptr in conns and must stay put while a request is in flight.
  struct Conn {
    beast::tcp_stream s;
    // Kept across responses, because a read can leave bytes that belong to the next response in
    // it.
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    Clock::time_point sent;
    explicit Conn(net::io_context& ioc) : s(ioc) {}
  };
  net::io_context& ioc;
  // Raw pre-signed request texts, used in order through next. Each is sent once and never reused.
  std::vector<std::string> reqs;
  size_t next = 0;
  // One sample per answered request, in milliseconds, from just before its write to the end of its
  // read.
  std::vector<double> lat;
  // Responses counted by status: 200 in ok, anything else in bad. A transport error is counted in
  // neither.
  long ok = 0, bad = 0;
  // No new request starts after this, but requests already in flight still complete and are
  // counted.
  Clock::time_point end;
  std::vector<std::unique_ptr<Conn>> conns;

  explicit HttpLoad(net::io_context& i) : ioc(i) {}

  // Chains write, full read, record, then the next send on the same connection. A connection goes
  // idle for good once time is up, the signed requests are used up, or any error occurs. When
  // every connection is idle, the io_context has no work left and run() returns.
  void send(Conn& c) {
    if (Clock::now() >= end || next >= reqs.size()) return;
    const std::string& r = reqs[next++];
    c.sent = Clock::now();
    net::async_write(c.s, net::buffer(r), [this, &c](beast::error_code ec, size_t) {
      if (ec) return;
      c.res = {};
      http::async_read(c.s, c.buf, c.res, [this, &c](beast::error_code ec, size_t) {
        if (ec) return;
        // The latency includes the time to write the request, not just the service's answer.
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.sent).count());
        (c.res.result_int() == 200 ? ok : bad)++;
        send(c);
      });
    });
  }
};

// Options are host, port, prefix, conns (64), seconds (5) and presign (150000). Each connection
// runs one request at a time, so conns is also the number of requests in flight.
int http_load(const Args& a) {
  net::io_context ioc;
  std::string host = a.get("host", "127.0.0.1"), port = a.get("port", "8790"),
              prefix = a.get("prefix", "");
  long conns = a.num("conns", 64), seconds = a.num("seconds", 5),
       presign = a.num("presign", 150000);
  Device d;
  // One GET /v1/me goes out through call before any signing or timing; its answer is discarded.
  call(ioc, host, port, d, "GET", prefix + "/v1/me", "");
  HttpLoad load(ioc);
  // Every request is signed here with its own fresh nonce; signing happens before the clock
  // starts so the measured time is the service's.
  load.reqs.reserve(static_cast<size_t>(presign));
  // Example: with presign 150000 and seconds 5, a service answering faster than 30 000 per second
  // exhausts the list early, and ran_out_of_signed reports it.
  for (long i = 0; i < presign; ++i)
    load.reqs.push_back(d.request("GET", host, prefix + "/v1/me", ""));
  tcp::resolver res(ioc);
  auto eps = res.resolve(host, port);
  // Connects synchronously to the resolved endpoints and disables Nagle's delay, so each small
  // request leaves at once.
  for (long i = 0; i < conns; ++i) {
    load.conns.push_back(std::make_unique<HttpLoad::Conn>(ioc));
    load.conns.back()->s.connect(eps);
    load.conns.back()->s.socket().set_option(tcp::no_delay(true));
  }
  // Taken after every connection is open, so connect time stays out of the measurement.
  auto start = Clock::now();
  load.end = start + std::chrono::seconds(seconds);
  for (auto& c : load.conns) load.send(*c);
  ioc.run();
  // Includes the tail of requests still in flight at end, so it can run slightly past seconds.
  // per_sec divides ok by this.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << json{{"requests", load.ok},
                    {"errors", load.bad},
                    {"seconds", secs},
                    {"per_sec", load.ok / secs},
                    {"p50_ms", percentile(load.lat, 0.50)},
                    {"p99_ms", percentile(load.lat, 0.99)},
                    {"ran_out_of_signed", load.next >= load.reqs.size()}}
                   .dump()
            << std::endl;
  return 0;
}

// Fan-out: one writer, N receiving sockets (N people in the service's room, split over two
// instances with --port2); a change is done when all N have it.
struct Fanout {
  using Ws = websocket::stream<beast::tcp_stream>;
  net::io_context& ioc;
  // True wraps each change in a set operation carrying a rid; false sends the bare value.
  bool service;
  // sockets is the number of receipts each change needs. window is the most changes that may be
  // open, awaiting receipts, at once.
  long sockets, window;
  // rx and bufs are parallel: receiver i reads into bufs[i].
  std::vector<std::unique_ptr<Ws>> rx;
  std::vector<std::unique_ptr<beast::flat_buffer>> bufs;
  std::unique_ptr<Ws> writer;
  beast::flat_buffer wbuf;
  std::unordered_map<long, std::pair<Clock::time_point, long>>
      open;  // change → sent, receipts left
  std::vector<double> lat;
  // sent is the number of the last change issued, starting at 1. done counts changes every socket
  // received; delivered counts single receipts.
  long sent = 0, done = 0, delivered = 0;
  // Updated by every receiver message, including ones matching no change. The settle loop in
  // fanout waits on it.
  Clock::time_point start, end, last_byte = Clock::now();
  // writing keeps a single async_write outstanding, as a Beast websocket stream requires. stopped
  // means no further change is issued.
  bool writing = false, stopped = false;
  net::steady_timer* grace = nullptr;  // ends a run whose changes don't all arrive
  // The front is the message being written, so its text stays alive until its write completes.
  std::deque<std::string> outq;

  Fanout(net::io_context& i, bool svc, long n, long w)
      : ioc(i), service(svc), sockets(n), window(w) {}

  // A flat scan: finds the first occurrence of name anywhere in s, even inside a nested value, and
  // parses the decimal digits right after it. Example: {"n":42,...} with "\"n\":" gives 42. Absent
  // gives -1; no digits gives 0.
  static long field(std::string_view s, std::string_view name) {
    auto at = s.find(name);
    if (at == std::string_view::npos) return -1;
    return std::strtol(s.data() + at + name.size(), nullptr, 10);
  }

  // Issues changes while fewer than window are open and time remains. Each change gets the next
  // number, its send time and a receipt count of sockets, then joins the write queue. pump runs at
  // the start and again each time a change reaches every socket. With window 8, a ninth change
  // starts only after one of the first eight completes.
  void pump() {
    while (!stopped && static_cast<long>(open.size()) < window && Clock::now() < end) {
      long n = ++sent;
      auto t = Clock::now();
      open[n] = {t, sockets};
      // Example n = 3: {"n":3,"pad":"xx…x"} with 64 x's. In service mode it is wrapped as a set of
      // key "bench" with rid 3.
      std::string value =
          "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(64, 'x') + "\"}";
      outq.push_back(service ? R"({"op":"set","key":"bench","value":)" + value +
                                   ",\"rid\":" + std::to_string(n) + "}"
                             : value);
      write_next();
    }
    if (Clock::now() >= end) stopped = true;
  }

  // Writes the queue front, pops it on success and continues. On an error the message stays at the
  // front, and the next pump call retries it.
  void write_next() {
    if (writing || outq.empty()) return;
    writing = true;
    writer->text(true);
    writer->async_write(net::buffer(outq.front()), [this](beast::error_code ec, size_t) {
      writing = false;
      if (ec) return;
      outq.pop_front();
      write_next();
    });
  }

  // Reads one whole message on receiver i and matches it to an open change by its n. Each receipt
  // records its own latency, so 200 sockets and 1000 changes give 200 000 samples. The last
  // receipt of a change erases it and calls pump. Once stopped with nothing open, finish closes
  // everything; the other pending reads then fail and stop.
  void read(size_t i) {
    rx[i]->async_read(*bufs[i], [this, i](beast::error_code ec, size_t) {
      if (ec) return;
      last_byte = Clock::now();
      std::string_view s(static_cast<const char*>(bufs[i]->cdata().data()), bufs[i]->size());
      long n = field(s, "\"n\":");
      // Change numbers start at 1, so the -1 for an absent field and the 0 for missing digits
      // never match an open change.
      auto it = n > 0 ? open.find(n) : open.end();
      if (it != open.end()) {
        lat.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - it->second.first).count());
        ++delivered;
        if (--it->second.second == 0) {
          open.erase(it);
          ++done;
          pump();
        }
      }
      // Emptied after each message, so the next read starts clean and field sees only that
      // message.
      bufs[i]->consume(bufs[i]->size());
      if (stopped && open.empty()) return finish();
      read(i);
    });
  }

  // Keeps a read pending on the writer so that incoming frames, control frames included, are
  // processed and discarded. It stops on the first error, including the close done by finish.
  void drain_writer() {
    writer->async_read(wbuf, [this](beast::error_code ec, size_t) {
      if (ec) return;
      wbuf.consume(wbuf.size());
      drain_writer();
    });
  }

  // Closing the TCP layer makes every pending read and write finish with an error and not
  // reschedule. Once grace is cancelled and settle is idle, run() returns.
  void finish() {
    if (grace) grace->cancel();
    for (auto& r : rx) beast::get_lowest_layer(*r).close();
    beast::get_lowest_layer(*writer).close();
  }
};

// Options are host, port, prefix, mode, sockets (200), seconds (5), window (8) and port2. Service
// mode first sets up, synchronously, a cartridge with a one-file version, a room, an invite, and
// one joined device per receiver. Any other mode has every socket use d and the target "/".
int fanout(const Args& a) {
  net::io_context ioc;
  std::string host = a.get("host", "127.0.0.1"), port = a.get("port", "8790"),
              prefix = a.get("prefix", "");
  // Any mode other than "service" selects the plain mode.
  bool service = a.get("mode", "service") == "service";
  long n = a.num("sockets", 200), seconds = a.num("seconds", 5), window = a.num("window", 8);
  Fanout f(ioc, service, n, window);
  Device d;
  std::string room;
  // Each receiver is its own person, let in by the owner's invite; the owner writes.
  std::vector<Device> people(service ? static_cast<size_t>(n) : 0);
  if (service) {
    call(ioc, host, port, d, "GET", prefix + "/v1/me", "");
    std::string cart =
        call(ioc, host, port, d, "POST", prefix + "/v1/cartridges", R"({"name":"Bench"})")["id"];
    call(ioc, host, port, d, "POST", prefix + "/v1/cartridges/" + cart + "/versions",
         qv::zip::write({{"index.html", "<p>bench</p>"}}), "application/zip");
    room = call(ioc, host, port, d, "POST", prefix + "/v1/rooms",
                json{{"cartridge_id", cart}}.dump())["id"];
    std::string code =
        call(ioc, host, port, d, "POST", prefix + "/v1/rooms/" + room + "/invites", "")["code"];
    for (auto& p : people)
      call(ioc, host, port, p, "POST", prefix + "/v1/rooms/join", json{{"code", code}}.dump());
  }
  tcp::resolver res(ioc);
  auto eps = res.resolve(host, port);
  // --port2: a second instance on the same database takes every other receiver.
  std::string port2 = a.get("port2", "");
  // Without port2, eps2 is the same as eps, and every socket goes to the first instance.
  auto eps2 = port2.empty() ? eps : res.resolve(host, port2);
  // Connects synchronously and disables Nagle's delay. In service mode it signs a GET of the
  // room's socket path and sends the key, time, nonce and signature in the query. The Host value
  // names the instance actually chosen.
  auto open = [&](const Device& who, bool second) {
    auto ws = std::make_unique<Fanout::Ws>(ioc);
    beast::get_lowest_layer(*ws).connect(second ? eps2 : eps);
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    std::string target = "/";
    if (service) {
      std::string path = prefix + "/v1/rooms/" + room + "/ws";
      auto s = who.sign("GET", path, "");
      target = path + "?qv_key=" + qv::percent_encode(s.key) + "&qv_time=" + s.time +
               "&qv_nonce=" + s.nonce + "&qv_sig=" + s.sig;
    }
    ws->handshake(host + ":" + (second ? port2 : port), target);
    return ws;
  };
  for (long i = 0; i < n; ++i) {
    // With port2 set, odd indices go to the second instance: 200 sockets split 100 and 100.
    f.rx.push_back(open(service ? people[static_cast<size_t>(i)] : d, !port2.empty() && i % 2));
    f.bufs.push_back(std::make_unique<beast::flat_buffer>());
  }
  // The writer is always the owner, always on the first instance.
  f.writer = open(d, false);
  // Let greetings and presence settle before the clock starts.
  for (auto& r : f.rx) {
    if (!service) break;
    beast::flat_buffer b;
    r->read(b);  // hello
  }
  // Presence arriving from here on only moves last_byte. open is still empty, so no message can
  // match a change.
  for (size_t i = 0; i < f.rx.size(); ++i) f.read(i);
  f.drain_writer();
  // Presence goes round the room as it fills (each arrival to everyone present): the clock starts
  // once nothing came for half a second, so no change waits behind that.
  net::steady_timer settle(ioc), grace(ioc);
  // Turns false only when the grace timer fires while changes are still open.
  bool complete = true;
  // Waiting for quiet gives up after 60 seconds and starts the run anyway.
  auto settle_by = Clock::now() + std::chrono::seconds(60);
  // Polls every 100 ms and starts once 500 ms have passed with no receiver message. Example: with
  // the last presence at t = 0, the checks up to 400 ms keep waiting and the check near 500 ms
  // starts the run. It captures locals by reference, which stay alive until run() returns.
  std::function<void()> start_when_quiet = [&] {
    settle.expires_after(std::chrono::milliseconds(100));
    settle.async_wait([&](beast::error_code ec) {
      if (ec) return;
      auto now = Clock::now();
      if (now - f.last_byte < std::chrono::milliseconds(500) && now < settle_by)
        return start_when_quiet();
      f.start = now;
      f.end = f.start + std::chrono::seconds(seconds);
      // Changes that never reach every socket (a second instance that doesn't hear the first)
      // end the run a while after its time is up.
      f.grace = &grace;
      // Example: seconds 5 means grace fires 15 seconds after start, ending the run if any change
      // still lacks a receipt.
      grace.expires_at(f.end + std::chrono::seconds(10));
      grace.async_wait([&](beast::error_code ec) {
        // An error here means finish cancelled the timer.
        if (ec || f.open.empty()) return;
        complete = false;
        f.stopped = true;
        // Cleared first so that finish does not cancel the timer that is running now.
        f.grace = nullptr;
        f.finish();
      });
      f.pump();
    });
  };
  start_when_quiet();
  ioc.run();
  // Measured to the moment run() returns, so secs includes draining after end, and in an
  // incomplete run up to the 10-second grace.
  double secs = std::chrono::duration<double>(Clock::now() - f.start).count();
  std::cout << json{{"complete", complete},
                    {"changes", f.done},
                    {"delivered", f.delivered},
                    {"seconds", secs},
                    {"delivered_per_sec", f.delivered / secs},
                    {"p50_ms", percentile(f.lat, 0.50)},
                    {"p99_ms", percentile(f.lat, 0.99)}}
                   .dump()
            << std::endl;
  return 0;
}

}  // namespace

// Exit codes: 1 when libsodium fails to start or a mode throws, 2 for a usage error or an unknown
// mode, otherwise the mode's own result.
int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc < 2) {
    std::cerr << "usage: quorvane-service-bench verify|http|fanout|idle [--name value ...]\n";
    return 2;
  }
  Args a;
  // Arguments after the mode are taken as name/value pairs. substr(2) drops the first two
  // characters without checking that they are dashes. A last unpaired argument is ignored, and a
  // repeated name keeps its later value. Example: fanout --sockets 500 gives v["sockets"] = "500".
  for (int i = 2; i + 1 < argc; i += 2) a.v[std::string(argv[i]).substr(2)] = argv[i + 1];
  try {
    std::string what = argv[1];
    if (what == "verify") return verify_rate(a);
    if (what == "http") return http_load(a);
    if (what == "fanout") return fanout(a);
    if (what == "idle") return load::idle(a);
  } catch (const std::exception& e) {
    std::cerr << "quorvane-service-bench: " << e.what() << std::endl;
    return 1;
  }
  return 2;
}
