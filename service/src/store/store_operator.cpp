// Storage: operator commands and their log, reports and signals.
#include "store/store_operator.hpp"

#include <set>

#include "rooms/bus_pg.hpp"
#include "store/store_internal.hpp"

namespace qv {

using namespace detail;

OperatorLog::OperatorLog(StoreCore& core) : core_(core), db_(core.db()), s_(core.settings()) {}

// Walks the copy tree first, then in one transaction marks each cartridge taken down, freezes its
// rooms and writes one log row per id; the answer lists the named cartridge first, then its copies
// in the order found.
std::vector<std::string> OperatorLog::takedown(const std::string& cart, const std::string& reason,
                                               int64_t now) {
  auto lock = core_.lock();
  {
    auto st = db_.prepare("SELECT 1 FROM carts WHERE id = ?");
    st.with(cart);
    if (!st.step()) throw std::runtime_error("there is no cartridge " + cart);
  }
  // The cartridge and every copy made from it, however far removed.
  std::vector<std::string> all{cart};
  // Indexed rather than range-for because `all` grows while it is walked: with A copied to B and B
  // to C, i=0 adds B, i=1 adds C, i=2 finds none and the loop ends.
  for (size_t i = 0; i < all.size(); ++i) {
    auto st = db_.prepare("SELECT id FROM carts WHERE copied_from = ?");
    st.with(all[i]);
    while (st.step()) all.push_back(st.text(0));
  }
  sql::Txn t(db_);
  for (const auto& id : all) {
    // Only rooms still live are frozen, so a room frozen earlier keeps its own frozen_at and
    // delete_after; new ones get `frozen_keep` from now.
    db_.prepare("UPDATE carts SET taken_down_at = ?, takedown_reason = ? WHERE id = ?")
        .with(now, reason, id)
        .run();
    // Its rooms pause with it; their sockets close as paused.
    db_.prepare(
           "UPDATE rooms SET state = 'frozen', frozen_at = ?, delete_after = ? WHERE cart_id = ? "
           "AND state = 'live'")
        .with(now, now + s_.frozen_keep, id)
        .run();
    // One row per cartridge, so a follower of operator_events_since sees every id taken down.
    db_.prepare("INSERT INTO operator_log(kind, target, reason, at) VALUES('takedown', ?, ?, ?)")
        .with(id, reason, now)
        .run();
  }
  // Announced inside the open transaction, before commit, and only on PostgreSQL.
  if (db_.kind() == sql::Kind::postgresql) PgBus::announce_operator(db_);
  t.commit();
  return all;
}

// Clears the mark on this one cartridge only; its copies, its frozen rooms and the log are left as
// they are.
void OperatorLog::restore_cart(const std::string& cart) {
  auto lock = core_.lock();
  db_.prepare("UPDATE carts SET taken_down_at = NULL, takedown_reason = NULL WHERE id = ?")
      .with(cart)
      .run();
  // A cartridge that was not taken down still matches one row, so only an unknown id is refused.
  if (db_.changes() != 1) throw std::runtime_error("there is no cartridge " + cart);
}

// Freezes the room whatever its state, restarting frozen_at and delete_after from `now`, and logs
// and announces as takedown does.
void OperatorLog::freeze(const std::string& room, int64_t now) {
  auto lock = core_.lock();
  sql::Txn t(db_);
  db_.prepare("UPDATE rooms SET state = 'frozen', frozen_at = ?, delete_after = ? WHERE id = ?")
      .with(now, now + s_.frozen_keep, room)
      .run();
  if (db_.changes() != 1) throw std::runtime_error("there is no room " + room);
  db_.prepare("INSERT INTO operator_log(kind, target, at) VALUES('freeze', ?, ?)")
      .with(room, now)
      .run();
  if (db_.kind() == sql::Kind::postgresql) PgBus::announce_operator(db_);
  t.commit();
}

// Puts the room back to live with no log row or announcement.
void OperatorLog::unfreeze(const std::string& room) {
  auto lock = core_.lock();
  db_.prepare("UPDATE rooms SET state = 'live', frozen_at = NULL, delete_after = NULL WHERE id = ?")
      .with(room)
      .run();
  if (db_.changes() != 1) throw std::runtime_error("there is no room " + room);
}

std::vector<OperatorEvent> OperatorLog::operator_events_since(int64_t id) {
  auto lock = core_.lock();
  std::vector<OperatorEvent> out;
  // Rows after the cursor in id order: since 7 answers 8, 9 and so on.
  auto st = db_.prepare("SELECT id, kind, target FROM operator_log WHERE id > ? ORDER BY id");
  st.with(id);
  while (st.step()) out.push_back({st.i64(0), st.text(1), st.text(2)});
  return out;
}

int64_t OperatorLog::last_operator_event() {
  auto lock = core_.lock();
  // COALESCE answers 0 on an empty log, so a cursor taken then still reaches the first row later.
  auto st = db_.prepare("SELECT COALESCE(MAX(id), 0) FROM operator_log");
  return st.step() ? st.i64(0) : 0;
}

void OperatorLog::report(const Actor& a, const json& body, int64_t now) {
  static const std::set<std::string> reasons = {"scam",    "harmful", "sexual", "hate",
                                                "illegal", "spam",    "other"};
  std::string cart = str(body, "cartridge_id"), reason = str(body, "reason");
  // Checked before the lock is taken; anything outside the seven names is refused.
  if (!reasons.count(reason)) fail(400, "bad_request", "Pick a reason for the report.");
  std::string details = utf8_prefix(str(body, "details"), 500);
  std::string room = str(body, "room_id");
  auto lock = core_.lock();
  {
    auto st = db_.prepare("SELECT 1 FROM carts WHERE id = ?");
    st.with(cart);
    // Only the cartridge must exist; the room id goes in unchecked, as NULL when empty, and a
    // taken-down cartridge can still be reported.
    if (!st.step()) fail(404, "not_found", "There's no such cartridge.");
  }
  db_.prepare(
         "INSERT INTO reports(cart_id, room_id, reason, details, reporter, created_at) VALUES(?, "
         "?, ?, ?, ?, ?)")
      .with(cart, room.empty() ? std::optional<std::string>() : room, reason, details, a.person,
            now)
      .run();
}

void OperatorLog::signal(const std::string& kind, const std::string& detail, int64_t now) {
  // Accepts 1 to `max` characters of lower-case letters, digits, '_', '-' and '.'; kind takes up
  // to 40, detail is either empty or up to 80.
  auto ok = [](const std::string& s, size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
        return false;
    return true;
  };
  if (!ok(kind, 40) || (!detail.empty() && !ok(detail, 80)))
    fail(400, "bad_request", "A signal is a short kind and detail.");
  // The first ten characters of the iso_time text; with kind and detail it is the key the upsert
  // below adds 1 to on each repeat.
  std::string day = iso_time(now).substr(0, 10);
  auto lock = core_.lock();
  // Only a count per day: nothing about who sent it.
  db_.prepare(
         "INSERT INTO signals(kind, detail, day, count) VALUES(?, ?, ?, 1) "
         "ON CONFLICT(kind, detail, day) DO UPDATE SET count = signals.count + 1")
      .with(kind, detail, day)
      .run();
}

}  // namespace qv
