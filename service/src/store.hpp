// Everything the service keeps, in one SQLite database, behind one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json_reader.hpp"
#include "settings.hpp"
#include "sqlite.hpp"
#include "zip.hpp"

namespace qv {

using json = nlohmann::json;

// The signer of a request, once its key is known.
struct Actor {
  std::string key;
  std::string person;
  std::string role;  // "full" or "agent"
  std::string name;  // the device's name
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

class Store {
 public:
  Store(const std::string& path, const Settings& settings);

  // People and devices.
  Actor authenticate(const std::string& key, int64_t now);
  std::string profile(const Actor& a);  // JSON text
  json set_display_name(const Actor& a, const std::string& name);
  // As JSON text: synced and room values appear exactly as they were sent.
  std::string export_person(const Actor& a, int64_t now);
  void delete_person(const Actor& a, int64_t now);
  void remove_device(const Actor& a, const std::string& key, int64_t now);
  std::string display_name(const std::string& person);

  // Linking.
  json create_link(const Actor& a, int64_t now);
  json pending_links(const Actor& a, int64_t now);
  json claim_link(const Actor& a, const json& body, int64_t now);
  json link_status(const Actor& a, const std::string& id, int64_t now);
  LinkMove approve_link(const Actor& a, const std::string& id, int64_t now);
  void deny_link(const Actor& a, const std::string& id, int64_t now);

  // Blocks.
  json blocks(const Actor& a);
  void block(const Actor& a, const std::string& person, int64_t now);
  void unblock(const Actor& a, const std::string& person);
  std::unordered_set<std::string> blockers_of(const std::string& person);

  // Cartridges.
  json list_carts(const Actor& a, int64_t now);
  json create_cart(const Actor& a, const std::string& name, int64_t now);
  json add_version(const Actor& a, const std::string& id, const std::vector<zip::File>& files,
                   int64_t now);
  CartOpen open_cart(const Actor& a, const std::string& id, std::optional<int64_t> version,
                     int64_t now);
  json mark_used(const Actor& a, const std::string& id, int64_t now);
  std::vector<std::string> delete_cart(const Actor& a, const std::string& id);  // rooms removed
  json cart_meta(const std::string& id);
  json copy_cart(const Actor& a, const std::string& id, int64_t now);
  void publish_request(const Actor& a, const std::string& id, const json& body, int64_t now);
  void report(const Actor& a, const json& body, int64_t now);
  void signal(const std::string& kind, const std::string& detail, int64_t now);
  json history(const Actor& a, const std::string& id);
  json restore(const Actor& a, const std::string& id, int64_t version);
  json keep(const Actor& a, const std::string& id, int64_t version, int64_t now);
  json discard(const Actor& a, const std::string& id, int64_t version, int64_t now);
  std::string package(const Actor& a, const std::string& id, int64_t version);
  // A file for the files host; nullopt when the cartridge, version or file is gone or taken down.
  std::optional<std::string> file(const std::string& cart, int64_t version,
                                  const std::string& path);
  // A file of a published version, for public icons and demo pages.
  std::optional<std::string> public_file(const std::string& cart, int64_t version,
                                         const std::string& path);
  std::optional<PublicCart> public_cart(const std::string& id);

  // Studio edits.
  json list_edits(const Actor& a, const std::string& cart);
  json create_edit(const Actor& a, const std::string& cart, const json& body, int64_t now);
  json get_edit(const Actor& a, const std::string& cart, const std::string& edit);
  json stop_edit(const Actor& a, const std::string& cart, const std::string& edit, int64_t now);
  json agent_waiting(const Actor& a);
  json agent_claim(const Actor& a, const std::string& edit, int64_t now);
  json agent_log(const Actor& a, const std::string& edit, const std::string& step, int64_t now);
  json agent_draft(const Actor& a, const std::string& edit, const std::vector<zip::File>& files,
                   const std::string& summary, int64_t now);
  json agent_fail(const Actor& a, const std::string& edit, const std::string& error, int64_t now);

  // The service's own AI: edits with `brain` "ai" wait as "queued" until a worker claims one.
  // The oldest queued edit of someone with no other claimed one, while fewer than
  // `max_running` are claimed service-wide.
  std::optional<AiJob> ai_claim(int max_running, int64_t now);
  std::vector<zip::File> version_files(const std::string& cart, int64_t version);
  // Whether a claimed edit still runs ("queued" or "working"); stopped or failed ones don't.
  bool ai_running(const std::string& edit);
  // A claimed edit gets its first answer: "queued" becomes "working". False once it ended.
  bool ai_start(const std::string& edit, int64_t now);
  // Appends a step; false once the edit ended.
  bool ai_log(const std::string& edit, const std::string& step, int64_t now);
  // Stores the checked files as the edit's draft; nullopt when the edit ended meanwhile.
  std::optional<json> ai_draft(const std::string& edit, const std::vector<zip::File>& files,
                               const std::string& summary, int64_t now);
  void ai_fail(const std::string& edit, const std::string& error, int64_t now);
  // At start: claimed edits that were working fail, queued ones wait to be claimed again.
  void ai_recover(int64_t now);

