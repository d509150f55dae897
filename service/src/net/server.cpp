#include "net/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/util.hpp"
#include "db/pg_pipeline.hpp"
#include "ops/health.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "rooms/room_socket.hpp"

namespace qv {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

const size_t kHeaderLimit = 16 * 1024;
const auto kReadTimeout = std::chrono::seconds(60);  // for a body, once its header is in
const size_t kDrainLimit = 64 * 1024 * 1024;  // past this, an oversized upload is just cut off

// Open connections, each holding one slot from accept to close (room sockets too).
struct Slots {
  std::atomic<size_t> used{0};
  size_t max;
  std::chrono::milliseconds header_timeout;
  bool trust_proxy = false;  // keep a valid X-Request-Id from the proxy
  bool access_log = false;
  // Set at SIGTERM: every connection closes after its current answer.
  std::atomic<bool> draining{false};
  std::atomic<size_t> answered_draining{0};  // answers written since
};

std::shared_ptr<void> take_slot(const std::shared_ptr<Slots>& slots) {
  ++slots->used;
  return std::shared_ptr<void>(nullptr, [slots](void*) { --slots->used; });
}

Request to_request(const http::request<http::string_body>& req) {
  Request r;
  r.forwarded = std::string(req["X-Forwarded-For"]);
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.origin = std::string(req[http::field::origin]);
  r.content_type = std::string(req[http::field::content_type]);
  r.key = std::string(req["x-qv-key"]);
  r.time = std::string(req["x-qv-time"]);
  r.nonce = std::string(req["x-qv-nonce"]);
  r.sig = std::string(req["x-qv-sig"]);
  r.body = req.body();
  return r;
}

std::shared_ptr<http::response<http::string_body>> to_response(Response&& r, unsigned version,
                                                               bool keep_alive) {
  auto res = std::make_shared<http::response<http::string_body>>(
      static_cast<http::status>(r.status), version);
  res->set(http::field::server, "quorvane-service");
  if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
  for (auto& [name, value] : r.headers) res->insert(name, value);
  res->body() = std::move(r.body);
  res->keep_alive(keep_alive);
  res->prepare_payload();
  return res;
}

class HttpSession;

// The HTTP connections of one I/O context, so a drain can reach the idle ones.
struct Sessions {
  std::mutex mu;
  std::unordered_set<HttpSession*> all;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, App& app, RoomHub& hub, PgPipeline* pipe,
              std::shared_ptr<void> slot, std::shared_ptr<Slots> slots, Sessions& sessions)
      : stream_(std::move(socket)),
        app_(app),
        hub_(hub),
        pipe_(pipe),
        slot_(std::move(slot)),
        slots_(std::move(slots)),
        sessions_(sessions) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string();
    std::lock_guard lock(sessions_.mu);
    sessions_.all.insert(this);
  }
  ~HttpSession() {
    std::lock_guard lock(sessions_.mu);
    sessions_.all.erase(this);
  }

  // At a drain, on this connection's own thread: one that waits for a request with nothing
  // of one arrived closes now; the others close after their current answer.
  void drain_now() {
    if (!waiting_ || buf_.size() > 0) return;
    beast::error_code ec;
    if (stream_.socket().available(ec) > 0 && !ec) return;
    // A connection accepted before the signal whose first request is still on its way (a
    // proxy connects, then writes) gets a moment for it.
    if (served_ == 0) return stream_.expires_after(std::chrono::seconds(1));
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

 private:
  void do_read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's limit depends on the route, known once the header is in (on_header).
    parser_->body_limit((std::numeric_limits<std::uint64_t>::max)());
    // A header that dawdles holds a connection that others need.
    stream_.expires_after(slots_->header_timeout);
    waiting_ = true;
    http::async_read_header(stream_, buf_, *parser_,
                            beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, size_t) {
    waiting_ = false;
    if (ec) return shut();
    stream_.expires_after(kReadTimeout);
    const auto& h = parser_->get();
    started_ = std::chrono::steady_clock::now();
    std::string_view given(h["X-Request-Id"].data(), h["X-Request-Id"].size());
    id_ = slots_->trust_proxy && log::valid_request_id(given) ? std::string(given)
                                                              : log::new_request_id();
    // Packages and sync pushes may be larger than the rest.
    size_t limit = app_.body_limit(std::string(h.method_string()), std::string(h.target()));
    auto declared = parser_->content_length();
    if (declared && *declared > limit) return too_large(limit);
    parser_->body_limit(limit);
    if (beast::iequals(h[http::field::expect], "100-continue")) {
      auto cont =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, h.version());
      return http::async_write(stream_, *cont,
                               [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                                 if (ec) return self->shut();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buf_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void too_large(size_t limit) {
    std::string mb = std::to_string(std::max<size_t>(1, limit / (1024 * 1024)));
    Response r{413,
               "application/json",
               R"({"error":"too_large","message":"That request is larger than this address )"
               R"(accepts: at most )" +
                   mb + R"( MB."})",
               {}};
    // The page must be able to read the sentence, so the refusal carries CORS like any answer.
    Request asked;
    asked.origin = std::string(parser_->get()[http::field::origin]);
    app_.cors(asked, r);
    // The client may still be sending: take the rest in, so it gets to read the answer.
    draining_ = true;
    send(std::move(r), parser_->get().version(), false);
  }

  void on_read(beast::error_code ec, size_t) {
    if (ec == http::error::body_limit)
      return too_large(app_.body_limit(std::string(parser_->get().method_string()),
                                        std::string(parser_->get().target())));
    if (ec) return shut();
    http::request<http::string_body> req = parser_->release();
    Request r = to_request(req);
    r.peer = peer_;
    r.id = id_;
    if (websocket::is_upgrade(req)) {
      if (slots_->draining) {
        Response busy{503,
                      "application/json",
                      R"({"error":"unavailable","message":"This instance is restarting. Try again."})",
                      {{"Retry-After", "1"}}};
        app_.cors(r, busy);
        return send(std::move(busy), req.version(), false);
      }
      auto grant = app_.upgrade(r);
      if (auto* g = std::get_if<SocketGrant>(&grant)) {
        std::string key(req["Sec-WebSocket-Key"]);
        auto raw = crypto::b64_decode(key);
        if (req["Sec-WebSocket-Version"] != "13" || !raw || raw->size() != 16) {
          Response bad{426,
                       "application/json",
                       R"({"error":"bad_upgrade","message":"Use WebSocket version 13."})",
                       {{"Sec-WebSocket-Version", "13"}}};
          app_.cors(r, bad);
          return send(std::move(bad), req.version(), false);
        }
        done_request(101, &app_.socket_route());
        std::make_shared<RoomSocket>(stream_.release_socket(), hub_, *g)
            ->start(websocket_accept(key), std::move(slot_));
        return;
      }
      return send(std::move(std::get<Response>(grant)), req.version(), false);
    }
    // The next request on this connection is read only once this one's answer is written, so
    // answers keep their order even when this one waits for the database.
    app_.handle(std::move(r), pipe_,
                [self = shared_from_this(), version = req.version(), keep_alive = req.keep_alive()](
                    Response res) { self->send(std::move(res), version, keep_alive); });
  }

  // The request's figures and access line, once its answer is known.
  void done_request(int status, const RouteId* route) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (route && route->figures) route->figures->done(status, secs);
    if (!slots_->access_log) return;
    const auto& h = parser_->get();
    std::string_view tmpl = route ? std::string_view(route->tmpl) : std::string_view("other");
    // A file address carries its signature in the path: only its template is written.
    std::string path = tmpl.starts_with("/f/") ? std::string(tmpl)
                                               : std::string(log::without_query({h.target().data(), h.target().size()}));
    log::info("request", {{"method", std::string(h.method_string())},
                          {"path", path},
                          {"route", tmpl},
                          {"status", status},
                          {"ms", secs * 1000},
                          {"request_id", id_},
                          {"client", peer_}});
  }

  void send(Response&& r, unsigned version, bool keep_alive) {
    if (slots_->draining) keep_alive = false;
    done_request(r.status, r.route);
    r.headers.emplace_back("x-request-id", id_);
    res_ = to_response(std::move(r), version, keep_alive);
    http::async_write(
        stream_, *res_,
        beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), keep_alive));
  }

  void on_write(bool keep_alive, beast::error_code ec, size_t) {
    res_.reset();
    if (ec) return;
    ++served_;
    if (slots_->draining) ++slots_->answered_draining;
    if (!keep_alive) {
      shut();
      if (draining_) drain();
      return;
    }
    do_read();
  }

  void drain() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    stream_.expires_after(std::chrono::seconds(10));
    stream_.async_read_some(net::buffer(*scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) {
                                beast::error_code ignored;
                                self->stream_.socket().close(ignored);
                                return;
                              }
                              self->drain();
                            });
  }

  void shut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> res_;
  bool draining_ = false;
  size_t drained_ = 0;
  std::unique_ptr<std::array<char, 16384>> scratch_;  // only while an oversized upload drains
  App& app_;
  RoomHub& hub_;
  PgPipeline* pipe_;  // this context's, on PostgreSQL
  std::shared_ptr<void> slot_;
  std::shared_ptr<Slots> slots_;
  Sessions& sessions_;
  bool waiting_ = false;  // for a request's header
  size_t served_ = 0;     // answers written on this connection
  std::string peer_;
  std::string id_;  // the current request's
  std::chrono::steady_clock::time_point started_;
};

