#include "rooms/room_socket.hpp"

#include <openssl/sha.h>

#include <iostream>

#include "base/crypto.hpp"
#include "base/util.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"

namespace qv {

namespace net = boost::asio;

namespace {

// A socket this far behind is dropped. Every frame counts, pongs and close frames too, so a peer
// that sends without reading can't grow the queue.
const size_t kMaxQueue = 8192;
const size_t kMaxQueueBytes = 16 * 1024 * 1024;
const size_t kMaxBatch = 256;  // frames in one gather write
const auto kIdleCheck = std::chrono::seconds(30);
const auto kCloseWait = std::chrono::seconds(5);  // a started close ends by then, answered or not

using ws::kClose;
using ws::kPing;
using ws::kPong;
using ws::kText;

}  // namespace

std::string websocket_accept(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return crypto::b64_encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

RoomSocket::RoomSocket(tcp::socket&& socket, RoomHub& hub, const SocketGrant& grant)
    : Participant(grant.seat.person, grant.seat.name, grant.actor.key, grant.address,
                  grant.seat.owner),
      socket_(std::move(socket)),
      hub_(hub),
      seat_(grant.seat),
      idle_(socket_.get_executor()),
      reader_(kRoomSocketLimits) {}

void RoomSocket::start(const std::string& accept, std::shared_ptr<void> slot) {
  slot_ = std::move(slot);
  // Reads are tried when the socket says it has bytes, and must never block then.
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return finish();
  auto reply = std::make_shared<const std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\nServer: quorvane-service\r\n\r\n");
  net::async_write(socket_, net::buffer(*reply),
                   [self = shared_from_this(), reply](boost::system::error_code ec, size_t) {
                     if (ec) return self->finish();
                     self->seated_ = true;
                     // The greeting goes into the queue first, so it is the first frame out.
                     try {
                       if (self->hub_.restarting())
                         self->close(1012, "service restart");
                       else if (!self->hub_.attach(self->seat_, self)) {
                         if (auto* m = ops::metrics()) m->limited("socket_cap");
                         self->close(1013, "too many sockets");
                       }
                     } catch (const std::exception& e) {
                       self->failed(e);
                     }
                     self->arm_idle();
                     self->do_read();
                   });
}

bool RoomSocket::push_locked(unsigned char opcode, Message body) {
  if (queue_.size() >= kMaxQueue || queued_bytes_ + body->size() > kMaxQueueBytes) {
    // Too slow to keep up: drop it rather than hold everyone's memory.
    if (auto* m = ops::metrics()) m->sockets_dropped.Increment();
    drop_locked();
    return false;
  }
  Out o;
  std::string h = ws::frame_header(opcode, body->size());
  std::copy(h.begin(), h.end(), o.head.begin());
  o.head_size = h.size();
  queued_bytes_ += body->size();
  o.body = std::move(body);
  queue_.push_back(std::move(o));
  if (!writing_) {
    writing_ = true;
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->do_write(); });
  }
  return true;
}

void RoomSocket::drop_locked() {
  ended_ = true;
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->finish(); });
}

void RoomSocket::deliver(const Message& msg) {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return;
  push_locked(kText, msg);
}

void RoomSocket::close(uint16_t code, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return;
  closing_ = true;
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason.substr(0, 120);
  if (!push_locked(kClose, std::make_shared<const std::string>(std::move(payload)))) return;
  // Whatever the peer does next, the socket ends by the deadline.
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->finished_) return;
    self->idle_.cancel();
    self->idle_.expires_after(kCloseWait);
    self->idle_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->finish();
    });
  });
}

