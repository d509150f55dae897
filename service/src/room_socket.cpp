/*
 * Speaks the server side of WebSocket over an asio socket. start writes the 101 answer, then
 * attaches to the hub, arms the idle timer and begins reading. Reads accumulate in in_; parse
 * decodes every complete frame and passes finished text messages to the hub. deliver and close may
 * come from any thread and append frames to queue_ under mu_. One do_write/on_write chain at a
 * time drains up to kMaxBatch frames per gather write and stops sending once a close frame is out.
 * finish tears everything down once.
 */
#include "room_socket.hpp"

#include <openssl/sha.h>

#include <iostream>

#include "crypto.hpp"
#include "util.hpp"

namespace qv {

namespace net = boost::asio;

namespace {

const size_t kMaxMessage = 320 * 1024;  // a room value of 256 kB plus the request around it
const size_t kMaxQueue = 8192;          // a socket this far behind is dropped
const size_t kMaxBatch = 256;           // frames in one gather write
const auto kIdleCheck = std::chrono::seconds(30);

// Opcodes of the low nibble of a frame's first byte; 8 and above are control frames.
enum : unsigned char { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

}  // namespace

// The key joined to the handshake's fixed suffix, hashed with SHA-1 and base64-encoded, as the
// client expects back.
std::string websocket_accept(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return crypto::b64_encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// FIN is always set. Size 100 gives 2 bytes; size 300 gives 126 then 0x01 0x2C, 4 bytes; size
// 70000 gives 127 and eight big-endian bytes, 10 bytes, the most Out::head holds.
std::string frame_header(unsigned char opcode, size_t size) {
  std::string h;
  h += static_cast<char>(0x80 | opcode);
  if (size < 126) {
    h += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    h += static_cast<char>(126);
    h += static_cast<char>((size >> 8) & 0xFF);
    h += static_cast<char>(size & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      h += static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xFF);
  }
  return h;
}

RoomSocket::RoomSocket(tcp::socket&& socket, RoomHub& hub, const SocketGrant& grant)
    : Participant(grant.seat.person, grant.seat.name, grant.actor.key),
      socket_(std::move(socket)),
      hub_(hub),
      seat_(grant.seat),
      idle_(socket_.get_executor()),
      in_(16 * 1024) {}

void RoomSocket::start(const std::string& accept) {
  auto reply = std::make_shared<const std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\nServer: quorvane-service\r\n\r\n");
  net::async_write(socket_, net::buffer(*reply),
                   [self = shared_from_this(), reply](boost::system::error_code ec, size_t) {
                     // A failed answer ends the socket before it is seated, so finish skips
                     // detach.
                     if (ec) return self->finish();
                     self->seated_ = true;
                     // The greeting goes into the queue first, so it is the first frame out.
                     if (!self->hub_.attach(self->seat_, self)) self->close(1013, "room full");
                     self->arm_idle();
                     self->do_read();
                   });
}

// The caller must hold mu_. writing_ lets only the first push start a write chain; the chain is
// posted rather than run here because callers hold the lock that do_write takes.
void RoomSocket::push_locked(unsigned char opcode, Message body) {
  Out o;
  std::string h = frame_header(opcode, body->size());
  std::copy(h.begin(), h.end(), o.head.begin());
  o.head_size = h.size();
  o.body = std::move(body);
  queue_.push_back(std::move(o));
  if (!writing_) {
    writing_ = true;
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->do_write(); });
  }
}

void RoomSocket::deliver(const Message& msg) {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return;
  // At 8192 queued frames the socket is marked ended, so later deliveries and writes stop. Closing
  // the socket is posted to its executor, which also fails any read in progress.
  if (queue_.size() >= kMaxQueue) {
    // Too slow to keep up: drop it rather than hold everyone's memory.
    ended_ = true;
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
    return;
  }
  push_locked(kText, msg);
}

// Ignored after an earlier close or end. The code goes first, big-endian, and the reason is cut to
// 120 bytes, so the payload stays within a control frame's 125-byte limit.
void RoomSocket::close(uint16_t code, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return;
  closing_ = true;
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason.substr(0, 120);
  push_locked(kClose, std::make_shared<const std::string>(std::move(payload)));
}

void RoomSocket::do_write() {
  std::vector<net::const_buffer> bufs;
  {
    std::lock_guard lock(mu_);
    if (ended_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    // With 300 frames queued, this write carries 256 of them in 512 buffers; the other 44 go in
    // the next round.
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
    // On any error, or when the socket ended meanwhile, the queue is dropped and the chain stops.
    if (ec || ended_) {
      ended_ = true;
      writing_ = false;
      queue_.clear();
      return;
    }
    for (size_t i = 0; i < in_flight_; ++i) {
      // A close frame's header byte is 0x88, FIN with opcode 8; frames queued after it are
      // discarded.
      if (queue_.front().head[0] == static_cast<char>(0x80 | kClose)) sent_close = true;
      queue_.pop_front();
    }
    in_flight_ = 0;
    if (sent_close) {
      ended_ = true;
      writing_ = false;
      queue_.clear();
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

// Runs every 30 seconds. A check that finds nothing heard sends one ping, and the next check that
// still finds nothing closes the socket, so a silent peer lasts at most two further checks.
void RoomSocket::arm_idle() {
  idle_.expires_after(kIdleCheck);
  idle_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->finished_) return;
    if (!self->heard_) {
      if (self->pinged_) {
        // Silent through a whole ping: the other side is gone.
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      self->pinged_ = true;
      std::lock_guard lock(self->mu_);
      if (!self->ended_ && !self->closing_)
        self->push_locked(kPing, std::make_shared<const std::string>());
    }
    self->heard_ = false;
    self->arm_idle();
  });
}

void RoomSocket::do_read() {
  // The buffer doubles only when full, up to kMaxMessage plus 64 kB: from 16 kB it grows to 32,
  // 64, 128 and 256 kB, then 384 kB.
  if (in_used_ == in_.size()) in_.resize(std::min(in_.size() * 2, kMaxMessage + 64 * 1024));
  socket_.async_read_some(net::buffer(in_.data() + in_used_, in_.size() - in_used_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            self->on_read(ec, n);
                          });
}

void RoomSocket::on_read(boost::system::error_code ec, size_t n) {
  if (ec) return finish();
  // Any bytes at all count as life, so the idle check resets.
  in_used_ += n;
  heard_ = true;
  pinged_ = false;
  if (!parse()) return finish();
  do_read();
}

// Handles every complete frame, leaves a partial one in place and moves the unread bytes to the
// front. After queueing a close it returns true, so reading continues until the peer's answer or
// hang-up ends the socket.
bool RoomSocket::parse() {
  size_t pos = 0;
  auto* b = reinterpret_cast<unsigned char*>(in_.data());
  while (in_used_ - pos >= 2) {
    unsigned char b0 = b[pos], b1 = b[pos + 1];
    bool fin = b0 & 0x80, masked = b1 & 0x80;
    unsigned char op = b0 & 0x0F;
    uint64_t len = b1 & 0x7F;
    size_t head = 2;
    // 126 announces a 16-bit length and 127 a 64-bit length, each big-endian after the two fixed
    // bytes; if the extended length has not fully arrived, the loop waits.
    if (len == 126) {
      if (in_used_ - pos < 4) break;
      len = (static_cast<uint64_t>(b[pos + 2]) << 8) | b[pos + 3];
      head = 4;
    } else if (len == 127) {
      if (in_used_ - pos < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[pos + 2 + i];
      head = 10;
    }
    // Clients mask every frame; no extensions were agreed, so the reserved bits stay clear.
    if ((b0 & 0x70) || !masked) {
      close(1002, "protocol error");
      return true;
    }
    // The second test counts fragments already held, so a message split into pieces is bounded by
    // the same total.
    if (len > kMaxMessage || partial_.size() + len > kMaxMessage) {
      close(1009, "message too big");
      return true;
    }
    if (op >= 8 && (!fin || len > 125)) {
      close(1002, "protocol error");
      return true;
    }
    // A frame needs its header, a 4-byte mask and its payload: a 300-byte frame needs 4 + 4 + 300
    // = 308 bytes. If that exceeds the buffer, it grows now and the wait continues.
    if (in_used_ - pos < head + 4 + len) {
      if (head + 4 + len > in_.size()) in_.resize(head + 4 + len + 1024);
      // b is refreshed because the resize may have moved the data.
      b = reinterpret_cast<unsigned char*>(in_.data());
      break;
    }
    const unsigned char* mask = b + pos + head;
    std::string payload(len, '\0');
    const unsigned char* src = mask + 4;
    // Each payload byte is XORed with mask byte i mod 4.
    for (uint64_t i = 0; i < len; ++i) payload[i] = static_cast<char>(src[i] ^ mask[i & 3]);
    pos += head + 4 + len;

    if (op == kPing) {
      std::lock_guard lock(mu_);
      if (!ended_ && !closing_)
        push_locked(kPong, std::make_shared<const std::string>(std::move(payload)));
    } else if (op == kPong) {
      // Heard: nothing else to do.
    } else if (op == kClose) {
      // An empty close payload counts as 1000.
      uint16_t code = payload.size() >= 2
                          ? static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                  static_cast<unsigned char>(payload[1]))
                          : 1000;
      // Echo a code that may be sent back; anything else answers as a normal close.
      bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
                      (code >= 3000 && code <= 4999);
      close(sendable ? code : 1000, "");
      return true;
    } else if (op == kText || op == kBinary) {
      // A new data frame while a fragmented message is open breaks the sequence.
      if (in_message_) {
        close(1002, "protocol error");
        return true;
      }
      if (fin) {
        if (op == kText) message(std::move(payload));  // binary messages mean nothing here
      } else {
        in_message_ = true;
        partial_text_ = op == kText;
        partial_ = std::move(payload);
      }
    } else if (op == kCont) {
      if (!in_message_) {
        close(1002, "protocol error");
        return true;
      }
      partial_ += payload;
      if (fin) {
        in_message_ = false;
        std::string text = std::move(partial_);
        partial_.clear();
        if (partial_text_) message(std::move(text));
      }
    } else {
      close(1002, "protocol error");
      return true;
    }
  }
  // Moves any unparsed tail to the start of the buffer so the next read appends after it.
  if (pos > 0) {
    std::copy(in_.begin() + static_cast<long>(pos), in_.begin() + static_cast<long>(in_used_),
              in_.begin());
    in_used_ -= pos;
  }
  return true;
}

void RoomSocket::message(std::string&& text) {
  // Invalid UTF-8 closes the socket with 1007 instead of reaching the hub.
  if (!valid_utf8(text)) {
    close(1007, "not UTF-8");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return;
  }
  hub_.handle(seat_.room, *this, text, now_ms());
}

// Runs at most once: it detaches only a seated socket, closes the socket and marks it ended so
// queued deliveries stop.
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
  if (!writing_) queue_.clear();
}

}  // namespace qv