// One I/O context per thread: a connection lives on one of them from accept to close, so its
// handlers never cross threads; shared state (store, nonces, rooms) has its own locks.
using Contexts = std::vector<std::unique_ptr<net::io_context>>;
// On PostgreSQL, each context's connection for admitting signed requests.
using Pipelines = std::vector<std::unique_ptr<PgPipeline>>;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Contexts& iocs, Pipelines& pipes, std::vector<Sessions>& sessions,
           const tcp::endpoint& ep, App& app, RoomHub& hub, std::shared_ptr<Slots> slots)
      : iocs_(iocs),
        pipes_(pipes),
        sessions_(sessions),
        acceptor_(*iocs[0]),
        app_(app),
        hub_(hub),
        slots_(std::move(slots)) {
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(net::socket_base::max_listen_connections);
  }

  void run() { do_accept(); }
  void stop() {
    beast::error_code ec;
    acceptor_.close(ec);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void do_accept() {
    size_t i = next_++ % iocs_.size();
    acceptor_.async_accept(*iocs_[i],
                           beast::bind_front_handler(&Listener::on_accept, shared_from_this(), i));
  }

  void on_accept(size_t i, beast::error_code ec, tcp::socket socket) {
    if (!ec && slots_->used >= slots_->max) {
      refuse(socket);
    } else if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<HttpSession>(std::move(socket), app_, hub_, pipes_[i].get(),
                                    take_slot(slots_), slots_, sessions_[i])
          ->run();
    }
    if (acceptor_.is_open()) do_accept();
  }

  // Full: an answer at once rather than a wait nobody can see the end of. The socket is fresh,
  // so the short answer fits its send buffer without blocking.
  static void refuse(tcp::socket& socket) {
    static const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: "
        "5\r\nConnection: close\r\nContent-Length: 79\r\n\r\n"
        R"({"error":"busy","message":"The service is too busy right now. Try again soon."})";
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(net::buffer(answer), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  Contexts& iocs_;
  Pipelines& pipes_;
  std::vector<Sessions>& sessions_;
  size_t next_ = 0;
  tcp::acceptor acceptor_;
  App& app_;
  RoomHub& hub_;
  std::shared_ptr<Slots> slots_;
};

// Runs the periodic duties twice a second.
void arm_ticker(net::steady_timer& timer, App& app) {
  timer.expires_after(std::chrono::milliseconds(500));
  timer.async_wait([&timer, &app](beast::error_code ec) {
    if (ec) return;
    app.tick(now_ms());
    arm_ticker(timer, app);
  });
}

}  // namespace

