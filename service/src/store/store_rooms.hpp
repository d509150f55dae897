// Live rooms: their members, invites, items and reminders.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/store_core.hpp"

namespace qv {

class History;

// Called inside the transaction of every room item write, just before it commits: `value` is
// "null" for a removal.
using RoomWriteHook =
    std::function<void(sql::Db& db, const std::string& room, const RoomEntry& entry, bool deleted)>;

// One write of a batch: a set of `key` to `value` (JSON text), or a removal.
struct ItemWrite {
  std::string key, value;
  bool deleted = false;
  std::string by;
  int64_t at = 0;
};

class Rooms {
 public:
  explicit Rooms(StoreCore& core);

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
  // Several writes to one room in one transaction, so they share one commit: each answers its
  // version, or nullopt for a removal of a key that wasn't there. One refusal refuses them all.
  std::vector<std::optional<int64_t>> write_items(const std::string& room,
                                                  const std::vector<ItemWrite>& writes);
  void on_room_write(RoomWriteHook hook) { room_write_ = std::move(hook); }
  // Every item write keeps what it replaced in `history`.
  void keep_history(History* history) { history_ = history; }
  // Under the caller's lock and transaction: a restore's write of `key` (nullopt removes it),
  // told to the sockets as restored; nullopt when there was nothing to remove.
  std::optional<RoomEntry> restore_in(const std::string& room, const std::string& key,
                                      const std::optional<std::string>& value,
                                      const std::string& by, int64_t now);
  Reminder add_reminder(const std::string& room, int64_t at, const std::string& title,
                        const std::string& body, const std::string& by, int64_t now);
  std::vector<Reminder> reminders(const std::string& room);
  bool delete_reminder(const std::string& room, const std::string& id);
  std::vector<std::string> rooms_of_cart(const std::string& cart);
  std::vector<std::string> owned_rooms(const std::string& person);

  // Notices (store_notices.cpp): each waits for every full device of its people until that
  // device has had it, live or fetched, or until `notice_keep` has passed.
  // A notification in `room` for its members (`to_from`: the sender too), leaving out those
  // who blocked `from`. A "notify" past the sender's `notify_per_minute` in the room is refused
  // (429 "too_many"). A device keeps its newest waiting notices up to a bound, as each is made.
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
  // Drops what is past `notice_keep` or waits for nobody; answers how many notices went.
  size_t prune_notices(int64_t now);

  // Frozen rooms past their keeping time go, and so do lapsed invites; answers the rooms.
  std::vector<std::string> sweep(int64_t now);

 private:
  // Counts a notification of `from` in `room`, in the caller's transaction; refuses one past the
  // bound.
  void count_send(const std::string& room, const std::string& from, int64_t now);
  json room_record(sql::Stmt& row, const std::string& person);
  void require_member(const std::string& room, const std::string& person);
  void require_owner(const std::string& room, const std::string& person);
  // Refuses a person and a room's owner when either blocked the other.
  void require_unblocked(const std::string& owner, const std::string& person);
  // The two writes, inside the caller's lock and transaction.
  int64_t set_in(const std::string& room, const std::string& key, const std::string& value,
                 const std::string& by, int64_t now);
  std::optional<int64_t> delete_in(const std::string& room, const std::string& key,
                                   const std::string& by, int64_t now);
  // Bytes per room, and the writer's quota, before an item of `size` bytes (key and value) is
  // stored over one of `old` bytes written by `old_by`.
  void check_room_quota(const std::string& room, int64_t size, int64_t old,
                        const std::string& old_by, const std::string& by);

  StoreCore& core_;
  sql::Db& db_;
  const Settings& s_;
  RoomWriteHook room_write_;
  History* history_ = nullptr;
  bool restoring_ = false;  // the writes under way come from a restore
};

}  // namespace qv
