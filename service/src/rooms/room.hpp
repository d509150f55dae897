// A live room as a plain object: who is connected, and handing messages to them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv {

using Message = std::shared_ptr<const std::string>;

// One connected socket, seen from the room. Implementations only queue what they are given.
class Participant {
 public:
  // `address` is where the socket comes from (one /64 for IPv6); `owner` when its person owns
  // the room.
  Participant(std::string person, std::string name, std::string key, std::string address = "",
              bool owner = false)
      : person_(std::move(person)),
        name_(std::move(name)),
        key_(std::move(key)),
        address_(std::move(address)),
        owner_(owner) {}
  virtual ~Participant() = default;
  virtual void deliver(const Message& msg) = 0;
  virtual void close(uint16_t code, const std::string& reason) = 0;
  // The same, once the requests that already arrived are answered (at a restart).
  virtual void close_after_input(uint16_t code, const std::string& reason) { close(code, reason); }

  const std::string& person() const { return person_; }
  const std::string& name() const { return name_; }
  const std::string& key() const { return key_; }
  const std::string& address() const { return address_; }
  bool owner() const { return owner_; }
  // The room's version its greeting showed: changes up to it are not sent again.
  int64_t seen() const { return seen_; }
  void set_seen(int64_t v) { seen_ = v; }

 private:
  std::string person_, name_, key_, address_;
  bool owner_;
  int64_t seen_ = 0;
};

// Puts a room's changes back into version order, whatever order they arrive in: each version
// once, none skipped while it may still come. Not thread-safe (the room's lock covers it).
class RoomOrder {
 public:
  // How many later versions wait behind a missing one before it is given up.
  static constexpr size_t kMaxHeld = 1024;

  // Versions up to `v` are known already.
  void start_after(int64_t v);
  bool started() const { return started_; }
  // Takes the change at version `v`; answers the changes now due, in order. A version that
  // was handed out already answers nothing.
  std::vector<std::pair<int64_t, Message>> take(int64_t v, Message text);
  // The first missing version while later ones wait.
  std::optional<int64_t> gap() const;
  // Gives up the missing versions before the first waiting one; answers what is then due.
  std::vector<std::pair<int64_t, Message>> skip_gap();
  int64_t next() const { return next_; }

 private:
  std::vector<std::pair<int64_t, Message>> drain();
  bool started_ = false;
  int64_t next_ = 1;
  std::map<int64_t, Message> held_;
};

// How many sockets a room lets in. Keys cost nothing, so the bound per address is the one that
// holds against a stranger; the owner's sockets count against neither it nor the room's.
struct SocketLimits {
  size_t per_room = 1000;
  size_t per_device = 4;
  size_t per_person = 8;
  size_t per_address = 16;
};

enum class Admission { kIn, kDeviceFull, kPersonFull, kAddressFull, kRoomFull };

// The sockets already in a room that count against one more like a given one: of its device,
// of its person, from its address (not the owner's), and all but the owner's.
struct SocketCounts {
  int64_t device = 0, person = 0, address = 0, others = 0;
};
Admission admission(const SocketCounts& c, const Participant& p, const SocketLimits& limits);

// Not thread-safe: the hub holds the room's lock around every call.
class Room {
 public:
  // Whether one more socket like `p` fits.
  Admission admit(const Participant& p, const SocketLimits& limits) const {
    return admission(count(p), p, limits);
  }
  SocketCounts count(const Participant& p) const;
  bool has(const Participant* p) const;
  // Adds a socket; true when its person was not present before.
  bool join(std::shared_ptr<Participant> p);
  // Removes a socket; true when it was its person's last one.
  bool leave(const Participant* p);
  void deliver(const Message& msg);
  template <typename Pred>
  void deliver_if(const Message& msg, Pred pred) {
    for (auto& p : parts_)
      if (pred(*p)) p->deliver(msg);
  }
  // The people present, each once, in the order they arrived: [{id, name}].
  nlohmann::json people() const;
  size_t size() const { return parts_.size(); }
  const std::vector<std::shared_ptr<Participant>>& participants() const { return parts_; }

 private:
  std::vector<std::shared_ptr<Participant>> parts_;
};

}  // namespace qv
