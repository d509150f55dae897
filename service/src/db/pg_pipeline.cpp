#include "db/pg_pipeline.hpp"

#include <boost/asio/post.hpp>
#include <iostream>

#include "ops/log.hpp"

namespace qv {

namespace net = boost::asio;
using Descriptor = net::posix::stream_descriptor;

PgPipeline::PgPipeline(net::io_context& ioc, std::string url, std::string session)
    : ioc_(ioc), url_(std::move(url)), session_(std::move(session)), sock_(ioc) {}

PgPipeline::~PgPipeline() { drop(); }

void PgPipeline::query(std::string sql, pg::Params p, Handler done) {
  asked_.push_back({std::move(sql), std::move(p), std::move(done)});
  // Everything asked for before the thread comes back to the loop goes out in one write.
  if (send_posted_) return;
  send_posted_ = true;
  net::post(ioc_, [this] { send(); });
}

void PgPipeline::send() {
  send_posted_ = false;
  if (asked_.empty()) return;
  if (!conn_) {
    // Connecting blocks this thread, as the other connections of the store do; it happens
    // once, and again only after a loss.
    try {
      conn_ = std::make_unique<pg::Conn>(url_, session_);
      conn_->enter_pipeline();
      sock_.assign(conn_->socket());
      unreachable_ = false;
    } catch (const std::exception& e) {
      drop();
      // Said once while the database stays out of reach, not for every request.
      if (!unreachable_)
        log::error("postgresql: cannot connect for admissions", {{"error", e.what()}});
      unreachable_ = true;
      auto asked = std::move(asked_);
      asked_.clear();
      for (auto& a : asked) a.done({{}, pg::Error("", e.what())});
      return;
    }
  }
  try {
    while (!asked_.empty()) {
      Asked a = std::move(asked_.front());
      asked_.pop_front();
      out_.push_back(std::move(a.done));
      conn_->send(a.sql, a.p);
    }
    if (!conn_->flush()) watch_write();
  } catch (const pg::Error& e) {
    return lost(e.what());
  }
  watch_read();
}

void PgPipeline::watch_read() {
  if (reading_ || !conn_) return;
  reading_ = true;
  sock_.async_wait(Descriptor::wait_read, [this, gen = gen_](boost::system::error_code ec) {
    if (gen != gen_) return;
    reading_ = false;
    if (!ec) on_readable();
  });
}

// The socket's buffer was full: the rest goes when it has room.
void PgPipeline::watch_write() {
  if (writing_ || !conn_) return;
  writing_ = true;
  sock_.async_wait(Descriptor::wait_write, [this, gen = gen_](boost::system::error_code ec) {
    if (gen != gen_) return;
    writing_ = false;
    if (ec) return;
    try {
      if (!conn_->flush()) watch_write();
    } catch (const pg::Error& e) {
      lost(e.what());
    }
  });
}

void PgPipeline::on_readable() {
  try {
    conn_->consume();
    // The server may wait for us to read before it takes more: send the rest as it does.
    if (!conn_->flush()) watch_write();
    while (!out_.empty()) {
      auto outcome = conn_->next();
      if (!outcome) break;
      Handler done = std::move(out_.front());
      out_.pop_front();
      done(std::move(*outcome));
    }
  } catch (const pg::Error& e) {
    return lost(e.what());
  }
  // Watched even while nothing is out, so a connection lost meanwhile is seen at once.
  watch_read();
}

void PgPipeline::lost(const std::string& why) {
  log::warn("postgresql: admission connection lost; its waiting requests fail, the next ones "
            "connect again",
            {{"error", why}});
  drop();
  auto out = std::move(out_);
  out_.clear();
  for (auto& done : out) done({{}, pg::Error("", why)});
  // What was asked for but not sent yet goes out on a new connection.
  if (!asked_.empty() && !send_posted_) {
    send_posted_ = true;
    net::post(ioc_, [this] { send(); });
  }
}

void PgPipeline::drop() {
  ++gen_;
  reading_ = writing_ = false;
  // The descriptor belongs to libpq, which closes it.
  if (sock_.is_open()) sock_.release();
  conn_.reset();
}

}  // namespace qv
