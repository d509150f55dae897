/*
 * Serves the operator endpoints on its own io_context and thread. The constructor resolves and
 * binds, start() queues the first accept and runs the context on a new thread, and the destructor
 * stops and joins it. Each accepted socket becomes a Session, kept alive by the shared_ptr bound
 * into its pending handler. A Session reads one small request, gets its reply from the static
 * answer(), writes it, and loops while keep-alive holds. A shared counter of open sessions caps
 * the connections: accept raises it and a Session's destructor lowers it.
 */
#include "ops/listener.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ops/health.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"

namespace qv::ops {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Probes and scrapes are few; this bounds what a stray client can hold.
const size_t kMaxConnections = 256;
// Applied before each read, so a connection silent this long fails its read and is closed.
const auto kIdle = std::chrono::seconds(30);

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every handler captures shared_from_this(); once no read or write is pending, the last reference
// goes and the Session is destroyed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& s, const std::string& prefix, std::shared_ptr<std::atomic<size_t>> open)
      : stream_(std::move(s)), prefix_(prefix), open_(std::move(open)) {}
  // Pairs with the increment made in accept before construction.
  ~Session() { --*open_; }

  void run() { do_read(); }

 private:
  void do_read() {
    req_ = {};
    // A new parser for each request, because a beast parser handles a single message.
    parser_.emplace();
    // A request with headers over 8 KiB or a body over 1 KiB fails the read, and the connection is
    // closed.
    parser_->header_limit(8 * 1024);
    parser_->body_limit(1024);
    stream_.expires_after(kIdle);
    http::async_read(stream_, buf_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t) {
    // Any read error, including a timeout, a size limit or the peer closing, ends the connection.
    if (ec) return close();
    const auto& req = parser_->get();
    Answer a = OpsListener::answer(std::string(req.method_string()), std::string(req.target()),
                                   prefix_);
    res_.emplace(static_cast<http::status>(a.status), req.version());
    res_->set(http::field::server, "quorvane-service");
    res_->set(http::field::content_type, a.content_type);
    res_->set(http::field::cache_control, "no-store");
    res_->body() = std::move(a.body);
    // The same keep-alive flag goes to on_write, which decides whether to read again.
    res_->keep_alive(req.keep_alive());
    res_->prepare_payload();
    http::async_write(stream_, *res_,
                      beast::bind_front_handler(&Session::on_write, shared_from_this(),
                                                req.keep_alive()));
  }

  void on_write(bool keep_alive, beast::error_code ec, size_t) {
    if (ec || !keep_alive) return close();
    do_read();
  }

  void close() {
    beast::error_code ignored;
    // Errors are ignored because the peer may already be gone.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  using Answer = OpsListener::Answer;
  beast::tcp_stream stream_;
  std::string prefix_;
  std::shared_ptr<std::atomic<size_t>> open_;
  beast::flat_buffer buf_;
  http::request<http::empty_body> req_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
};

}  // namespace

struct OpsListener::Impl {
  // A concurrency hint of 1 matches the single thread that runs it.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string prefix;
  // Shared because Sessions hold it and may still be destroyed while handlers finish.
  std::shared_ptr<std::atomic<size_t>> open = std::make_shared<std::atomic<size_t>>(0);
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      // An aborted accept means the acceptor was cancelled, so no new accept is queued.
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        // At the cap, the new socket is closed at once without a reply.
        if (*open >= kMaxConnections) {
          beast::error_code ignored;
          s.close(ignored);
        } else {
          ++*open;
          std::make_shared<Session>(std::move(s), prefix, open)->run();
        }
      } else {
        log::warn("metrics listener: accept", {{"error", ec.message()}});
      }
      // Re-arms after success and after every other error, so one failed accept does not stop the
      // listener.
      accept();
    });
  }
};

OpsListener::OpsListener(const std::string& host, uint16_t port, std::string prefix)
    : impl_(std::make_unique<Impl>()) {
  impl_->prefix = std::move(prefix);
  beast::error_code ec;
  tcp::endpoint ep;
  // A numeric address is used as is; otherwise the name is resolved and its first endpoint taken.
  auto addr = net::ip::make_address(host, ec);
  if (!ec) {
    ep = tcp::endpoint(addr, port);
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) throw std::runtime_error("cannot resolve " + host);
    ep = found.begin()->endpoint();
  }
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  // reuse_address lets a restart bind a port that still has connections in TIME_WAIT.
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             ec.message());
}

OpsListener::~OpsListener() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// When bound to port 0, this reports the port the system chose.
uint16_t OpsListener::port() const { return impl_->acceptor.local_endpoint().port(); }

void OpsListener::start() {
  impl_->accept();
  // The accept is queued first so that run() has work and does not return at once.
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

OpsListener::Answer OpsListener::answer(const std::string& method, const std::string& target,
                                        const std::string& prefix) {
  // The query is dropped before matching; for example, with prefix "/ops", "/ops/metrics?x=1"
  // becomes "/metrics", while "/ops" alone or "/opsx/metrics" keep their paths.
  std::string path = target.substr(0, target.find('?'));
  if (!prefix.empty() && path.size() > prefix.size() && path.rfind(prefix + "/", 0) == 0)
    path = path.substr(prefix.size());
  const char* text = "text/plain; charset=utf-8";
  if (path != "/metrics" && path != "/healthz" && path != "/readyz")
    return {404, text, "not found\n"};
  // The method is checked after the path, so an unknown path answers 404 whatever the method.
  if (method != "GET" && method != "HEAD") return {405, text, "only GET\n"};
  if (path == "/healthz") {
    auto h = Health::healthz();
    return {h.status, text, h.body};
  }
  if (path == "/readyz") {
    auto r = health().readyz(wall_ms());
    return {r.status, text, r.body};
  }
  Metrics* m = metrics();
  // When no Metrics instance exists, /metrics answers as though it were absent.
  if (!m) return {404, text, "not found\n"};
  return {200, "text/plain; version=0.0.4; charset=utf-8", m->render()};
}

}  // namespace qv::ops
