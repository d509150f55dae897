// Storage: notices, the room notifications and fired reminders that each full device of the people
// they are for gets once, live on a socket or from the waiting list, within `notice_keep`.
#include "store/store_internal.hpp"
#include "store/store_rooms.hpp"

namespace qv {

using namespace detail;

namespace {

// A device keeps at most this many waiting notices; a flood from one room can't grow it further.
const int64_t kWaitingPerDevice = 500;
// What one fetch answers; the rest comes with the next.
const int64_t kFetchMax = 200;
const size_t kSeenMax = 500;
// The window of the per-member count of notifications.
const int64_t kMinute = 60'000;

// The members a notice of `room` from `from` is for: never someone who blocked the sender.
std::unordered_set<std::string> recipients(sql::Db& db, const std::string& room,
                                           const std::string& from, bool to_from) {
  std::unordered_set<std::string> out;
  auto st = db.prepare(
      "SELECT m.person_id FROM members m WHERE m.room_id = ? AND m.status = 'member' AND NOT "
      "EXISTS (SELECT 1 FROM blocks b WHERE b.person_id = m.person_id AND b.blocked_id = ?)");
  st.with(room, from);
  while (st.step()) {
    std::string p = st.text(0);
    if (to_from || p != from) out.insert(std::move(p));
  }
  return out;
}

void drop_if_done(sql::Db& db, const std::string& notice);

// Stores the notice and makes it wait for every full device of its people; a device past its
// bound lets go of its oldest at once, so a flood never grows what waits.
void save_notice(sql::Db& db, const Notice& n, int64_t now) {
  db.prepare(
        "INSERT INTO notices(id, room_id, kind, title, body, from_id, at, created_at) VALUES(?, ?, "
        "?, ?, ?, ?, ?, ?)")
      .with(n.id, n.room, n.kind, n.title, n.body, n.from, n.at, now)
      .run();
  std::vector<std::string> full;
  for (const auto& person : n.people) {
    db.prepare(
          "INSERT INTO notice_waits(device_key, notice_id, person_id, made_at) SELECT key, ?, ?, "
          "CAST(? AS BIGINT) FROM devices WHERE person_id = ? AND role = 'full'")
        .with(n.id, person, now, person)
        .run();
    auto st = db.prepare(
        "SELECT w.device_key FROM notice_waits w WHERE w.person_id = ? AND w.notice_id = ? AND "
        "(SELECT COUNT(*) FROM notice_waits o WHERE o.device_key = w.device_key) > ?");
    st.with(person, n.id, kWaitingPerDevice);
    while (st.step()) full.push_back(st.text(0));
  }
  for (const auto& key : full) {
    std::vector<std::string> gone;
    {
      auto st = db.prepare(
          "SELECT notice_id FROM notice_waits WHERE device_key = ? ORDER BY made_at DESC, "
          "notice_id DESC LIMIT 1000000 OFFSET ?");
      st.with(key, kWaitingPerDevice);
      while (st.step()) gone.push_back(st.text(0));
    }
    for (const auto& id : gone) {
      db.prepare("DELETE FROM notice_waits WHERE device_key = ? AND notice_id = ?")
          .with(key, id)
          .run();
      drop_if_done(db, id);
    }
  }
}

// The device had the notice: true when it was still waiting for it.
bool had(sql::Db& db, const std::string& key, const std::string& notice) {
  db.prepare("DELETE FROM notice_waits WHERE device_key = ? AND notice_id = ?")
      .with(key, notice)
      .run();
  return db.changes() == 1;
}

void drop_if_done(sql::Db& db, const std::string& notice) {
  db.prepare(
        "DELETE FROM notices WHERE id = ? AND NOT EXISTS (SELECT 1 FROM notice_waits WHERE "
        "notice_id = ?)")
      .with(notice, notice)
      .run();
}

}  // namespace

json detail::waiting_for_person(sql::Db& db, const std::string& person) {
  json out = json::array();
  auto st = db.prepare(
      "SELECT n.id, n.room_id, n.kind, n.title, n.body, n.from_id, n.at, w.device_key FROM "
      "notice_waits w JOIN notices n ON n.id = w.notice_id WHERE w.person_id = ? ORDER BY n.at, "
      "n.id, w.device_key");
  st.with(person);
  while (st.step()) {
    if (out.empty() || out.back()["id"] != st.text(0))
      out.push_back({{"id", st.text(0)},
                     {"room", st.text(1)},
                     {"kind", st.text(2)},
                     {"title", st.text(3)},
                     {"body", st.text(4)},
                     {"from", st.text(5)},
                     {"at", iso_time(st.i64(6))},
                     {"waiting_devices", json::array()}});
    out.back()["waiting_devices"].push_back(st.text(7));
  }
  return out;
}

Notice Rooms::add_notice(const std::string& room, const std::string& kind, const std::string& title,
                         const std::string& body, const std::string& from, bool to_from,
                         int64_t now) {
  auto lock = core_.lock();
  Notice n{random_id("n_"), room, kind, title, body, from, now, {}, ""};
  sql::Txn t(db_);
  if (kind == "notify") count_send(room, from, now);
  n.people = recipients(db_, room, from, to_from);
  if (!n.people.empty()) save_notice(db_, n, now);
  t.commit();
  return n;
}

void Rooms::count_send(const std::string& room, const std::string& from, int64_t now) {
  // Sends of one member on any instance are counted one after the other.
  core_.hold_person(from);
  db_.prepare("DELETE FROM notify_sends WHERE room_id = ? AND person_id = ? AND at <= ?")
      .with(room, from, now - kMinute)
      .run();
  auto st = db_.prepare("SELECT COUNT(*) FROM notify_sends WHERE room_id = ? AND person_id = ?");
  st.with(room, from);
  size_t sent = st.step() ? static_cast<size_t>(st.i64(0)) : 0;
  if (sent >= s_.notify_per_minute)
    fail(429, "too_many",
         s_.notify_per_minute == 1
             ? "You sent a notification in this room a moment ago. Wait a minute before the next."
             : "You sent " + std::to_string(sent) +
                   " notifications in this room in the last minute. Wait a little before the "
                   "next.");
  db_.prepare("INSERT INTO notify_sends(room_id, person_id, at) VALUES(?, ?, ?)")
      .with(room, from, now)
      .run();
}

std::vector<Notice> Rooms::fire_reminders(int64_t now) {
  auto lock = core_.lock();
  std::vector<Reminder> due;
  {
    auto st = db_.prepare(
        "SELECT m.id, m.room_id, m.title, m.body, m.by, m.at FROM reminders m JOIN rooms r ON r.id "
        "= m.room_id WHERE m.at <= ? AND r.state = 'live' ORDER BY m.at, m.id LIMIT 500");
    st.with(now);
    while (st.step())
      due.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.i64(5)});
  }
  std::vector<Notice> out;
  if (due.empty()) return out;
  sql::Txn t(db_);
  for (const auto& r : due) {
    // Only the one who removes a reminder turns it into notices, so it fires once.
    db_.prepare("DELETE FROM reminders WHERE id = ?").with(r.id).run();
    if (db_.changes() != 1) continue;
    Notice n{random_id("n_"), r.room, "reminder", r.title, r.body, r.by, r.at, {}, r.id};
    n.people = recipients(db_, r.room, r.by, true);
    if (!n.people.empty()) save_notice(db_, n, now);
    out.push_back(std::move(n));
  }
  t.commit();
  return out;
}

