// A room's WebSocket: a participant that frames its own messages, so everything queued for one
// socket goes out in a single write.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "hub.hpp"

namespace qv {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(const std::string& key);

// A text or control frame header for a payload of `size` bytes (server frames are unmasked).
std::string frame_header(unsigned char opcode, size_t size);

class RoomSocket : public Participant, public std::enable_shared_from_this<RoomSocket> {
 public:
  using tcp = boost::asio::ip::tcp;

  RoomSocket(tcp::socket&& socket, RoomHub& hub, const SocketGrant& grant);

  // Answers the upgrade with `accept` (the Sec-WebSocket-Accept value), seats the socket and reads.
  void start(const std::string& accept);

  void deliver(const Message& msg) override;
  void close(uint16_t code, const std::string& reason) override;

 private:
  struct Out {
    std::array<char, 10> head;
    size_t head_size;
    Message body;
  };

  void push_locked(unsigned char opcode, Message body);
  void do_read();
  void on_read(boost::system::error_code ec, size_t n);
  bool parse();  // handles complete frames in the buffer; false when the socket must end
  void message(std::string&& text);
  void do_write();
  void on_write(boost::system::error_code ec, size_t count);
  void arm_idle();
  void finish();

  tcp::socket socket_;
  RoomHub& hub_;
  RoomSeat seat_;
  boost::asio::steady_timer idle_;

  // Read side: only touched on the socket's strand.
  std::vector<char> in_;
  size_t in_used_ = 0;
  std::string partial_;  // a fragmented message so far
  bool in_message_ = false;
  bool partial_text_ = false;
  bool heard_ = true;    // something arrived since the last idle check
  bool pinged_ = false;  // a ping went out and nothing came back yet
  bool seated_ = false;
  bool finished_ = false;

  // Write side: deliveries come from any thread.
  std::mutex mu_;
  std::deque<Out> queue_;
  size_t in_flight_ = 0;  // queued frames that the current write carries
  bool writing_ = false;
  bool closing_ = false;  // a close frame is queued; nothing more goes after it
  bool ended_ = false;
};

}  // namespace qv
