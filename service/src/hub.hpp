// All live rooms: seats sockets, runs their requests against the store, fans out events.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "room.hpp"
#include "store.hpp"

namespace qv {

// Close codes the shell knows: 4001 means paused (it stops reconnecting).
inline constexpr uint16_t kClosePaused = 4001;
inline constexpr uint16_t kCloseGone = 4003;

class RoomHub {
 public:
  explicit RoomHub(Store& store, SocketLimits limits = {}) : store_(store), limits_(limits) {}

  // Greets the socket with the room's full state and seats it; a frozen room greets and
  // then closes it as paused. False, with nothing sent, when the socket doesn't fit.
  bool attach(const RoomSeat& seat, const std::shared_ptr<Participant>& p);
  void detach(const std::string& room, const Participant* p);
  // One request frame from a socket; the reply goes back to it.
  void handle(const std::string& room, Participant& from, std::string_view text, int64_t now);
  // Turns reminders whose time has come into notices, and sends them to the sockets here.
  void fire_due(int64_t now);

  void close_room(const std::string& room, uint16_t code, const std::string& reason);
  // Closes every socket for which `pred` holds, in every room.
  void close_where(const std::function<bool(const Participant&)>& pred, uint16_t code,
                   const std::string& reason);
  void close_in_room(const std::string& room, const std::string& person, uint16_t code,
                     const std::string& reason);
  size_t sockets(const std::string& room);
  // Lets go of every socket (at shutdown, before their I/O context goes).
  void clear();

 private:
  struct Live {
    std::mutex mu;  // held across a write and its fan-out, so every socket sees one order
    Room room;
  };
  std::shared_ptr<Live> live(const std::string& room, bool create);
  void drop_if_empty(const std::string& room);
  // Sends a notice to the sockets of its people in this room and marks their devices as served.
  void deliver_notice(Live& l, const Notice& n, const std::string& from_name);
  json run(const std::string& room, Live& live, Participant& from, const JsonValue& req,
           int64_t now);

  Store& store_;
  SocketLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Live>> rooms_;
};

// Event texts, built by hand around values that are already JSON text.
std::string change_event(std::string_view key, std::string_view value, int64_t v,
                         std::string_view by, int64_t at, bool deleted);
std::string hello_event(const std::vector<RoomEntry>& items, const json& people, const json& me,
                        const std::string& room);

}  // namespace qv
