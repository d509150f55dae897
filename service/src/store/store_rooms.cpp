// Storage: live rooms, their members, invites, items and reminders.
#include "store/store_rooms.hpp"

#include "store/store_history.hpp"
#include "store/store_internal.hpp"

namespace qv {

using namespace detail;

namespace {

// Shared head of every room query: the columns at indexes 0 to 7 come from the room, 8 is the
// caller's own membership status, and 9 and 10 count its members and those still pending. It joins
// members without a condition, so each caller appends a WHERE that pins m.person_id, or one row
// per member comes back.
const char kRoomCols[] =
    "SELECT r.id, r.name, r.cart_id, r.state, r.owner, r.approve_members, r.created_at, "
    "r.delete_after, "
    "m.status, (SELECT COUNT(*) FROM members x WHERE x.room_id = r.id AND x.status = 'member'), "
    "(SELECT COUNT(*) FROM members x WHERE x.room_id = r.id AND x.status = 'pending') FROM rooms r "
    "JOIN members m ON m.room_id = r.id ";

// Cap on distinct keys per room, checked only when a write adds a new key. Overwriting one of the
// 10,000 keys still passes.
const size_t kMaxItems = 10000;
// Cap on reminders stored per room. It matches the count in add_reminder's message.
const size_t kMaxReminders = 200;

// Raises the room's version and returns the new value, which becomes the written item's v. The
// WHERE on state = 'live' means a paused room matches no row. A room id that doesn't exist matches
// none either, so both cases end in the same 409 "room_paused".
int64_t bump_live_room(sql::Db& db, const std::string& room) {
  auto st = db.prepare("UPDATE rooms SET v = v + 1 WHERE id = ? AND state = 'live' RETURNING v");
  st.with(room);
  if (!st.step()) fail(409, "room_paused", "This room is paused: it can only be read.");
  return st.i64(0);
}

}  // namespace

// Keeps references to the core's database and settings, so core must outlive this object.
Rooms::Rooms(StoreCore& core) : core_(core), db_(core.db()), s_(core.settings()) {}

// Reads a row shaped by kRoomCols; the indexes follow that column list. The owner sees "owner" as
// my_status whatever their stored member status is. Example: for an owner the row's status
// "member" becomes "owner", and pending shows the real count; anyone else sees their own status
// and pending 0.
json Rooms::room_record(sql::Stmt& r, const std::string& person) {
  bool owner = r.text(4) == person;
  std::string status = r.text(8);
  return {{"id", r.text(0)},
          {"name", r.text(1)},
          {"cartridge_id", r.text(2)},
          {"state", r.text(3)},
          {"owner", r.text(4)},
          {"approve_members", r.i64(5) != 0},
          {"created_at", iso_time(r.i64(6))},
          {"delete_after", opt_time(r.opt_i64(7))},
          {"my_status", owner ? "owner" : status},
          {"members", r.i64(9)},
          // Only the owner learns how many wait.
          {"pending", owner ? r.i64(10) : 0}};
}

// Only status "member" passes. A pending person gets the same 404 as a stranger, so waiting to be
// let in reveals nothing. The owner is fetched in the same query so the block check can follow
// without another lookup.
void Rooms::require_member(const std::string& room, const std::string& person) {
  auto st = db_.prepare(
      "SELECT m.status, r.owner FROM members m JOIN rooms r ON r.id = m.room_id WHERE m.room_id = "
      "? AND m.person_id = ?");
  st.with(room, person);
  if (!st.step() || st.text(0) != "member")
    fail(404, "not_found", "That room isn't on your shelf.");
  require_unblocked(st.text(1), person);
}

// A missing room gives 404 and an existing room with another owner gives 403, so the order of the
// two checks decides which error a stranger sees.
void Rooms::require_owner(const std::string& room, const std::string& person) {
  auto st = db_.prepare("SELECT owner FROM rooms WHERE id = ?");
  st.with(room);
  if (!st.step()) fail(404, "not_found", "That room isn't on your shelf.");
  if (st.text(0) != person) fail(403, "not_owner", "Only the room's owner can do that.");
}

json Rooms::list_rooms(const Actor& a) {
  auto lock = core_.lock();
  json out = json::array();
  // A blocked owner's rooms disappear for the person who blocked them.
  auto st =
      db_.prepare(std::string(kRoomCols) +
                  "WHERE m.person_id = ? AND r.owner NOT IN (SELECT blocked_id FROM blocks WHERE "
                  "person_id = ?) AND r.owner NOT IN (SELECT person_id FROM blocks WHERE "
                  "blocked_id = ?) ORDER BY r.created_at DESC, r.id");
  // The same person fills all three slots: the membership filter, the owner the caller blocked,
  // and an owner who blocked the caller. A block in either direction hides the room. Rows come
  // newest first, with ties broken by id.
  st.with(a.person, a.person, a.person);
  while (st.step()) out.push_back(room_record(st, a.person));
  return {{"rooms", out}};
}

// The rules run in order: the caller must own the cartridge, it must not be taken down, and it
// must have a published version. Only then is the count of rooms owned checked against 100.
json Rooms::create_room(const Actor& a, const std::string& cart, int64_t now) {
  auto lock = core_.lock();
  CartRow c = owned_cart(db_, a, cart);
  if (c.taken_down) fail(410, "taken_down", "This cartridge was removed after a report.");
  if (c.version <= 0) fail(409, "nothing_published", "This cartridge has nothing published yet.");
  {
    auto st = db_.prepare("SELECT COUNT(*) FROM rooms WHERE owner = ?");
    st.with(a.person);
    if (st.step() && st.i64(0) >= 100)
      fail(409, "too_many", "You own 100 rooms. Close some first.");
  }
  std::string id = random_id("r_");
  // The room and the owner's membership row go in together. kRoomCols joins on members, so a room
  // without its owner's row could never be listed or returned.
  sql::Txn t(db_);
  db_.prepare("INSERT INTO rooms(id, cart_id, owner, name, created_at) VALUES(?, ?, ?, ?, ?)")
      .with(id, cart, a.person, c.name, now)
      .run();
  db_.prepare(
         "INSERT INTO members(room_id, person_id, status, joined_at) VALUES(?, ?, 'member', ?)")
      .with(id, a.person, now)
      .run();
  t.commit();
  // Reads the new room back through the shared columns so the reply has the same shape as
  // list_rooms.
  auto st = db_.prepare(std::string(kRoomCols) + "WHERE r.id = ? AND m.person_id = ?");
  st.with(id, a.person);
  st.step();
  return room_record(st, a.person);
}

json Rooms::join_room(const Actor& a, const std::string& typed, int64_t now) {
  // The code is normalized before taking the lock; an empty result means nothing usable was typed.
  std::string code = normalize_code(typed);
  if (code.empty()) fail(400, "bad_request", "Type the invite code first.");
  auto lock = core_.lock();
  std::string room, name, owner, state;
  bool approve;
  {
    auto st = db_.prepare(
        "SELECT r.id, r.name, r.owner, r.state, r.approve_members, i.expires_at FROM invites i "
        "JOIN rooms r "
        "ON r.id = i.room_id WHERE i.code = ?");
    st.with(code);
    if (!st.step())
      fail(404, "invite_not_found",
           "That invite code doesn't work. Check it, or ask for a new one.");
    // The invite counts as expired once expires_at is not after now. Example: expires_at 1000 with
    // now 1000 is refused.
    if (st.i64(5) <= now) fail(410, "invite_expired", "That invite expired. Ask for a new one.");
    room = st.text(0);
    name = st.text(1);
    owner = st.text(2);
    state = st.text(3);
    approve = st.i64(4) != 0;
  }
  // A paused room refuses joins even with a valid code.
  if (state != "live") fail(409, "room_paused", "That room is paused.");
  {
    auto st = db_.prepare(
        "SELECT person_id FROM blocks WHERE (person_id = ? AND blocked_id = ?) OR (person_id = ? "
        "AND blocked_id = ?)");
    // This checks both directions at once; the person_id that comes back says who blocked whom. If
    // the joiner did the blocking they are told so. If the owner blocked them, they get 403 with
    // the same invite_not_found code a bad invite gives, so the block stays hidden.
    st.with(owner, a.person, a.person, owner);
    if (st.step()) {
      if (st.text(0) == a.person)
        fail(409, "blocked", "You blocked this room's owner. Unblock them in Me first.");
      fail(403, "invite_not_found", "That invite code doesn't work for you.");
    }
  }
  std::string status;
  {
    auto st = db_.prepare("SELECT status FROM members WHERE room_id = ? AND person_id = ?");
    st.with(room, a.person);
    if (st.step()) status = st.text(0);
  }
  // An existing row is returned unchanged, so joining again is harmless. A pending person stays
  // pending, and a member is never demoted after approve_members is switched on. Only a first join
  // reads approve_members.
  if (status.empty()) {
    status = approve ? "pending" : "member";
    db_.prepare("INSERT INTO members(room_id, person_id, status, joined_at) VALUES(?, ?, ?, ?)")
        .with(room, a.person, status, now)
        .run();
  }
  return {{"status", status}, {"room", room}, {"name", name}};
}

json Rooms::invite(const Actor& a, const std::string& room, int64_t now) {
  auto lock = core_.lock();
  // Any full member may invite, not only the owner.
  require_member(room, a.person);
  {
    auto st = db_.prepare("SELECT state FROM rooms WHERE id = ?");
    st.with(room);
    if (st.step() && st.text(0) != "live") fail(409, "room_paused", "That room is paused.");
  }
  int64_t expires = now + s_.invite_ttl;
  // A short code can be taken already: draw again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string code = make_code();
    db_.prepare(
           "INSERT INTO invites(code, room_id, created_by, created_at, expires_at) VALUES(?, ?, ?, "
           "?, ?) ON CONFLICT(code) DO NOTHING")
        .with(code, room, a.person, now, expires)
        .run();
    if (db_.changes() == 1)
      return {{"code", show_code(code)}, {"expires_at", iso_time(expires)}, {"room", room}};
  }
  throw std::runtime_error("no free invite code after 8 draws");
}

