// Data history: what each write replaced, kept for a while, so any cartridge's data (a person's
// or a room's) can go back to how it stood at an earlier point.
//
// A point is one write (a sync push or a room operation) by one writer on one cartridge, with the
// value each changed key had before it. A writer's points on one cartridge within 10 minutes of
// the first fold into one. Points older than a day are thinned to one per hour, older than a
// week to one per day; marked points are never thinned. Values are kept zlib-compressed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store_core.hpp"

namespace qv {

class Sync;
class Rooms;

// Whose history: a person's synced data, or a room's.
struct HistOwner {
  std::string id;
  bool room = false;
  std::string key() const {
    std::string k = room ? "r:" : "p:";
    k += id;
    return k;
  }
};

// A key's value before a write: its JSON text, or nullopt when it was absent.
struct HistBefore {
  std::string key;
  std::optional<std::string> value;
  bool changed = true;  // false: written with the value it had, so only logged
};

// A key as a restore or revert leaves it.
struct HistWrite {
  std::string key;
  std::optional<std::string> value;  // nullopt: removed
};

class History {
 public:
  History(StoreCore& core, Sync& sync, Rooms& rooms);

  static constexpr int64_t kFold = 10 * 60 * 1000;
  static constexpr size_t kMarksPerCart = 100;
  static constexpr size_t kPage = 50;

  // Under the caller's lock and transaction, before the write itself. `budget` is what the
  // owner's history may take after it; the oldest points go first when it passes.
  void record(const HistOwner& o, const std::string& cart, const std::string& writer,
              const std::string& writer_name, const std::vector<HistBefore>& before, int64_t now,
              int64_t budget);
  // The same for one room item write by `by`, reading the item's value itself.
  void room_write(const std::string& room, const std::string& key, const std::string& by,
                  int64_t new_bytes, int64_t now);

  // A person's points of one cartridge, newest first: {"points": [...], "more"}; `before`
  // pages back, `after` gives only points newer than that id.
  json personal(const Actor& a, const std::string& cart, std::optional<int64_t> before,
                std::optional<int64_t> after);
  json mark(const Actor& a, const std::string& cart, const std::string& label, int64_t now);
  // Puts the cartridge's keys (or only `keys`) back to how they stood at `point`, after marking
  // the state just before: {"mark", "keys", "cursor"}.
  json restore(const Actor& a, const std::string& cart, int64_t point,
               const std::optional<std::vector<std::string>>& keys, int64_t now);

  // Rooms, for their owner. Writes go through `write`, which the caller wraps so the room's
  // sockets hear of them; it runs inside the transaction.
  json room_history(const Actor& a, const std::string& room, std::optional<int64_t> before);
  json room_restore(const Actor& a, const std::string& room, int64_t point, int64_t now,
                    std::vector<RoomEntry>& written);
  json room_revert(const Actor& a, const std::string& room, const std::string& member,
                   int64_t since, int64_t now, std::vector<RoomEntry>& written);

  // The person's history for the export: {"points": [...], "log": [...]} as JSON text.
  std::string export_text(const std::string& person);
  // History past --history-keep goes.
  void sweep(int64_t now);
  // Bytes a person's (or room's) history takes.
  int64_t bytes(const HistOwner& o);

 private:
  int64_t add_mark(const HistOwner& o, const std::string& cart, const std::string& writer,
                   const std::string& writer_name, const std::string& label, int64_t now);
  json point_json(int64_t id, const std::string& viewer);
  // Each key's value at `point`: from the earliest point at or after it that changed the key;
  // keys no later point changed are as they are now, and are left out.
  std::vector<HistWrite> state_at(const HistOwner& o, const std::string& cart, int64_t point,
                                  const std::optional<std::vector<std::string>>& keys);
  void require_point(const HistOwner& o, const std::string& cart, int64_t point);
  void log_write(const HistOwner& o, const std::string& cart, const std::string& key,
                 const std::string& writer, int64_t now);
  void thin(const HistOwner& o, const std::string& cart, int64_t now);
  void merge(int64_t into, int64_t from);
  void trim(const HistOwner& o, int64_t budget);
  void set_owner_columns(const HistOwner& o, int64_t point);
  std::string room_cart(const std::string& room);
  std::string display_name(const std::string& person);
  void require_owner(const Actor& a, const std::string& room);
  std::vector<RoomEntry> write_room(const std::string& room, const std::vector<HistWrite>& writes,
                                    const std::string& by, int64_t now);

  StoreCore& core_;
  sql::Db& db_;
  const Settings& s_;
  Sync& sync_;
  Rooms& rooms_;
};

// zlib, for values kept in history.
std::string deflate_text(const std::string& text);
std::string inflate_text(const std::string& bytes, size_t size);

}  // namespace qv
