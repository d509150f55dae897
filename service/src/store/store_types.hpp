// The values the storage hands to routes, the hub and the AI worker.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {

using json = nlohmann::json;

// The signer of a request, once its key is known.
struct Actor {
  std::string key;
  std::string person;
  std::string role;  // "full" or "agent"
  std::string name;  // the device's name
  // The person's revision as the request found it, on PostgreSQL; -1 when not known.
  int64_t rev = -1;
  bool agent() const { return role == "agent"; }
};

// What an approved link moved, so live sockets can be told.
struct LinkMove {
  std::string key;
  std::string old_person;
};

struct CartOpen {
  std::string cart;
  int64_t version;
  std::string entry;
};

struct PublicCart {
  std::string id, name;
  int64_t version = 0;
  std::optional<std::string> icon;
  bool taken_down = false;
  bool has_demo = false;
};

struct RoomEntry {
  std::string key;
  std::string value;  // JSON text
  int64_t v;
  std::string by;
  int64_t at;
  bool restored = false;  // written by a restore
  bool deleted = false;   // a restore's removal
};

// A socket's right to a room, checked when it connects.
struct RoomSeat {
  std::string room;
  std::string person;
  std::string name;  // the person's display name
  bool frozen = false;
  bool owner = false;
};

struct Reminder {
  std::string id, room, title, body, by;
  int64_t at;
};

// A room notification or a fired reminder, kept for the people it is for.
struct Notice {
  std::string id, room, kind, title, body, from;  // kind: "notify" or "reminder"
  int64_t at = 0;                                 // when it was sent, or due
  std::unordered_set<std::string> people;         // whom it is for
  std::string reminder;                           // the reminder it came from
};

// An edit the service's own AI has taken on.
struct AiJob {
  std::string edit, cart, cart_name, person, prompt;
  int64_t base_version = 0;
};

struct OperatorEvent {
  int64_t id;
  std::string kind, target;
};

// What a sweep removed, so live sockets can be closed.
struct Sweep {
  std::vector<std::string> rooms;
};

}  // namespace qv