json Rooms::pending_members(const Actor& a, const std::string& room) {
  auto lock = core_.lock();
  require_owner(room, a.person);
  json out = json::array();
  // Oldest request first, with ties broken by person id. The JOIN on people drops a pending row
  // whose person no longer exists.
  auto st = db_.prepare(
      "SELECT m.person_id, p.display_name, m.joined_at FROM members m JOIN people p ON p.id = "
      "m.person_id "
      "WHERE m.room_id = ? AND m.status = 'pending' ORDER BY m.joined_at, m.person_id");
  st.with(room);
  while (st.step())
    out.push_back({{"person_id", st.text(0)},
                   {"display_name", st.text(1)},
                   {"joined_at", iso_time(st.i64(2))}});
  return {{"pending", out}};
}

void Rooms::approve_member(const Actor& a, const std::string& room, const std::string& person) {
  auto lock = core_.lock();
  require_owner(room, a.person);
  // The status = 'pending' condition makes approving an existing member, or someone who never
  // asked, match nothing and end in the 404.
  db_.prepare(
         "UPDATE members SET status = 'member' WHERE room_id = ? AND person_id = ? AND status = "
         "'pending'")
      .with(room, person)
      .run();
  if (db_.changes() != 1) fail(404, "not_found", "That person isn't waiting to be let in.");
}