void RoomSocket::do_write() {
  std::vector<net::const_buffer> bufs;
  {
    std::lock_guard lock(mu_);
    if (ended_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    in_flight_ = std::min(queue_.size(), kMaxBatch);
    bufs.reserve(in_flight_ * 2);
    for (size_t i = 0; i < in_flight_; ++i) {
      const Out& o = queue_[i];
      bufs.emplace_back(o.head.data(), o.head_size);
      bufs.emplace_back(o.body->data(), o.body->size());
    }
  }
  // The deque's elements stay put while only this strand pops them.
  net::async_write(
      socket_, bufs,
      [self = shared_from_this()](boost::system::error_code ec, size_t) { self->on_write(ec, 0); });
}

void RoomSocket::on_write(boost::system::error_code ec, size_t) {
  bool sent_close = false;
  {
    std::lock_guard lock(mu_);
    if (ec || ended_) {
      ended_ = true;
      writing_ = false;
      queue_.clear();
      queued_bytes_ = 0;
      return;
    }
    for (size_t i = 0; i < in_flight_; ++i) {
      if (queue_.front().head[0] == static_cast<char>(0x80 | kClose)) sent_close = true;
      queued_bytes_ -= queue_.front().body->size();
      queue_.pop_front();
    }
    in_flight_ = 0;
    if (sent_close) {
      ended_ = true;
      writing_ = false;
      queue_.clear();
      queued_bytes_ = 0;
    }
  }
  if (sent_close) {
    // Our close is out: the peer answers and hangs up; stop sending either way.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  do_write();
}

void RoomSocket::arm_idle() {
  idle_.expires_after(kIdleCheck);
  idle_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->finished_) return;
    if (!self->heard_) {
      if (self->pinged_) {
        // Silent through a whole ping: the other side is gone.
        return self->finish();
      }
      self->pinged_ = true;
      std::lock_guard lock(self->mu_);
      if (self->ended_ || self->closing_) return;  // the close deadline runs instead
      if (!self->push_locked(kPing, std::make_shared<const std::string>())) return;
    }
    self->heard_ = false;
    self->arm_idle();
  });
}

void RoomSocket::do_read() {
  // Waiting for bytes holds no buffer: an idle socket costs little.
  socket_.async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this()](boost::system::error_code ec) { self->on_readable(ec); });
}

void RoomSocket::on_readable(boost::system::error_code ec) {
  if (ec || finished_) return finish();
  if (!read_arrived()) return finish();
  // A full scratch may have left more behind; the wait answers at once then.
  do_read();
}

bool RoomSocket::read_arrived() {
  // One buffer per thread: a socket's handlers all run on its own thread, one at a time.
  thread_local std::array<char, 64 * 1024> scratch;
  boost::system::error_code ec;
  size_t n = socket_.read_some(net::buffer(scratch), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) return true;
  // The peer's end, an error, or a read that carried nothing all finish the socket.
  if (ec || n == 0) return false;
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    // Once a close has started, input is only waited through, never read.
    if (closing_) discarding_ = true;
  }
  if (ended) return false;
  if (!discarding_) {
    heard_ = true;
    pinged_ = false;
    inbox_.read(reader_, std::string_view(scratch.data(), n),
                [this](ws::Step&& s) { return step(std::move(s)); });
    handle_messages();
  }
  if (discarding_) inbox_.clear();
  return true;
}

void RoomSocket::close_after_input(uint16_t code, const std::string& reason) {
  // On the socket's own thread: requests already here get their replies before the close.
  net::post(socket_.get_executor(), [self = shared_from_this(), code, reason] {
    if (self->finished_) return;
    boost::system::error_code ec;
    while (!self->discarding_ && self->socket_.available(ec) > 0 && !ec)
      if (!self->read_arrived()) return self->finish();
    self->close(code, reason);
  });
}

bool RoomSocket::step(ws::Step&& s) {
  switch (s.kind) {
    case ws::Step::kNeedMore:
    case ws::Step::kNothing:
      break;
    case ws::Step::kMessage:
      messages_.push_back(std::move(s.payload));
      break;
    case ws::Step::kPing: {
      std::lock_guard lock(mu_);
      if (!ended_ && !closing_)
        push_locked(kPong, std::make_shared<const std::string>(std::move(s.payload)));
      break;
    }
    case ws::Step::kClose:
      handle_messages();
      close(s.code, "");
      discarding_ = true;
      break;
    case ws::Step::kFail:
      handle_messages();
      close(s.code, s.reason);
      discarding_ = true;
      break;
  }
  return !discarding_;
}

void RoomSocket::handle_messages() {
  if (messages_.empty()) return;
  bool gone;
  {
    std::lock_guard lock(mu_);
    gone = closing_ || ended_;
  }
  try {
    if (!gone) hub_.handle(seat_.room, *this, messages_, now_ms());
  } catch (const std::exception& e) {
    failed(e);
  }
  std::vector<std::string>().swap(messages_);  // an idle socket keeps nothing
}

// The database or the bus failed under this socket: it closes, the client comes back later,
// and every other socket carries on.
void RoomSocket::failed(const std::exception& e) {
  log::error("room socket failed", {{"error", e.what()}});
  close(1011, "server error");
}

void RoomSocket::finish() {
  if (finished_) return;
  finished_ = true;
  idle_.cancel();
  if (seated_) hub_.detach(seat_.room, this);
  boost::system::error_code ignored;
  socket_.close(ignored);
  std::lock_guard lock(mu_);
  ended_ = true;
  // A write still in flight points into the queue; its completion empties it.
  if (!writing_) {
    queue_.clear();
    queued_bytes_ = 0;
  }
}

}  // namespace qv