void Rooms::notice_had(const std::string& notice, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  auto lock = core_.lock();
  sql::Txn t(db_);
  for (const auto& key : keys) had(db_, key, notice);
  drop_if_done(db_, notice);
  t.commit();
}

json Rooms::waiting_notices(const Actor& a, int64_t now) {
  auto lock = core_.lock();
  json out = json::array();
  // Only while the person is still in the room; a notice older than the setting is gone.
  auto st = db_.prepare(
      "SELECT n.id, n.room_id, r.name, n.kind, n.title, n.body, n.from_id, p.display_name, n.at "
      "FROM notice_waits w JOIN notices n ON n.id = w.notice_id JOIN rooms r ON r.id = n.room_id "
      "JOIN members m ON m.room_id = n.room_id AND m.person_id = w.person_id AND m.status = "
      "'member' LEFT JOIN people p ON p.id = n.from_id WHERE w.device_key = ? AND w.person_id = ? "
      "AND n.created_at > ? ORDER BY n.at, n.id LIMIT ?");
  st.with(a.key, a.person, now - s_.notice_keep, kFetchMax);
  while (st.step())
    out.push_back({{"id", st.text(0)},
                   {"room", st.text(1)},
                   {"room_name", st.text(2)},
                   {"kind", st.text(3)},
                   {"title", st.text(4)},
                   {"body", st.text(5)},
                   {"from", {{"id", st.text(6)}, {"name", st.opt_text(7).value_or("")}}},
                   {"at", iso_time(st.i64(8))}});
  return {{"notices", out}};
}

void Rooms::notices_seen(const Actor& a, const std::vector<std::string>& ids) {
  if (ids.size() > kSeenMax)
    fail(400, "bad_request", "Send at most " + std::to_string(kSeenMax) + " ids at once.");
  auto lock = core_.lock();
  sql::Txn t(db_);
  for (const auto& id : ids)
    if (had(db_, a.key, id)) drop_if_done(db_, id);
  t.commit();
}

size_t Rooms::prune_notices(int64_t now) {
  auto lock = core_.lock();
  sql::Txn t(db_);
  db_.prepare("DELETE FROM notify_sends WHERE at <= ?").with(now - kMinute).run();
  // Past the setting, or with no device left waiting (removed devices).
  db_.prepare(
         "DELETE FROM notices WHERE created_at <= ? OR NOT EXISTS (SELECT 1 FROM notice_waits w "
         "WHERE w.notice_id = notices.id)")
      .with(now - s_.notice_keep)
      .run();
  size_t gone = static_cast<size_t>(db_.changes());
  t.commit();
  return gone;
}

}  // namespace qv