void Rooms::deny_member(const Actor& a, const std::string& room, const std::string& person) {
  auto lock = core_.lock();
  require_owner(room, a.person);
  // Checked before deleting, since removing the owner's own row would hide the room from them.
  if (person == a.person) fail(400, "bad_request", "You own this room.");
  sql::Txn t(db_);
  // Works for people waiting and, to remove someone, for members too.
  db_.prepare("DELETE FROM members WHERE room_id = ? AND person_id = ?").with(room, person).run();
  if (db_.changes() != 1) fail(404, "not_found", "That person isn't in this room.");
  // Whatever code they came in with stays in their hands: every invite made so far ends.
  db_.prepare("DELETE FROM invites WHERE room_id = ?").with(room).run();
  t.commit();
}

void Rooms::room_settings(const Actor& a, const std::string& room, const json& body) {
  // The body is validated before the lock; only a JSON boolean is accepted, so 1 or "true" give
  // 400.
  if (!body.contains("approve_members") || !body["approve_members"].is_boolean())
    fail(400, "bad_request", "Say whether you let each new person in.");
  auto lock = core_.lock();
  require_owner(room, a.person);
  db_.prepare("UPDATE rooms SET approve_members = ? WHERE id = ?")
      .with(int64_t{body["approve_members"].get<bool>() ? 1 : 0}, room)
      .run();
}

void Rooms::leave_room(const Actor& a, const std::string& room) {
  auto lock = core_.lock();
  auto st = db_.prepare("SELECT owner FROM rooms WHERE id = ?");
  st.with(room);
  if (!st.step()) fail(404, "not_found", "That room isn't on your shelf.");
  // The owner's membership row is what kRoomCols joins on, so it must stay for as long as the room
  // exists.
  if (st.text(0) == a.person)
    fail(409, "owner", "The owner can't leave a room. Remove its cartridge to end it.");
  db_.prepare("DELETE FROM members WHERE room_id = ? AND person_id = ?").with(room, a.person).run();
  if (db_.changes() != 1) fail(404, "not_found", "That room isn't on your shelf.");
}

