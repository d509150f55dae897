/*
 * Tracks the participants of one room, where one person may hold several participants at once.
 * join and leave report whether the person's first participant arrived or their last one left.
 * people lists each person once.
 */
#include "room.hpp"

#include <algorithm>
#include <unordered_set>

namespace qv {

// The check runs before the push, so a second participant for the same person returns false. The
// participant is added either way.
bool Room::join(std::shared_ptr<Participant> p) {
  bool fresh = std::none_of(parts_.begin(), parts_.end(),
                            [&](const auto& q) { return q->person() == p->person(); });
  parts_.push_back(std::move(p));
  return fresh;
}

// Returns false for a participant not in the room, and true only when no other participant of the
// same person remains.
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

}  // namespace qv
