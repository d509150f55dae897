/*
 * Implements a room's socket bookkeeping and the reordering of its versioned changes. count
 * tallies the sockets already present that match a newcomer, and admission checks those tallies
 * against the limits in a fixed order. join and leave report when a person first arrives or leaves
 * entirely. RoomOrder keeps out-of-order versions in a map and drains them, in sequence, from
 * next_ onward.
 */
#include "rooms/room.hpp"

#include <algorithm>
#include <unordered_set>

namespace qv {

SocketCounts Room::count(const Participant& p) const {
  SocketCounts c;
  for (const auto& q : parts_) {
    if (q->key() == p.key()) ++c.device;
    if (q->person() == p.person()) ++c.person;
    if (!q->owner()) {
      ++c.others;
      // Address matches are only counted for non-owner sockets, and never when the newcomer's
      // address is empty.
      if (!p.address().empty() && q->address() == p.address()) ++c.address;
    }
  }
  return c;
}

Admission admission(const SocketCounts& c, const Participant& p, const SocketLimits& limits) {
  // A limit is reached when the count already equals it: with per_device 4 and four sockets on
  // that key, a fifth is refused.
  auto full = [](int64_t n, size_t limit) { return n >= static_cast<int64_t>(limit); };
  if (full(c.device, limits.per_device)) return Admission::kDeviceFull;
  if (full(c.person, limits.per_person)) return Admission::kPersonFull;
  // Owners skip the address and room limits but still face the device and person limits.
  if (p.owner()) return Admission::kIn;
  if (full(c.address, limits.per_address)) return Admission::kAddressFull;
  if (full(c.others, limits.per_room)) return Admission::kRoomFull;
  return Admission::kIn;
}

bool Room::has(const Participant* p) const {
  return std::any_of(parts_.begin(), parts_.end(), [&](const auto& q) { return q.get() == p; });
}

bool Room::join(std::shared_ptr<Participant> p) {
  bool fresh = std::none_of(parts_.begin(), parts_.end(),
                            [&](const auto& q) { return q->person() == p->person(); });
  parts_.push_back(std::move(p));
  return fresh;
}

bool Room::leave(const Participant* p) {
  auto it = std::find_if(parts_.begin(), parts_.end(), [&](const auto& q) { return q.get() == p; });
  if (it == parts_.end()) return false;
  std::string person = (*it)->person();
  parts_.erase(it);
  return std::none_of(parts_.begin(), parts_.end(),
                      [&](const auto& q) { return q->person() == person; });
}

void Room::deliver(const Message& msg) {
  for (auto& p : parts_) p->deliver(msg);
}

nlohmann::json Room::people() const {
  nlohmann::json out = nlohmann::json::array();
  std::unordered_set<std::string> seen;
  for (const auto& p : parts_)
    if (seen.insert(p->person()).second) out.push_back({{"id", p->person()}, {"name", p->name()}});
  return out;
}

void RoomOrder::start_after(int64_t v) {
  started_ = true;
  next_ = v + 1;
  // Held versions up to v are discarded because they are already known.
  held_.erase(held_.begin(), held_.lower_bound(next_));
}

std::vector<std::pair<int64_t, Message>> RoomOrder::take(int64_t v, Message text) {
  // The first change taken sets next_ to its own version, so it drains at once.
  if (!started_) start_after(v - 1);
  if (v < next_) return {};
  held_.emplace(v, std::move(text));
  if (held_.size() > kMaxHeld) return skip_gap();
  return drain();
}

std::optional<int64_t> RoomOrder::gap() const {
  if (held_.empty()) return std::nullopt;
  return next_;
}

std::vector<std::pair<int64_t, Message>> RoomOrder::skip_gap() {
  if (!held_.empty()) next_ = held_.begin()->first;
  return drain();
}

std::vector<std::pair<int64_t, Message>> RoomOrder::drain() {
  std::vector<std::pair<int64_t, Message>> out;
  // Draining stops at the first gap: with next_ 5 and held {5,6,8}, it yields 5 and 6, leaving
  // next_ at 7 and 8 held.
  for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
    out.emplace_back(it->first, std::move(it->second));
    ++next_;
  }
  return out;
}

}  // namespace qv
