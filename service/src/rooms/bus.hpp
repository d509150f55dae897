// What every instance of the service must hear, itself included: room changes in each room's
// order, who is present, and which sockets to close.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rooms/room.hpp"

namespace qv {

namespace sql {
class Db;
}

// One room change as its sockets receive it, at the room's version `v`; or, with `v` 0, a
// notice for the sockets of `people` now, which the devices reached have had.
struct RoomEvent {
  std::string room;
  int64_t v = 0;
  Message text;
  std::vector<std::string> people;
  std::string notice;
};

// Whose sockets to close, wherever they are.
struct CloseOrder {
  enum class Who { kRoom, kPerson, kDevice, kMember };
  Who who = Who::kRoom;
  std::string room;  // kRoom, kMember
  std::string id;    // the person (kPerson, kMember) or the device key (kDevice)
  uint16_t code = 0;
  std::string reason;

  bool matches(const std::string& in_room, const Participant& p) const;
  // The compact text that travels between instances, and back; nullopt for what isn't one.
  std::string encode() const;
  static std::optional<CloseOrder> decode(std::string_view text);
};

class Bus {
 public:
  struct Handlers {
    std::function<void(const RoomEvent&)> room;
    std::function<void(const CloseOrder&)> close;
    // Another instance's people in `room` changed.
    std::function<void(const std::string& room)> presence;
    // Events may have been lost (a dropped connection): every live room catches up.
    std::function<void()> resync;
    // An operator command was logged: read the log now.
    std::function<void()> operator_log;
  };
  virtual ~Bus() = default;
  // Whether other instances may be listening (else nothing needs recording).
  virtual bool shared() const = 0;

  // Who hears; an empty set stops delivery (before the hearer goes).
  void listen(Handlers h) {
    std::lock_guard lock(mu_);
    h_ = std::move(h);
  }
  // Inside the transaction that made the change: once it commits, other instances hear it.
  // This instance delivers its own changes itself.
  virtual void record(sql::Db& db, const RoomEvent& e) = 0;
  // Events of `room` from version `from` on that this instance may have missed, in order.
  virtual std::vector<RoomEvent> missed(const std::string& room, int64_t from) = 0;
  // A notice (`v` 0) for every instance; this one has delivered it when the call returns.
  virtual void send(const RoomEvent& e) = 0;
  // Reaches every instance; this one has acted on it when the call returns.
  virtual void close(const CloseOrder& c) = 0;
  // This instance's people in `room`, as they now are; answers everyone present, this
  // instance's people first, each person once.
  virtual nlohmann::json people(const std::string& room, const nlohmann::json& here) = 0;
  // Whether one more socket like `p` fits in `room`, whose sockets on this instance are `here`,
  // counting those of every instance; one let in counts until `left` (or its instance is gone).
  virtual Admission admit(const std::string& room, const Participant& p, const Room& here,
                          const SocketLimits& limits) {
    (void)room;
    return here.admit(p, limits);
  }
  virtual void left(const std::string& room, const Participant& p) {
    (void)room;
    (void)p;
  }
  // Housekeeping on the periodic tick.
  virtual void sweep(int64_t now) { (void)now; }

 protected:
  template <typename F>
  void hear(F&& f) {
    std::lock_guard lock(mu_);
    f(h_);
  }

 private:
  std::mutex mu_;  // held while a handler runs, so `listen({})` waits for it to finish
  Handlers h_;
};

// One instance alone: nothing travels, everything is heard at once.
class LocalBus : public Bus {
 public:
  bool shared() const override { return false; }
  void record(sql::Db&, const RoomEvent&) override {}
  std::vector<RoomEvent> missed(const std::string&, int64_t) override { return {}; }
  void send(const RoomEvent& e) override {
    hear([&](Handlers& h) {
      if (h.room) h.room(e);
    });
  }
  void close(const CloseOrder& c) override {
    hear([&](Handlers& h) {
      if (h.close) h.close(c);
    });
  }
  nlohmann::json people(const std::string&, const nlohmann::json& here) override { return here; }
};

}  // namespace qv