std::string Rooms::snapshot(const Actor& a, const std::string& room, int64_t now) {
  auto lock = core_.lock();
  // This also applies the block check, so a blocked member cannot save the room.
  require_member(room, a.person);
  json out;
  {
    auto st = db_.prepare(std::string(kRoomCols) + "WHERE r.id = ? AND m.person_id = ?");
    st.with(room, a.person);
    st.step();
    out["room"] = room_record(st, a.person);
  }
  out["reminders"] = json::array();
  // Reminders are ordered by due time, then id. Items below are ordered by key, unlike room_items,
  // which orders by version.
  auto rs =
      db_.prepare("SELECT id, at, title, body, by FROM reminders WHERE room_id = ? ORDER BY at, id");
  rs.with(room);
  while (rs.step())
    out["reminders"].push_back({{"id", rs.text(0)},
                                {"at", iso_time(rs.i64(1))},
                                {"title", rs.text(2)},
                                {"body", rs.text(3)},
                                {"by", rs.text(4)}});
  out["saved_at"] = iso_time(now);
  auto st = db_.prepare("SELECT key, value, v, by, at FROM items WHERE room_id = ? ORDER BY key");
  st.with(room);
  // Items are emitted as pre-built text through room_items_text and with_member rather than being
  // parsed into the json object.
  return with_member(out, "items", room_items_text(st));
}

RoomSeat Rooms::seat(const Actor& a, const std::string& room) {
  auto lock = core_.lock();
  // The LEFT JOIN on members keeps the room row when the caller has no membership, so st.null(2)
  // can tell "not a member" apart from "no such room". Both still give the same 404.
  auto st = db_.prepare(
      "SELECT r.state, r.owner, m.status, p.display_name FROM rooms r LEFT JOIN members m ON "
      "m.room_id = r.id AND "
      "m.person_id = ? JOIN people p ON p.id = ? WHERE r.id = ?");
  st.with(a.person, a.person, room);
  if (!st.step() || st.null(2)) fail(404, "not_found", "That room isn't on your shelf.");
  if (st.text(2) != "member") fail(403, "pending", "The owner hasn't let you in yet.");
  std::string owner = st.text(1);
  // The fourth field is true when the room isn't live, and the fifth when the caller owns it. The
  // seat is built before the block check but only returned if that check passes.
  RoomSeat seat{room, a.person, st.text(3), st.text(0) != "live", owner == a.person};
  require_unblocked(owner, a.person);
  return seat;
}

void Rooms::require_unblocked(const std::string& owner, const std::string& person) {
  // An owner can't be blocked out of their own room, so no query is needed.
  if (owner == person) return;
  auto b = db_.prepare(
      "SELECT person_id FROM blocks WHERE (person_id = ? AND blocked_id = ?) OR (person_id = ? "
      "AND blocked_id = ?)");
  b.with(person, owner, owner, person);
  if (!b.step()) return;
  if (b.text(0) == person) fail(403, "blocked", "You blocked this room's owner.");
  // Blocked by the owner: the room is gone for them, as for a stranger.
  fail(404, "not_found", "That room isn't on your shelf.");
}

std::vector<RoomEntry> Rooms::room_items(const std::string& room) {
  auto lock = core_.lock();
  std::vector<RoomEntry> out;
  // Ordered by v, which is the order the writes happened, because each write takes the room's next
  // version.
  auto st = db_.prepare("SELECT key, value, v, by, at FROM items WHERE room_id = ? ORDER BY v");
  st.with(room);
  while (st.step()) out.push_back({st.text(0), st.text(1), st.i64(2), st.text(3), st.i64(4)});
  return out;
}

int64_t Rooms::set_item(const std::string& room, const std::string& key, const std::string& value,
                        const std::string& by, int64_t now) {
  auto lock = core_.lock();
  sql::Txn t(db_);
  // A single write in its own transaction; any fail() inside throws before commit.
  int64_t v = set_in(room, key, value, by, now);
  t.commit();
  return v;
}

std::optional<int64_t> Rooms::delete_item(const std::string& room, const std::string& key,
                                          const std::string& by, int64_t now) {
  auto lock = core_.lock();
  sql::Txn t(db_);
  auto v = delete_in(room, key, by, now);
  // A delete of a missing key changes nothing and returns no version, so the transaction is left
  // uncommitted.
  if (v) t.commit();
  return v;
}