  // Rooms.
  json list_rooms(const Actor& a);
  json create_room(const Actor& a, const std::string& cart, int64_t now);
  json join_room(const Actor& a, const std::string& code, int64_t now);
  json invite(const Actor& a, const std::string& room, int64_t now);
  json pending_members(const Actor& a, const std::string& room);
  void approve_member(const Actor& a, const std::string& room, const std::string& person);
  void deny_member(const Actor& a, const std::string& room, const std::string& person);
  void room_settings(const Actor& a, const std::string& room, const json& body);
  void leave_room(const Actor& a, const std::string& room);
  // As JSON text: items carry their values exactly as they were set.
  std::string snapshot(const Actor& a, const std::string& room, int64_t now);
  RoomSeat seat(const Actor& a, const std::string& room);
  std::vector<RoomEntry> room_items(const std::string& room);
  // Writes answer the room's new version; they throw ApiError when the room can't take them.
  int64_t set_item(const std::string& room, const std::string& key, const std::string& value,
                   const std::string& by, int64_t now);
  std::optional<int64_t> delete_item(const std::string& room, const std::string& key,
                                     const std::string& by, int64_t now);
  Reminder add_reminder(const std::string& room, int64_t at, const std::string& title,
                        const std::string& body, const std::string& by, int64_t now);
  std::vector<Reminder> reminders(const std::string& room);
  bool delete_reminder(const std::string& room, const std::string& id);
  std::vector<std::string> rooms_of_cart(const std::string& cart);
  std::vector<std::string> owned_rooms(const std::string& person);

  // Personal sync.
  // `changes` as the body sent it; each value is kept as its exact text.
  json push(const Actor& a, const std::string& cart_key, const JsonValue& changes, int64_t now);
  // A page of changes as JSON text, values exactly as they were sent.
  std::string pull(const Actor& a, const std::string& cart_key, int64_t since);

  // Operator commands (also run from a second process on the same folder).
  std::vector<std::string> takedown(const std::string& cart, const std::string& reason,
                                    int64_t now);
  void restore_cart(const std::string& cart);
  void freeze(const std::string& room, int64_t now);
  void unfreeze(const std::string& room);
  std::vector<OperatorEvent> operator_events_since(int64_t id);
  int64_t last_operator_event();

  Sweep sweep(int64_t now);

  // ---- Notices (store_notices.cpp) ----
  // Each waits for every full device of its people until that device has had it, live or
  // fetched, or until `notice_keep` has passed.
  // A notification in `room` for its members (`to_from`: the sender too), leaving out those
  // who blocked `from`.
  Notice add_notice(const std::string& room, const std::string& kind, const std::string& title,
                    const std::string& body, const std::string& from, bool to_from, int64_t now);
  // Due reminders of live rooms become notices for the members, in the transaction that removes
  // them, so each fires once.
  std::vector<Notice> fire_reminders(int64_t now);
  // These devices had the notice on a socket.
  void notice_had(const std::string& notice, const std::vector<std::string>& keys);
  // What waits for the device, oldest first: {"notices": [...]}.
  json waiting_notices(const Actor& a, int64_t now);
  // The device had these notices.
  void notices_seen(const Actor& a, const std::vector<std::string>& ids);
  // Drops what is past `notice_keep` or waits for nobody, and a device's oldest past its bound;
  // answers how many notices went.
  size_t prune_notices(int64_t now);

  // The secret that signs cartridge addresses; made once per data folder.
  std::string file_key();

 private:
  json cart_record(sql::Stmt& row, int64_t now);
  json edit_record(sql::Stmt& row);
  json room_record(sql::Stmt& row, const std::string& person);
  struct CartRow {
    std::string id, owner, name;
    int64_t version = 0;
    bool taken_down = false;
  };
  CartRow owned_cart(const Actor& a, const std::string& id);
  void require_member(const std::string& room, const std::string& person);
  void require_owner(const std::string& room, const std::string& person);
  // Refuses a person and a room's owner when either blocked the other.
  void require_unblocked(const std::string& owner, const std::string& person);
  // Storage bounds, checked under the lock before a write: one quota per person over cartridge
  // versions, synced values and room values; cartKeys per person; bytes per room.
  int64_t used_bytes(const std::string& person);
  void check_quota(const std::string& person, int64_t adding);
  void check_sync_quota(const std::string& person, const std::string& cart_key,
                        const std::vector<std::pair<std::string, int64_t>>& writes);
  void check_room_quota(const std::string& room, const std::string& key, int64_t value_bytes,
                        const std::string& by);
  int64_t next_seq(int64_t n);
  void restamp_store(const std::string& person);
  json edit_by_id(const std::string& id);
  json ai_status() const;
  // Stores `files` as a draft of the edit's cartridge, replacing an older ready draft.
  json save_draft(const std::string& edit, const std::string& cart, const std::string& person,
                  const std::vector<zip::File>& files, const std::string& summary, int64_t now);

  struct KnownDevice {
    Actor actor;
    int64_t last_seen;
  };
  std::mutex mu_;
  std::unordered_map<std::string, KnownDevice> devices_;
  sql::Db db_;
  Settings s_;
  int64_t store_seq_ = 0;
};

}  // namespace qv