int serve(const Settings& s, App& app, RoomHub& hub, std::function<void()> on_drain) {
  int threads = s.threads > 0 ? s.threads : std::max(1u, std::thread::hardware_concurrency());
  Contexts iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  for (int i = 0; i < threads; ++i) {
    iocs.push_back(std::make_unique<net::io_context>(1));
    work.push_back(net::make_work_guard(*iocs.back()));
  }
  net::io_context& main = *iocs[0];
  // Made after the contexts, so gone before them: their sockets are the contexts'.
  Pipelines pipes;
  for (auto& ioc : iocs) pipes.push_back(app.pipeline(*ioc));
  std::vector<Sessions> sessions(iocs.size());

  tcp::endpoint ep;
  beast::error_code ec;
  auto addr = net::ip::make_address(s.host, ec);
  if (!ec) {
    ep = tcp::endpoint(addr, s.port);
  } else {
    tcp::resolver resolver(main);
    auto found = resolver.resolve(s.host, std::to_string(s.port), ec);
    if (ec || found.empty()) {
      log::error("cannot resolve " + s.host);
      return 1;
    }
    ep = found.begin()->endpoint();
  }
  auto slots = std::make_shared<Slots>();
  slots->max = s.max_connections;
  slots->header_timeout = std::chrono::milliseconds(s.header_timeout);
  slots->trust_proxy = s.trust_proxy;
  slots->access_log = s.access_log;
  std::shared_ptr<Listener> listener;
  try {
    listener = std::make_shared<Listener>(iocs, pipes, sessions, ep, app, hub, slots);
  } catch (const std::exception& e) {
    log::error("cannot listen on " + s.host + ":" + std::to_string(s.port) + ": " + e.what());
    return 1;
  }
  listener->run();

  // The drain: the listener closes, idle connections close, busy ones close after their
  // answer, room sockets get what they were sent and then 1012; the contexts stop once every
  // connection is gone, or at --drain-timeout.
  using Clock = std::chrono::steady_clock;
  Clock::time_point drain_start;
  const auto drain_timeout = std::chrono::milliseconds(s.drain_timeout);
  size_t sockets_closed = 0;
  size_t open_at_signal = 0;
  std::thread drain_hook;
  net::steady_timer drain_timer(main);
  std::function<void()> drained;
  drained = [&] {
    if (slots->used > 0 && Clock::now() - drain_start < drain_timeout) {
      drain_timer.expires_after(std::chrono::milliseconds(20));
      drain_timer.async_wait([&](beast::error_code ec) {
        if (!ec) drained();
      });
      return;
    }
    for (auto& w : work) w.reset();
    for (auto& ioc : iocs) ioc->stop();
  };
  net::signal_set signals(main, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code ec, int sig) {
    if (ec) return;
    signals.async_wait([](beast::error_code ec, int) {
      if (ec) return;
      log::warn("second signal: stopping at once");
      std::_Exit(1);
    });
    drain_start = Clock::now();
    open_at_signal = slots->used;
    log::info("draining", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"},
                           {"connections", static_cast<int64_t>(open_at_signal)}});
    ops::health().draining();
    slots->draining = true;
    listener->stop();
    for (size_t i = 0; i < iocs.size(); ++i)
      net::post(*iocs[i], [&sessions, i] {
        std::lock_guard lock(sessions[i].mu);
        for (HttpSession* session : sessions[i].all) session->drain_now();
      });
    sockets_closed = hub.close_all_here(1012, "service restart");
    // The AI's edits go back to the queue; that may wait on the database, so not here.
    if (on_drain) drain_hook = std::thread(on_drain);
    drained();
  });
  net::steady_timer ticker(main);
  arm_ticker(ticker, app);

  std::string host =
      ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  std::cout << "listening on http://" << host << ":" << listener->port() << std::endl;

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([ioc = iocs[i].get()] { ioc->run(); });
  main.run();
  for (auto& t : pool) t.join();
  if (drain_hook.joinable()) drain_hook.join();
  if (drain_start != Clock::time_point()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drain_start);
    log::info("drained", {{"answered", static_cast<int64_t>(slots->answered_draining.load())},
                          {"sockets_closed", static_cast<int64_t>(sockets_closed)},
                          {"left_open", static_cast<int64_t>(slots->used.load())},
                          {"ms", static_cast<int64_t>(ms.count())}});
  }
  // Sockets held by rooms go before their contexts do.
  hub.clear();
  listener.reset();
  return 0;
}

}  // namespace qv
