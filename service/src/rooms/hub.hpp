// All live rooms: seats sockets, runs their requests against the store, fans out events.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "rooms/bus.hpp"
#include "rooms/room.hpp"
#include "store/store.hpp"

namespace qv {

// Close codes the shell knows: 4001 means paused (it stops reconnecting).
inline constexpr uint16_t kClosePaused = 4001;
inline constexpr uint16_t kCloseGone = 4003;

// Rooms seen from this instance: its own sockets, and what the bus brings from the others.
class RoomHub {
 public:
  RoomHub(Store& store, Bus& bus, SocketLimits limits = {});
  // One instance alone, on a bus of its own.
  explicit RoomHub(Store& store, SocketLimits limits = {});
  ~RoomHub();
  RoomHub(const RoomHub&) = delete;
  RoomHub& operator=(const RoomHub&) = delete;

  // Greets the socket with the room's full state and seats it; a frozen room greets and
  // then closes it as paused. False, with nothing sent, when the socket doesn't fit.
  bool attach(const RoomSeat& seat, const std::shared_ptr<Participant>& p);
  void detach(const std::string& room, const Participant* p);
  // Request frames from a socket, in the order they came; the replies go back to it. Writes that
  // come together are stored in one transaction.
  void handle(const std::string& room, Participant& from, const std::vector<std::string>& frames,
              int64_t now);
  void handle(const std::string& room, Participant& from, std::string_view frame, int64_t now);
  // Runs `write` (a restore of the room's items, which fills in what it wrote) under the room's
  // lock, and hands its changes to the sockets here as restored; the bus tells other instances.
  json rewrite(const std::string& room, const std::function<json(std::vector<RoomEntry>&)>& write);
  // Turns reminders whose time has come into notices, and sends them to the sockets here.
  void fire_due(int64_t now);
  // Sends the people lists that crowded rooms were owed (on the periodic tick).
  void flush_presence();
  // Above this many sockets a room's presence is sent at most once per kPresenceQuiet ms: as a
  // crowd arrives, each list would go to everyone, and each is longer than the last.
  static constexpr size_t kPresenceCrowd = 32;
  static constexpr int64_t kPresenceQuiet = 100;

  // Closes the sockets the order names, on every instance; this one's are closed on return.
  void close(const CloseOrder& order);
  // Closes this instance's sockets of `room` only (each instance acts on operator commands
  // itself).
  void close_here(const std::string& room, uint16_t code, const std::string& reason);
  // Rooms with a socket here, and those sockets.
  struct Counts {
    size_t rooms = 0, sockets = 0;
  };
  Counts counts();
  // Closes every socket of this instance with `code` after what it was sent; answers how many.
  size_t close_all_here(uint16_t code, const std::string& reason);
  // After close_all_here: sockets opening now are closed as they arrive.
  bool restarting() const { return restarting_; }
  // Acts on the operator commands logged since the last look: this instance's sockets of frozen
  // rooms, and of the rooms of cartridges taken down, close as paused. The bus calls it as soon
  // as a command commits; the periodic tick calls it too, for a command the bus didn't bring.
  void follow_operator_log();
  // Whether other instances share the database (operator commands then come over the bus).
  bool shared() const { return bus_.shared(); }
  size_t sockets(const std::string& room);
  // Lets go of every socket (at shutdown, before their I/O context goes).
  void clear();

 private:
  struct Live {
    std::mutex mu;  // held across a write and its fan-out, and around `order`
    Room room;
    RoomOrder order;
    json shown = json::array();  // the people list these sockets were last told
    int64_t told_at = 0;         // when
    bool owed = false;           // a newer list waits for flush_presence
  };
  std::shared_ptr<Live> live(const std::string& room, bool create);
  // Sends a notice to the sockets of its people on every instance.
  void deliver_notice(const Notice& n, const std::string& from_name);
  json run(const std::string& room, Participant& from, const JsonValue& req, int64_t now);
  // Stores the waiting writes, hands their changes out and answers them; empties `writes`.
  void write(const std::string& room, Live& l, Participant& from,
             std::vector<std::pair<int64_t, ItemWrite>>& writes);
  // Hands a change to the room's sockets in version order, fetching what went missing.
  void changed(const std::string& room, Live& l, int64_t v, Message text);
  void heard(const RoomEvent& e);
  void apply(const CloseOrder& order);
  // Tells the room's sockets (but `except`) who is present, when that changed. A crowd hears at
  // most one list per moment: a newer one within it waits for flush_presence, unless `now`.
  void tell_presence(const std::string& room, Live& l, const Participant* except,
                     std::optional<json> known = std::nullopt, bool now = false);
  void resync();

  Store& store_;
  std::unique_ptr<Bus> own_bus_;
  Bus& bus_;
  SocketLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Live>> rooms_;
  std::unordered_set<std::string> owed_;  // rooms owed a people list; under mu_
  std::mutex op_mu_;                      // one reader of the operator log at a time
  int64_t last_op_ = 0;
  std::atomic<bool> restarting_{false};
};

// Event texts, built by hand around values that are already JSON text.
std::string change_event(std::string_view key, std::string_view value, int64_t v,
                         std::string_view by, int64_t at, bool deleted, bool restored = false);
std::string hello_event(const std::vector<RoomEntry>& items, const json& people, const json& me,
                        const std::string& room);

}  // namespace qv
