// A room's WebSocket: a participant that frames its own messages, so everything queued for one
// socket goes out in a single write.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "net/ws_frame.hpp"
#include "rooms/hub.hpp"

namespace qv {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(const std::string& key);

// The largest message a room socket takes: a room value of 256 kB plus the request around it.
inline constexpr ws::Limits kRoomSocketLimits{320 * 1024};

class RoomSocket : public Participant, public std::enable_shared_from_this<RoomSocket> {
 public:
  using tcp = boost::asio::ip::tcp;

  RoomSocket(tcp::socket&& socket, RoomHub& hub, const SocketGrant& grant);

  // Answers the upgrade with `accept` (the Sec-WebSocket-Accept value), seats the socket and reads.
  // `slot` is the connection's place among the service's open connections, held until the end.
  void start(const std::string& accept, std::shared_ptr<void> slot = nullptr);

  void deliver(const Message& msg) override;
  void close(uint16_t code, const std::string& reason) override;
  void close_after_input(uint16_t code, const std::string& reason) override;

 private:
  struct Out {
    std::array<char, 10> head;
    size_t head_size;
    Message body;
  };

  // Queues a frame; past the queue's limits the socket is dropped instead (false).
  bool push_locked(unsigned char opcode, Message body);
  void drop_locked();
  void do_read();
  void on_readable(boost::system::error_code ec);
  // Reads and handles what has arrived; false when the socket is at its end.
  bool read_arrived();
  bool step(ws::Step&& s);  // false once reading stops
  // Hands the messages of one read to the hub together, so their writes share a commit.
  void handle_messages();
  void failed(const std::exception& e);
  void do_write();
  void on_write(boost::system::error_code ec, size_t count);
  void arm_idle();
  void finish();

  tcp::socket socket_;
  RoomHub& hub_;
  RoomSeat seat_;
  std::shared_ptr<void> slot_;
  boost::asio::steady_timer idle_;

  // Read side: only touched on the socket's own thread. Bytes are read into that thread's
  // scratch buffer once the socket is readable; only a frame's unfinished part is kept here.
  ws::Reader reader_;
  ws::Inbox inbox_;
  std::vector<std::string> messages_;  // whole messages of the current read
  bool discarding_ = false;            // a close started: input is read only to see the peer's end
  bool heard_ = true;                  // something arrived since the last idle check
  bool pinged_ = false;                // a ping went out and nothing came back yet
  bool seated_ = false;
  bool finished_ = false;

  // Write side: deliveries come from any thread.
  std::mutex mu_;
  std::deque<Out> queue_;
  size_t queued_bytes_ = 0;
  size_t in_flight_ = 0;  // queued frames that the current write carries
  bool writing_ = false;
  bool closing_ = false;  // a close frame is queued; nothing more goes after it
  bool ended_ = false;
};

}  // namespace qv