std::vector<std::optional<int64_t>> Rooms::write_items(const std::string& room,
                                                       const std::vector<ItemWrite>& writes) {
  auto lock = core_.lock();
  sql::Txn t(db_);
  std::vector<std::optional<int64_t>> out;
  out.reserve(writes.size());
  // Every write in the batch shares one transaction, and each takes its own version in order. A
  // failing write throws and the commit is never reached. A delete of an absent key yields an
  // empty slot at that index.
  for (const auto& w : writes)
    out.push_back(w.deleted ? delete_in(room, w.key, w.by, w.at)
                            : std::optional(set_in(room, w.key, w.value, w.by, w.at)));
  t.commit();
  return out;
}

int64_t Rooms::set_in(const std::string& room, const std::string& key, const std::string& value,
                      const std::string& by, int64_t now) {
  // The room's row stays locked to the end, so writers to one room count one after another.
  int64_t v = bump_live_room(db_, room);
  core_.hold_person(by);
  // What the key holds now: its bytes (key and value) and who wrote it.
  bool exists;
  int64_t old = 0;
  std::string old_by;
  {
    auto st = db_.prepare("SELECT value, by FROM items WHERE room_id = ? AND key = ?");
    st.with(room, key);
    exists = st.step();
    if (exists) {
      // old is the stored size counted the same way as the new size, key bytes plus value bytes,
      // so the quota check can subtract it.
      old = static_cast<int64_t>(key.size() + st.text(0).size());
      old_by = st.text(1);
    }
  }
  // The key cap applies only to new keys; an overwrite never grows the count.
  if (!exists) {
    auto st = db_.prepare("SELECT COUNT(*) FROM items WHERE room_id = ?");
    st.with(room);
    if (st.step() && static_cast<size_t>(st.i64(0)) >= kMaxItems)
      fail(413, "too_many", "This room holds 10,000 keys already.");
  }
  // The quota is checked before the history record and the upsert, so a refused write leaves
  // neither behind.
  check_room_quota(room, static_cast<int64_t>(key.size() + value.size()), old, old_by, by);
  if (history_) history_->room_write(room, key, by, static_cast<int64_t>(key.size() + value.size()), now);
  db_.prepare(
         "INSERT INTO items(room_id, key, value, v, by, at) VALUES(?, ?, ?, ?, ?, ?) ON "
         "CONFLICT(room_id, key) "
         "DO UPDATE SET value = excluded.value, v = excluded.v, by = excluded.by, at = excluded.at")
      .with(room, key, value, v, by, now)
      .run();
  // The hook receives the same db handle, so it runs inside the caller's transaction. The flag
  // passes on whether a restore is in progress.
  if (room_write_) room_write_(db_, room, {key, value, v, by, now, restoring_}, false);
  return v;
}

std::optional<int64_t> Rooms::delete_in(const std::string& room, const std::string& key,
                                        const std::string& by, int64_t now) {
  {
    auto st = db_.prepare("SELECT 1 FROM items WHERE room_id = ? AND key = ?");
    st.with(room, key);
    // A missing key changes nothing, but a paused room still reports itself so the caller isn't
    // told the delete quietly succeeded. A missing room returns nullopt.
    if (!st.step()) {
      auto live = db_.prepare("SELECT state FROM rooms WHERE id = ?");
      live.with(room);
      if (live.step() && live.text(0) != "live")
        fail(409, "room_paused", "This room is paused: it can only be read.");
      return std::nullopt;
    }
  }
  // The version is raised only when the key exists, so deleting an absent key leaves the room's v
  // alone.
  int64_t v = bump_live_room(db_, room);
  if (history_) history_->room_write(room, key, by, 0, now);
  db_.prepare("DELETE FROM items WHERE room_id = ? AND key = ?").with(room, key).run();
  // A deletion reaches the hook as the text "null" with the delete flag set.
  if (room_write_) room_write_(db_, room, {key, "null", v, by, now, restoring_}, true);
  return v;
}

std::optional<RoomEntry> Rooms::restore_in(const std::string& room, const std::string& key,
                                           const std::optional<std::string>& value,
                                           const std::string& by, int64_t now) {
  // The flag stays set for the nested set_in or delete_in, so their hook calls mark the write as a
  // restore. The guard's destructor clears it on every return path and when a fail() throws.
  restoring_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{restoring_};
  // A present value is written back. An absent one means the key did not exist at that point, so
  // it is deleted; if it is already gone, nothing is returned.
  if (value) return RoomEntry{key, *value, set_in(room, key, *value, by, now), by, now, true};
  auto v = delete_in(room, key, by, now);
  if (!v) return std::nullopt;
  return RoomEntry{key, "null", *v, by, now, true, true};
}

