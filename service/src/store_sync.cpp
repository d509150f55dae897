// Storage: personal sync, operator commands and the periodic sweep.
#include "store.hpp"
#include "store_internal.hpp"

namespace qv {

using namespace detail;

namespace {

// Caps on changes per push, rows per pull page, bytes per key, and keys one person keeps under one
// cartridge key.
const size_t kMaxChanges = 100;
const size_t kPage = 100;
const size_t kMaxKey = 256;
// What one device's local storage can hold, counted as it counts: in UTF-16 code units.
const size_t kMaxValue = 5 * 1024 * 1024;
const int64_t kMaxKeysPerCart = 20000;

}  // namespace

json Store::push(const Actor& a, const std::string& cart_key, const JsonValue& changes,
                int64_t now) {
  if (!changes.is_array()) fail(400, "bad_request", "Send `changes` as a list.");
  if (changes.size() > kMaxChanges) fail(413, "too_many", "At most 100 changes go in one request.");
  struct Change {
    std::string key;
    std::optional<std::string> value;  // the value's text exactly as sent
  };
  std::vector<Change> list;
  // Every change is read and checked before the lock is taken, so a malformed request is refused
  // without holding up other callers.
  for (auto c : changes.items()) {
    auto k = c.find("key");
    if (!k || !k->is_string()) fail(400, "bad_request", "Every change needs a `key`.");
    std::string key_json(k->text());
    // `exact_str` yields nothing for a key holding a lone surrogate. The key's JSON text travels
    // with each refusal so the client can tell which change was refused.
    auto exact = k->exact_str();
    if (!exact)
      throw ApiError(400, "bad_request", "A key can't hold half of a surrogate pair.", key_json);
    std::string key = std::move(*exact);
    if (key.empty() || key.size() > kMaxKey)
      throw ApiError(400, "bad_request", "A key has 1 to 256 bytes.", key_json);
    auto removed = c.find("removed");
    std::optional<std::string> value;
    // A change marked removed keeps no value and is stored as NULL, which pull reports as
    // `removed`; a change with no `value` stores the text null.
    if (!removed || !removed->boolean()) {
      auto v = c.find("value");
      value = v ? std::string(v->text()) : "null";
      // Bytes are tested first because UTF-8 never takes fewer bytes than UTF-16 code units, so
      // only values past the bound in bytes are counted again. Example: 6 MB of three-byte
      // characters is 2 million code units and passes.
      if (value->size() > kMaxValue && utf16_length(*value) > kMaxValue)
        throw ApiError(413, "too_large",
                       "A value can be at most 5 MB (5,242,880 characters of JSON text).",
                       key_json);
    }
    list.push_back({std::move(key), std::move(value)});
  }
  std::lock_guard lock(mu_);
  {
    auto st = db_.prepare("SELECT COUNT(*) FROM store WHERE person_id = ? AND cart_key = ?");
    st.with(a.person, cart_key);
    // If the count fits even with every change a new key, no per-key lookups are made. Otherwise
    // only absent keys count: with 19,990 kept and 20 changes of which 5 are new, 19,995 passes.
    if (st.step() && st.i64(0) + static_cast<int64_t>(list.size()) > kMaxKeysPerCart) {
      // Count only keys that would be new.
      int64_t fresh = 0;
      for (const auto& c : list) {
        auto e =
            db_.prepare("SELECT 1 FROM store WHERE person_id = ? AND cart_key = ? AND key = ?");
        e.with(a.person, cart_key, c.key);
        if (!e.step()) ++fresh;
      }
      if (st.i64(0) + fresh > kMaxKeysPerCart)
        fail(413, "too_many", "This cartridge keeps 20,000 keys already.");
    }
  }
  {
    std::vector<std::pair<std::string, int64_t>> writes;
    // A removal goes in as 0 value bytes, so check_sync_quota sees its row shrink.
    for (const auto& c : list) writes.emplace_back(c.key, c.value ? c.value->size() : 0);
    check_sync_quota(a.person, cart_key, writes);
  }
  sql::Txn t(db_);
  // next_seq hands out a run of list.size() numbers; each change takes the next one, so pull
  // returns them in request order.
  int64_t seq = next_seq(static_cast<int64_t>(list.size()));
  // Last write to arrive wins: each change simply replaces what was there.
  for (const auto& c : list)
    db_.prepare(
           "INSERT INTO store(person_id, cart_key, key, value, seq, updated_at) VALUES(?, ?, ?, ?, "
           "?, ?) "
           "ON CONFLICT(person_id, cart_key, key) DO UPDATE SET value = excluded.value, seq = "
           "excluded.seq, "
           "updated_at = excluded.updated_at")
        .with(a.person, cart_key, c.key, c.value, seq++, now)
        .run();
  t.commit();
  // `accepted` counts every change sent, since each is written or the call throws.
  return {{"ok", true}, {"accepted", list.size()}, {"cursor", store_seq_}};
}

std::string Store::pull(const Actor& a, const std::string& cart_key, int64_t since) {
  std::lock_guard lock(mu_);
  // Values leave as the text they arrived as.
  std::string out = R"({"items":[)";
  size_t count = 0;
  int64_t cursor = since;
  bool more = false;
  // One row more than a page is asked for: if it arrives, `more` is set and that row is left for
  // the next call.
  auto st = db_.prepare(
      "SELECT key, value, seq FROM store WHERE person_id = ? AND cart_key = ? AND seq > ? ORDER BY "
      "seq LIMIT ?");
  st.with(a.person, cart_key, since, static_cast<int64_t>(kPage + 1));
  while (st.step()) {
    if (count == kPage) {
      more = true;
      break;
    }
    if (count++) out += ',';
    out += R"({"key":)";
    json_string(out, st.text(0));
    if (st.null(1)) {
      out += R"(,"removed":true})";
    } else {
      out += R"(,"value":)";
      // The stored value text is appended raw; only keys pass through json_string to be escaped.
      out += st.text(1);
      out += '}';
    }
    // The cursor is the last returned row's seq, so passing it back as `since` resumes after it;
    // with no rows it stays at `since`.
    cursor = st.i64(2);
  }
  out += R"(],"cursor":)";
  out += std::to_string(cursor);
  out += more ? R"(,"more":true})" : R"(,"more":false})";
  return out;
}

// ---- operator commands ----

std::vector<std::string> Store::takedown(const std::string& cart, const std::string& reason,
                                         int64_t now) {
  std::lock_guard lock(mu_);
  {
    auto st = db_.prepare("SELECT 1 FROM carts WHERE id = ?");
    st.with(cart);
    if (!st.step()) throw std::runtime_error("there is no cartridge " + cart);
  }
  // The cartridge and every copy made from it, however far removed.
  std::vector<std::string> all{cart};
  // An index loop, because `all` grows while it is walked and push_back would invalidate a
  // range-for's iterators. Each pass adds the direct copies of one cartridge.
  for (size_t i = 0; i < all.size(); ++i) {
    auto st = db_.prepare("SELECT id FROM carts WHERE copied_from = ?");
    st.with(all[i]);
    while (st.step()) all.push_back(st.text(0));
  }
  sql::Txn t(db_);
  // Each cartridge in the tree gets the mark, its live rooms frozen with the usual frozen_keep
  // delay and its own log row, all in one transaction.
  for (const auto& id : all) {
    db_.prepare("UPDATE carts SET taken_down_at = ?, takedown_reason = ? WHERE id = ?")
        .with(now, reason, id)
        .run();
    // Its rooms pause with it; their sockets close as paused.
    db_.prepare(
           "UPDATE rooms SET state = 'frozen', frozen_at = ?, delete_after = ? WHERE cart_id = ? "
           "AND state = 'live'")
        .with(now, now + s_.frozen_keep, id)
        .run();
    db_.prepare("INSERT INTO operator_log(kind, target, reason, at) VALUES('takedown', ?, ?, ?)")
        .with(id, reason, now)
        .run();
  }
  t.commit();
  return all;
}

void Store::restore_cart(const std::string& cart) {
  std::lock_guard lock(mu_);
  db_.prepare("UPDATE carts SET taken_down_at = NULL, takedown_reason = NULL WHERE id = ?")
      .with(cart)
      .run();
  // No row changed means there is no such id. Rooms frozen by a takedown stay frozen; unfreeze
  // lifts them one room at a time.
  if (db_.changes() != 1) throw std::runtime_error("there is no cartridge " + cart);
}

void Store::freeze(const std::string& room, int64_t now) {
  std::lock_guard lock(mu_);
  sql::Txn t(db_);
  // A room already frozen is frozen anew, which restarts its delete_after. The log row commits
  // together with the change.
  db_.prepare("UPDATE rooms SET state = 'frozen', frozen_at = ?, delete_after = ? WHERE id = ?")
      .with(now, now + s_.frozen_keep, room)
      .run();
  if (db_.changes() != 1) throw std::runtime_error("there is no room " + room);
  db_.prepare("INSERT INTO operator_log(kind, target, at) VALUES('freeze', ?, ?)")
      .with(room, now)
      .run();
  t.commit();
}

void Store::unfreeze(const std::string& room) {
  std::lock_guard lock(mu_);
  // Sets the room live whatever its state, clears both times and writes no log row.
  db_.prepare("UPDATE rooms SET state = 'live', frozen_at = NULL, delete_after = NULL WHERE id = ?")
      .with(room)
      .run();
  if (db_.changes() != 1) throw std::runtime_error("there is no room " + room);
}

std::vector<OperatorEvent> Store::operator_events_since(int64_t id) {
  std::lock_guard lock(mu_);
  std::vector<OperatorEvent> out;
  // Events come in id order after `id`; passing the last id seen returns only newer ones.
  auto st = db_.prepare("SELECT id, kind, target FROM operator_log WHERE id > ? ORDER BY id");
  st.with(id);
  while (st.step()) out.push_back({st.i64(0), st.text(1), st.text(2)});
  return out;
}

int64_t Store::last_operator_event() {
  std::lock_guard lock(mu_);
  // 0 when the log is empty, so operator_events_since(0) then returns every later event.
  auto st = db_.prepare("SELECT COALESCE(MAX(id), 0) FROM operator_log");
  return st.step() ? st.i64(0) : 0;
}

// ---- sweep ----

Sweep Store::sweep(int64_t now) {
  std::lock_guard lock(mu_);
  Sweep out;
  std::vector<std::pair<std::string, std::string>> idle;  // cartridge, owner
  {
    // A cartridge never used counts as idle from its creation.
    auto st =
        db_.prepare("SELECT id, owner FROM carts WHERE COALESCE(last_used_at, created_at) < ?");
    st.with(now - s_.cart_idle);
    while (st.step()) idle.emplace_back(st.text(0), st.text(1));
  }
  {
    auto st = db_.prepare("SELECT id FROM rooms WHERE state = 'frozen' AND delete_after < ?");
    st.with(now);
    while (st.step()) out.rooms.push_back(st.text(0));
  }
  // Rooms of idle cartridges are listed before the deletes run, so the caller learns of every room
  // that goes.
  for (const auto& [id, owner] : idle) {
    auto st = db_.prepare("SELECT id FROM rooms WHERE cart_id = ?");
    st.with(id);
    while (st.step()) out.rooms.push_back(st.text(0));
  }
  sql::Txn t(db_);
  for (const auto& [id, owner] : idle) {
    db_.prepare("DELETE FROM carts WHERE id = ?").with(id).run();
    // Synced data its owner keeps under the cartridge's id goes too; what other people keep under
    // that key stays.
    db_.prepare("DELETE FROM store WHERE person_id = ? AND cart_key = ?").with(owner, id).run();
  }
  db_.prepare("DELETE FROM rooms WHERE state = 'frozen' AND delete_after < ?").with(now).run();
  // Answered or lapsed link codes and invites are kept a day for status checks, then go.
  db_.prepare("DELETE FROM links WHERE MAX(expires_at, COALESCE(claim_expires_at, 0)) < ?")
      .with(now - 86'400'000)
      .run();
  // Invites go as soon as they lapse, with no day's grace.
  db_.prepare("DELETE FROM invites WHERE expires_at < ?").with(now).run();
  // An edit still working past edit_stall is failed, with the message chosen by which brain was
  // running it.
  db_.prepare(
         "UPDATE edits SET status = 'failed', error = CASE brain WHEN 'ai' THEN 'The AI stopped "
         "answering, so the change stopped.' ELSE 'Your computer stopped answering, so the change "
         "stopped.' END, updated_at = ? WHERE status = 'working' AND updated_at < ?")
      .with(now, now - s_.edit_stall)
      .run();
  t.commit();
  return out;
}

}  // namespace qv