Reminder Rooms::add_reminder(const std::string& room, int64_t at, const std::string& title,
                             const std::string& body, const std::string& by, int64_t now) {
  // The live check and the count run under the core lock, so two adds can't both see 199 and pass
  // the 200 cap.
  auto lock = core_.lock();
  {
    auto st = db_.prepare("SELECT state FROM rooms WHERE id = ?");
    st.with(room);
    if (!st.step() || st.text(0) != "live")
      fail(409, "room_paused", "This room is paused: it can only be read.");
  }
  {
    auto st = db_.prepare("SELECT COUNT(*) FROM reminders WHERE room_id = ?");
    st.with(room);
    if (st.step() && static_cast<size_t>(st.i64(0)) >= kMaxReminders)
      fail(413, "too_many", "This room has 200 reminders waiting already.");
  }
  Reminder r{random_id("m_"), room, title, body, by, at};
  db_.prepare(
         "INSERT INTO reminders(id, room_id, at, title, body, by, created_at) VALUES(?, ?, ?, ?, "
         "?, ?, ?)")
      .with(r.id, room, at, title, body, by, now)
      .run();
  // at is stored as given; nothing here compares it with now.
  return r;
}

std::vector<Reminder> Rooms::reminders(const std::string& room) {
  auto lock = core_.lock();
  std::vector<Reminder> out;
  auto st = db_.prepare(
      "SELECT id, room_id, title, body, by, at FROM reminders WHERE room_id = ? ORDER BY at, id");
  st.with(room);
  while (st.step())
    out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.i64(5)});
  return out;
}

bool Rooms::delete_reminder(const std::string& room, const std::string& id) {
  auto lock = core_.lock();
  // The room_id condition means an id belonging to another room matches nothing and returns false.
  db_.prepare("DELETE FROM reminders WHERE room_id = ? AND id = ?").with(room, id).run();
  return db_.changes() == 1;
}

// Returns rooms in every state, paused ones included.
std::vector<std::string> Rooms::rooms_of_cart(const std::string& cart) {
  auto lock = core_.lock();
  std::vector<std::string> out;
  auto st = db_.prepare("SELECT id FROM rooms WHERE cart_id = ?");
  st.with(cart);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// Returns every room the person owns, in any state.
std::vector<std::string> Rooms::owned_rooms(const std::string& person) {
  auto lock = core_.lock();
  std::vector<std::string> out;
  auto st = db_.prepare("SELECT id FROM rooms WHERE owner = ?");
  st.with(person);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// The room check runs only when the write grows. Example: a limit of 1000, used 900, old 100 and
// size 150 gives 950 and passes; with size 250 it gives 1050 and fails. For the person's own
// quota, the old size is credited only if the same person wrote it. With old 100 and size 150 the
// writer is charged 50, but a new writer is charged all 150.
void Rooms::check_room_quota(const std::string& room, int64_t size, int64_t old,
                             const std::string& old_by, const std::string& by) {
  if (size > old) {
    auto st = db_.prepare("SELECT bytes FROM room_usage WHERE room_id = ?");
    st.with(room);
    int64_t used = st.step() ? st.i64(0) : 0;
    if (used - old + size > s_.room_bytes)
      fail(413, "quota",
           "This room holds " + StoreCore::size_text(s_.room_bytes) +
               " already. Remove something first.");
  }
  core_.check_quota(by, size - (old_by == by ? old : 0));
}

std::vector<std::string> Rooms::sweep(int64_t now) {
  auto lock = core_.lock();
  std::vector<std::string> rooms;
  {
    // The ids are read before the delete under the same lock and the same condition, so the
    // returned list names exactly the rooms removed.
    auto st = db_.prepare("SELECT id FROM rooms WHERE state = 'frozen' AND delete_after < ?");
    st.with(now);
    while (st.step()) rooms.push_back(st.text(0));
  }
  sql::Txn t(db_);
  db_.prepare("DELETE FROM rooms WHERE state = 'frozen' AND delete_after < ?").with(now).run();
  // Invites are kept until they lapse, then go.
  db_.prepare("DELETE FROM invites WHERE expires_at < ?").with(now).run();
  t.commit();
  return rooms;
}

}  // namespace qv
