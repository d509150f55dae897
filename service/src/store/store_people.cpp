// Storage: people and devices, linking, blocks, export and deletion.
#include "store/store_people.hpp"

#include "base/crypto.hpp"
#include "base/words.hpp"
#include "store/store_internal.hpp"

namespace qv {

using namespace detail;

namespace {

json device_json(sql::Stmt& r) {
  // key, name, role, created_at, last_seen_at
  return {{"key", r.text(0)},
          {"name", r.text(1)},
          {"role", r.text(2)},
          {"created_at", iso_time(r.i64(3))},
          {"last_seen_at", iso_time(r.i64(4))}};
}

// Four words drawn with randombytes_uniform, which gives each index below the list size the same
// chance; claim_link stores them, so the claiming device and pending_links show the same phrase.
std::string make_words() {
  std::string w;
  for (int i = 0; i < 4; ++i) {
    if (i) w += ' ';
    w += kLinkWords[randombytes_uniform(kLinkWords.size())];
  }
  return w;
}

}  // namespace

// Keeps references into `core` and `sync`, which must outlive it; methods touch `db_` under
// core_.lock(), while the nonce paths use core_.quick().
People::People(StoreCore& core, Sync& sync)
    : core_(core), sync_(sync), db_(core.db()), s_(core.settings()) {}

// Answers the device's Actor in three steps: from the in-memory cache, from the devices table, or,
// for a key never seen, by creating a person with it; a key in removed_keys is refused with 401
// instead.
Actor People::authenticate(const std::string& key, int64_t now) {
  auto lock = core_.lock();
  // Every request starts here; known devices come from memory. Changes to devices (removal,
  // linking, deletion) clear this cache under the same lock.
  if (auto it = devices_.find(key); it != devices_.end()) {
    // A minute is fine enough for "last seen" and keeps most requests free of writes.
    if (now - it->second.last_seen > 60'000) {
      // Table and cache are updated together, so the next minute of requests skips both.
      db_.prepare("UPDATE devices SET last_seen_at = ? WHERE key = ?").with(now, key).run();
      it->second.last_seen = now;
    }
    return it->second.actor;
  }
  {
    auto st = db_.prepare("SELECT person_id, role, name, last_seen_at FROM devices WHERE key = ?");
    st.with(key);
    if (st.step()) {
      // Key, person, role and the device's name.
      Actor a{key, st.text(0), st.text(1), st.text(2)};
      int64_t seen = st.i64(3);
      if (now - seen > 60'000) {
        db_.prepare("UPDATE devices SET last_seen_at = ? WHERE key = ?").with(now, key).run();
        seen = now;
      }
      // On a database other instances share, a device another instance removed must be refused
      // here at once: nothing is kept in memory then.
      if (db_.kind() != sql::Kind::sqlite) return a;
      // A plain bound: past 100000 entries the whole cache starts over rather than dropping one
      // entry.
      if (devices_.size() > 100'000) devices_.clear();
      devices_[key] = {a, seen};
      return a;
    }
  }
  {
    // Checked only after no device row was found, so a removed key can't fall through and become a
    // new person.
    auto st = db_.prepare("SELECT 1 FROM removed_keys WHERE key = ?");
    st.with(key);
    if (st.step())
      fail(401, "device_removed",
           "This device was removed from its Quorvane. Link it again from another device.");
  }
  // The first signed request of a new key makes a person with this one device.
  std::string person = random_id("p_");
  // Person and device go in together, the device as 'full' with empty names; it is not cached
  // here, so its next request reads it from the table.
  sql::Txn t(db_);
  db_.prepare("INSERT INTO people(id, display_name, created_at) VALUES(?, '', ?)")
      .with(person, now)
      .run();
  db_.prepare(
         "INSERT INTO devices(key, person_id, name, role, created_at, last_seen_at) "
         "VALUES(?, ?, '', 'full', ?, ?)")
      .with(key, person, now, now)
      .run();
  t.commit();
  return Actor{key, person, "full", ""};
}

// The nonce, the device and the person's revision in one round trip; "last seen" is written at
// most once a minute, and only for a request that is not a replay.
const char* const People::kAdmitSql =
    "WITH fresh AS (INSERT INTO nonces(nonce, expires_at) VALUES($1, $2) ON CONFLICT DO "
    "NOTHING RETURNING 1), "
    "seen AS (UPDATE devices SET last_seen_at = $4 WHERE key = $3 AND last_seen_at < $4 - "
    "60000 AND EXISTS (SELECT 1 FROM fresh) RETURNING 1) "
    "SELECT EXISTS (SELECT 1 FROM fresh), d.person_id, d.role, d.name, COALESCE(r.rev, 0), "
    "EXISTS (SELECT 1 FROM seen) "
    "FROM (SELECT 1) AS one LEFT JOIN devices d ON d.key = $3 "
    "LEFT JOIN person_revs r ON r.person_id = d.person_id";

// The order is the $1..$4 of kAdmitSql: nonce, expiry, key, now. The expiry is in seconds (sweep
// compares it with now / 1000) while now is in milliseconds.
pg::Params People::admit_params(const std::string& key, const std::string& nonce, int64_t expires_s,
                                int64_t now) {
  return std::move(pg::Params().add(nonce).add(expires_s).add(key).add(now));
}

// Decodes the single row kAdmitSql yields; the FROM (SELECT 1) base gives one row even for an
// unknown key, and column 1 is NULL when the LEFT JOIN found no device, which is what `known`
// carries.
AdmitRow People::admit_row(const pg::Result& r) {
  if (r.rows() == 0) return {};
  return {r.i64(0, 0) != 0, !r.null(0, 1), r.text(0, 1),    r.text(0, 2),
          r.text(0, 3),     r.i64(0, 4),   r.i64(0, 5) != 0};
}

Actor People::admit(const std::string& key, const std::string& nonce, int64_t expires_s,
                    int64_t now) {
  AdmitRow found;
  {
    // Runs on core_.quick() rather than under core_.lock().
    auto c = core_.quick();
    auto st = c->prepare(kAdmitSql);
    st.with(nonce, expires_s, key, now);
    // Same column decoding as admit_row.
    if (st.step())
      found = {st.i64(0) != 0, !st.null(1), st.text(1),    st.text(2),
               st.text(3),     st.i64(4),   st.i64(5) != 0};
  }
  return admitted(key, found, now);
}

Actor People::admitted(const std::string& key, const AdmitRow& found, int64_t now) {
  // A nonce that hit the conflict leaves `fresh` false and is refused before anything else. A
  // known device gets rev -1 when this request wrote last seen, which makes profile bypass its
  // cache; an unknown key goes through authenticate.
  if (!found.fresh) fail(401, "replayed", "This request was already received once.");
  // A request that just wrote "last seen" changed the revision it read.
  if (found.known)
    return Actor{key, found.person, found.role, found.name, found.seen ? -1 : found.rev};
  // A new or removed key.
  return authenticate(key, now);
}

std::string People::display_name(const std::string& person) {
  auto lock = core_.lock();
  auto st = db_.prepare("SELECT display_name FROM people WHERE id = ?");
  st.with(person);
  // An unknown person reads as an empty name.
  return st.step() ? st.text(0) : "";
}

// Serves from profiles_ when the stored revision equals the actor's; otherwise builds the person
// object and the comma-joined device list from one joined query and caches them. Device, role and
// AI status are added per call, so one entry serves all of a person's devices.
std::string People::profile(const Actor& a) {
  // The most asked answer of all (every refresh of every device): one query, written directly.
  KnownProfile p{a.rev, "", ""};
  bool known = false;
  // A negative revision (see admitted) neither reads nor fills the cache.
  if (a.rev >= 0) {
    std::lock_guard lock(profiles_mu_);
    if (auto it = profiles_.find(a.person); it != profiles_.end() && it->second.rev == a.rev) {
      p = it->second;
      known = true;
    }
  }
  if (!known) {
    auto lock = core_.lock();
    auto st = db_.prepare(
        "SELECT p.id, p.display_name, p.created_at, d.key, d.name, d.role, d.created_at, "
        "d.last_seen_at "
        "FROM people p JOIN devices d ON d.person_id = p.id WHERE p.id = ? ORDER BY "
        "d.created_at, d.key");
    st.with(a.person);
    p.person.reserve(128);
    p.devices.reserve(256);
    while (st.step()) {
      // Every row carries the person's columns; the first row writes the person object and each
      // later row only adds a comma before its device, so two devices give {...},{...}.
      if (p.person.empty()) {
        p.person += R"({"id":)";
        json_string(p.person, st.text(0));
        p.person += R"(,"display_name":)";
        json_string(p.person, st.text(1));
        p.person += R"(,"created_at":")";
        p.person += iso_time(st.i64(2));
        p.person += R"("})";
      } else {
        p.devices += ',';
      }
      p.devices += R"({"key":)";
      json_string(p.devices, st.text(3));
      p.devices += R"(,"name":)";
      json_string(p.devices, st.text(4));
      p.devices += R"(,"role":)";
      json_string(p.devices, st.text(5));
      p.devices += R"(,"created_at":")";
      p.devices += iso_time(st.i64(6));
      p.devices += R"(","last_seen_at":")";
      p.devices += iso_time(st.i64(7));
      p.devices += R"("})";
    }
    // No row means the person has no device left, as when this device was moved or removed after
    // admission.
    if (p.person.empty()) fail(401, "device_removed", "This device is no longer linked.");
    // Read after the revision was: at least as new as what it stands for.
    if (a.rev >= 0) {
      std::lock_guard lock(profiles_mu_);
      if (profiles_.size() > 100'000) profiles_.clear();
      auto& slot = profiles_[a.person];
      // A slot already holding a newer revision is left alone, so a slow request can't put back
      // older text.
      if (slot.rev <= a.rev) slot = p;
    }
  }
  std::string out;
  out.reserve(p.person.size() + p.devices.size() + 200);
  out += R"({"person":)";
  out += p.person;
  out += R"(,"device":)";
  json_string(out, a.key);
  out += R"(,"role":)";
  json_string(out, a.role);
  out += R"(,"ai":)";
  // AI status is read on every call and never cached with the profile.
  out += core_.ai_status().dump();
  out += R"(,"devices":[)";
  out += p.devices;
  out += "]}";
  return out;
}

json People::set_display_name(const Actor& a, const std::string& raw) {
  // Trimmed after clean_name; an empty name is accepted, and one over 40 UTF-8 characters is
  // refused rather than cut.
  std::string name = trim(clean_name(raw));
  if (utf8_length(name) > 40) fail(400, "bad_name", "A name can have at most 40 characters.");
  auto lock = core_.lock();
  db_.prepare("UPDATE people SET display_name = ? WHERE id = ?").with(name, a.person).run();
  return {{"ok", true}, {"display_name", name}};
}

void People::set_device_name(const Actor& a, const std::string& raw) {
  // Unlike the display name, a long device name is cut to 60 characters, and an empty one is
  // refused.
  std::string name = utf8_prefix(trim(clean_name(raw)), 60);
  if (name.empty()) fail(400, "bad_name", "Give this device a name.");
  auto lock = core_.lock();
  // Cached Actors carry the device name, so the cache is cleared with the change.
  devices_.clear();
  db_.prepare("UPDATE devices SET name = ? WHERE key = ?").with(name, a.key).run();
}

void People::remove_device(const Actor& a, const std::string& key, int64_t now) {
  // A device can't remove itself; only another device of the same person can, as checked below.
  if (key == a.key)
    fail(400, "this_device", "That's this device. Use Delete everything to start it over.");
  auto lock = core_.lock();
  {
    auto st = db_.prepare("SELECT person_id FROM devices WHERE key = ?");
    st.with(key);
    if (!st.step() || st.text(0) != a.person)
      fail(404, "not_found", "That device isn't one of yours.");
  }
  // Cleared so this instance stops answering the key from memory; the removed_keys row then makes
  // authenticate refuse it with device_removed, and the upsert keeps one row per key with the
  // latest time.
  devices_.clear();
  sql::Txn t(db_);
  db_.prepare("DELETE FROM devices WHERE key = ?").with(key).run();
  db_.prepare(
         "INSERT INTO removed_keys(key, removed_at) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET "
         "removed_at = excluded.removed_at")
      .with(key, now)
      .run();
  t.commit();
}

// Builds most of the export as a json tree, but rooms and the synced store are built as text and
// spliced in at the end with add_member, so stored JSON values leave exactly as stored.
std::string People::export_person(const Actor& a, int64_t now) {
  auto lock = core_.lock();
  json out;
  out["exported_at"] = iso_time(now);
  out["about"] = "Everything this Quorvane service stores about you. Cartridge files are base64.";
  {
    auto st = db_.prepare("SELECT id, display_name, created_at FROM people WHERE id = ?");
    st.with(a.person);
    if (st.step())
      out["person"] = {
          {"id", st.text(0)}, {"display_name", st.text(1)}, {"created_at", iso_time(st.i64(2))}};
  }
  out["devices"] = json::array();
  {
    auto st = db_.prepare(
        "SELECT key, name, role, created_at, last_seen_at FROM devices WHERE person_id = ? ORDER "
        "BY created_at");
    st.with(a.person);
    while (st.step()) out["devices"].push_back(device_json(st));
  }
  out["cartridges"] = json::array();
  {
    auto st = db_.prepare(
        "SELECT id, name, version, created_at, last_used_at, copied_from, taken_down_at, "
        "takedown_reason FROM carts WHERE owner = ? ORDER BY created_at, id");
    st.with(a.person);
    while (st.step()) {
      json c = {{"id", st.text(0)},
                {"name", st.text(1)},
                {"version", st.i64(2)},
                {"created_at", iso_time(st.i64(3))},
                {"last_used_at", opt_time(st.opt_i64(4))},
                {"copied_from", opt(st.opt_text(5))},
                {"taken_down_at", opt_time(st.opt_i64(6))},
                {"takedown_reason", opt(st.opt_text(7))},
                {"versions", json::array()}};
      out["cartridges"].push_back(std::move(c));
    }
  }
  // Versions of every state are listed, discarded ones included, each with its files ordered by
  // path and base64-encoded.
  for (auto& c : out["cartridges"]) {
    std::string id = c["id"];
    auto vs = db_.prepare(
        "SELECT version, state, summary, created_at, size_bytes FROM versions WHERE cart_id = ? "
        "ORDER BY version");
    vs.with(id);
    while (vs.step()) {
      json v = {{"version", vs.i64(0)},    {"state", vs.text(1)},
                {"summary", vs.text(2)},   {"created_at", iso_time(vs.i64(3))},
                {"size_bytes", vs.i64(4)}, {"files", json::array()}};
      c["versions"].push_back(std::move(v));
    }
    for (auto& v : c["versions"]) {
      auto fs = db_.prepare(
          "SELECT path, data FROM files WHERE cart_id = ? AND version = ? ORDER BY path");
      fs.with(id, v["version"].get<int64_t>());
      while (fs.step()) {
        std::string data = fs.text(1);
        v["files"].push_back(
            {{"path", fs.text(0)}, {"size", data.size()}, {"base64", crypto::b64_encode(data)}});
      }
    }
  }
  out["edits"] = json::array();
  {
    auto st = db_.prepare(
        "SELECT id, cart_id, prompt, brain, status, log, summary, error, draft_version, created_at "
        "FROM edits WHERE person_id = ? ORDER BY created_at, seq");
    st.with(a.person);
    // Log and targets are parsed with exceptions off, so stored text that doesn't parse doesn't
    // abort the export.
    while (st.step())
      out["edits"].push_back({{"id", st.text(0)},
                              {"cartridge_id", st.text(1)},
                              {"prompt", st.text(2)},
                              {"brain", st.text(3)},
                              {"status", st.text(4)},
                              {"log", json::parse(st.text(5), nullptr, false)},
                              {"summary", opt(st.opt_text(6))},
                              {"error", opt(st.opt_text(7))},
                              {"draft_version", st.null(8) ? json(nullptr) : json(st.i64(8))},
                              {"created_at", iso_time(st.i64(9))}});
  }
  // What the daily and per-minute bounds count, kept a day and a minute.
  out["ai_changes_asked_at"] = json::array();
  {
    auto st = db_.prepare("SELECT at FROM ai_uses WHERE person_id = ? ORDER BY at");
    st.with(a.person);
    while (st.step()) out["ai_changes_asked_at"].push_back(iso_time(st.i64(0)));
  }
  out["room_notifications_sent"] = json::array();
  {
    auto st = db_.prepare(
        "SELECT room_id, at FROM notify_sends WHERE person_id = ? ORDER BY at, room_id");
    st.with(a.person);
    while (st.step())
      out["room_notifications_sent"].push_back({{"room", st.text(0)}, {"at", iso_time(st.i64(1))}});
  }
  // Each notice waiting for any of the person's devices, with the keys of those devices.
  out["notices"] = waiting_for_person(db_, a.person);
  json rooms = json::array();
  {
    auto st = db_.prepare(
        "SELECT r.id, r.name, r.cart_id, r.owner, r.state, m.status, m.joined_at FROM members m "
        "JOIN rooms r ON r.id = m.room_id WHERE m.person_id = ? ORDER BY m.joined_at, m.room_id");
    st.with(a.person);
    while (st.step())
      rooms.push_back({{"id", st.text(0)},
                       {"name", st.text(1)},
                       {"cartridge_id", st.text(2)},
                       {"yours", st.text(3) == a.person},
                       {"state", st.text(4)},
                       {"my_status", st.text(5)},
                       {"joined_at", iso_time(st.i64(6))}});
  }
  std::string rooms_text = "[";
  // Per room: only reminders the person wrote; the owner gets every item, a member only items they
  // wrote, and room_items_text keeps each value as stored text.
  for (auto& r : rooms) {
    std::string id = r["id"];
    bool mine = r["yours"];
    auto rs = db_.prepare(
        "SELECT id, at, title, body FROM reminders WHERE room_id = ? AND by = ? ORDER BY at, id");
    rs.with(id, a.person);
    r["reminders"] = json::array();
    while (rs.step())
      r["reminders"].push_back({{"id", rs.text(0)},
                                {"at", iso_time(rs.i64(1))},
                                {"title", rs.text(2)},
                                {"body", rs.text(3)}});
    // Owners get the room's whole data; members get what they wrote.
    auto st = db_.prepare(
        mine ? "SELECT key, value, v, by, at FROM items WHERE room_id = ? ORDER BY key"
             : "SELECT key, value, v, by, at FROM items WHERE room_id = ? AND by = ? ORDER BY key");
    if (mine)
      st.with(id);
    else
      st.with(id, a.person);
    if (rooms_text.size() > 1) rooms_text += ',';
    rooms_text += with_member(r, "items", room_items_text(st));
  }
  rooms_text += ']';
  std::string store_text = "[";
  {
    auto st = db_.prepare(
        "SELECT cart_key, key, value, updated_at FROM store WHERE person_id = ? ORDER BY cart_key, "
        "key");
    st.with(a.person);
    while (st.step()) {
      json e = {{"cart_key", st.text(0)}, {"key", st.text(1)}, {"updated_at", iso_time(st.i64(3))}};
      if (store_text.size() > 1) store_text += ',';
      // A NULL value marks a removed key: it leaves with "removed": true and no value.
      if (st.null(2)) {
        e["removed"] = true;
        store_text += e.dump();
      } else {
        store_text += with_member(e, "value", st.text(2));
      }
    }
  }
  store_text += ']';
  out["blocks"] = json::array();
  {
    auto st = db_.prepare("SELECT blocked_id, created_at FROM blocks WHERE person_id = ?");
    st.with(a.person);
    while (st.step())
      out["blocks"].push_back({{"person_id", st.text(0)}, {"created_at", iso_time(st.i64(1))}});
  }
  out["links"] = json::array();
  {
    auto st = db_.prepare(
        "SELECT id, status, created_at, expires_at, claim_name, claim_role FROM links WHERE "
        "person_id = ?");
    st.with(a.person);
    while (st.step())
      out["links"].push_back({{"id", st.text(0)},
                              {"status", st.text(1)},
                              {"created_at", iso_time(st.i64(2))},
                              {"expires_at", iso_time(st.i64(3))},
                              {"claim_name", opt(st.opt_text(4))},
                              {"claim_role", opt(st.opt_text(5))}});
  }
  out["publish_requests"] = json::array();
  {
    auto st = db_.prepare(
        "SELECT cart_id, targets, app_name, contact, created_at FROM publish_requests WHERE "
        "person_id = ?");
    st.with(a.person);
    while (st.step())
      out["publish_requests"].push_back({{"cartridge_id", st.text(0)},
                                         {"targets", json::parse(st.text(1), nullptr, false)},
                                         {"app_name", st.text(2)},
                                         {"contact", opt(st.opt_text(3))},
                                         {"created_at", iso_time(st.i64(4))}});
  }
  out["reports"] = json::array();
  {
    auto st = db_.prepare(
        "SELECT cart_id, room_id, reason, details, created_at FROM reports WHERE reporter = ?");
    st.with(a.person);
    while (st.step())
      out["reports"].push_back({{"cartridge_id", st.text(0)},
                                {"room_id", opt(st.opt_text(1))},
                                {"reason", st.text(2)},
                                {"details", st.text(3)},
                                {"created_at", iso_time(st.i64(4))}});
  }
  // rooms and store come after the tree's members; add_member drops the closing brace, appends the
  // member and closes it again.
  std::string text = out.dump();
  add_member(text, "rooms", rooms_text);
  add_member(text, "store", store_text);
  return text;
}

// Order matters: the keys are copied to removed_keys before the person's delete takes the devices
// with it, and reports get a NULL reporter so they outlive the person.
void People::delete_person(const Actor& a, int64_t now) {
  auto lock = core_.lock();
  devices_.clear();
  sql::Txn t(db_);
  // The keys stay refused, so a removed device can't come back as someone new by accident.
  db_.prepare(
         "INSERT INTO removed_keys(key, removed_at) SELECT key, CAST(? AS BIGINT) FROM devices "
         "WHERE person_id = ? ON CONFLICT(key) DO UPDATE SET removed_at = excluded.removed_at")
      .with(now, a.person)
      .run();
  db_.prepare("UPDATE reports SET reporter = NULL WHERE reporter = ?").with(a.person).run();
  // Cascades: devices, links, cartridges with their versions, files, edits and rooms
  // (members, items, invites, reminders), memberships, blocks, synced data, publish requests.
  db_.prepare("DELETE FROM people WHERE id = ?").with(a.person).run();
  t.commit();
}

// ---- linking ----

json People::create_link(const Actor& a, int64_t now) {
  // At most 20 unexpired codes per person; then up to 8 draws for a value no existing row already
  // holds.
  auto lock = core_.lock();
  {
    auto st = db_.prepare("SELECT COUNT(*) FROM links WHERE person_id = ? AND expires_at > ?");
    st.with(a.person, now);
    if (st.step() && st.i64(0) >= 20)
      fail(429, "too_many", "Too many link codes at once. Wait a few minutes.");
  }
  int64_t expires = now + s_.link_ttl;
  // A short code can be taken already: draw again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string id = random_id("l_");
    // 24 random bytes give a 32-character base64url secret; the code is 8 characters from
    // kCodeAlphabet, shown by show_code as two groups of four.
    std::string secret = crypto::b64url_encode(crypto::random_bytes(24));
    std::string code = make_code();
    db_.prepare(
           "INSERT INTO links(id, person_id, secret, code, created_at, expires_at) VALUES(?, ?, ?, "
           "?, ?, ?) ON CONFLICT DO NOTHING")
        .with(id, a.person, secret, code, now, expires)
        .run();
    // ON CONFLICT DO NOTHING leaves changes() at 0 on a taken value, which sends the loop round
    // again.
    if (db_.changes() == 1)
      return {{"id", id},
              {"secret", secret},
              {"code", show_code(code)},
              {"expires_at", iso_time(expires)}};
  }
  throw std::runtime_error("no free link code after 8 draws");
}

json People::pending_links(const Actor& a, int64_t now) {
  auto lock = core_.lock();
  json out = json::array();
  // Only claims not yet answered whose claim window is still open.
  auto st = db_.prepare(
      "SELECT id, claim_name, words, claim_role, claimed_at FROM links WHERE person_id = ? AND "
      "status = 'pending' AND claim_expires_at > ? ORDER BY claimed_at, id");
  st.with(a.person, now);
  while (st.step())
    out.push_back({{"id", st.text(0)},
                   {"name", st.text(1)},
                   {"words", st.text(2)},
                   {"role", st.text(3)},
                   {"claimed_at", iso_time(st.i64(4))}});
  return {{"pending", out}};
}

json People::claim_link(const Actor& a, const json& body, int64_t now) {
  // The typed code is normalized first, so "abcd-2345" matches the stored ABCD2345; when both are
  // sent, the secret is used.
  std::string secret = str(body, "secret"), code = normalize_code(str(body, "code"));
  if (secret.empty() && code.empty()) fail(400, "bad_request", "Send the link code or its secret.");
  std::string name = trim(clean_name(str(body, "device_name")));
  if (name.empty()) name = "Device";
  name = utf8_prefix(name, 60);
  // Any role other than "agent" becomes "full".
  std::string role = str(body, "role") == "agent" ? "agent" : "full";

  auto lock = core_.lock();
  auto st = db_.prepare(
      secret.empty() ? "SELECT id, person_id, status, expires_at FROM links WHERE code = ?"
                     : "SELECT id, person_id, status, expires_at FROM links WHERE secret = ?");
  st.with(secret.empty() ? code : secret);
  if (!st.step())
    fail(404, "link_not_found",
         "That code doesn't work. Check it, or make a new one on your other device.");
  std::string id = st.text(0), person = st.text(1), status = st.text(2);
  int64_t expires = st.i64(3);
  // Checked in this order: used, then expired, then one's own link.
  if (status != "open") fail(409, "link_used", "That code was already used. Make a new one.");
  if (expires <= now)
    fail(410, "link_expired", "That code expired. Make a new one on your other device.");
  if (person == a.person) fail(409, "own_link", "This device is already part of that Quorvane.");
  std::string words = make_words();
  // The claim gets its own window of link_ttl from now, apart from the code's expiry.
  int64_t claim_expires = now + s_.link_ttl;
  // One use: only a link that is still open changes hands.
  auto up = db_.prepare(
      "UPDATE links SET status = 'pending', claim_key = ?, claim_name = ?, claim_role = ?, words = "
      "?, "
      "claimed_at = ?, claim_expires_at = ? WHERE id = ? AND status = 'open'");
  // The status test in the WHERE decides: if another claim took the link after the read above, no
  // row changes and this one is refused.
  up.with(a.key, name, role, words, now, claim_expires, id).run();
  if (db_.changes() != 1) fail(409, "link_used", "That code was already used. Make a new one.");
  return {{"id", id}, {"words", words}, {"expires_at", iso_time(claim_expires)}};
}

json People::link_status(const Actor& a, const std::string& id, int64_t now) {
  auto lock = core_.lock();
  auto st = db_.prepare(
      "SELECT person_id, status, claim_key, claim_expires_at, expires_at FROM links WHERE id = ?");
  st.with(id);
  // Visible to the link's owner and to the device that claimed it; anyone else gets not_found, as
  // for a missing id.
  if (!st.step() || (st.text(0) != a.person && st.opt_text(2) != a.key))
    fail(404, "not_found", "There's no such link request.");
  std::string status = st.text(1);
  // The stored status is not changed; expiry is worked out here, so pending past its claim window
  // or open past its code expiry answers "expired".
  if (status == "pending" && st.i64(3) <= now) status = "expired";
  if (status == "open") status = st.i64(4) <= now ? "expired" : "open";
  return {{"id", id}, {"status", status}};
}

// Moves the claiming device into this person with the claimed name and role and marks the link
// approved; when that was the last device of its former person, merges that person in and deletes
// it, all in one transaction with sync_.restamp.
LinkMove People::approve_link(const Actor& a, const std::string& id, int64_t now) {
  auto lock = core_.lock();
  std::string claim_key, claim_name, claim_role;
  {
    auto st = db_.prepare(
        "SELECT status, claim_expires_at, claim_key, claim_name, claim_role FROM links WHERE id = "
        "? AND person_id = ?");
    st.with(id, a.person);
    if (!st.step()) fail(404, "not_found", "There's no such link request.");
    if (st.text(0) != "pending") fail(409, "not_pending", "That request was already answered.");
    if (st.i64(1) <= now) fail(410, "link_expired", "That request expired. Make a new code.");
    claim_key = st.text(2);
    claim_name = st.text(3);
    claim_role = st.text(4);
  }
  std::string old;
  {
    auto st = db_.prepare("SELECT person_id FROM devices WHERE key = ?");
    st.with(claim_key);
    // The claiming device was removed, or its person deleted, after the claim.
    if (!st.step()) fail(410, "device_gone", "The other device is no longer there.");
    old = st.text(0);
  }
  devices_.clear();
  sql::Txn t(db_);
  db_.prepare("UPDATE devices SET person_id = ?, role = ?, name = ? WHERE key = ?")
      .with(a.person, claim_role, claim_name, claim_key)
      .run();
  db_.prepare("UPDATE links SET status = 'approved' WHERE id = ?").with(id).run();
  // Counted after the move, so 0 means the claimed device was old's last one.
  int64_t left = 0;
  {
    auto st = db_.prepare("SELECT COUNT(*) FROM devices WHERE person_id = ?");
    st.with(old);
    if (st.step()) left = st.i64(0);
  }
  // Only when the claiming device left nothing behind and came from someone else; if its old
  // person still has devices, that person keeps its data.
  if (left == 0 && old != a.person) {
    // The device was a person of its own: what it made comes along, and that person goes.
    const std::string& np = a.person;
    db_.prepare("UPDATE carts SET owner = ? WHERE owner = ?").with(np, old).run();
    db_.prepare("UPDATE rooms SET owner = ? WHERE owner = ?").with(np, old).run();
    // Where both were in one room, the surviving person's place stays.
    db_.prepare(
           "DELETE FROM members WHERE person_id = ? AND room_id IN (SELECT room_id FROM members "
           "WHERE person_id = ?)")
        .with(old, np)
        .run();
    // The DELETE above runs first, so moving memberships never lists np twice in one room.
    db_.prepare("UPDATE members SET person_id = ? WHERE person_id = ?").with(np, old).run();
    db_.prepare("UPDATE items SET by = ? WHERE by = ?").with(np, old).run();
    db_.prepare("UPDATE reminders SET by = ? WHERE by = ?").with(np, old).run();
    // Blocks between the two, and ones the surviving person has already, go.
    db_.prepare(
           "DELETE FROM blocks WHERE person_id = ? AND (blocked_id = ? OR blocked_id IN (SELECT "
           "blocked_id FROM blocks WHERE person_id = ?))")
        .with(old, np, np)
        .run();
    // Before this move, rows that would become self-blocks or duplicates were deleted: if old
    // blocked np, or blocked X that np already blocks, those rows go, then the rest become np's.
    db_.prepare("UPDATE blocks SET person_id = ? WHERE person_id = ?").with(np, old).run();
    db_.prepare(
           "DELETE FROM blocks WHERE blocked_id = ? AND (person_id = ? OR person_id IN (SELECT "
           "person_id FROM blocks WHERE blocked_id = ?))")
        .with(old, np, np)
        .run();
    // The mirror on the blocked side: blocks of old by np, or by someone already blocking np, went
    // first, and the rest now point at np.
    db_.prepare("UPDATE blocks SET blocked_id = ? WHERE blocked_id = ?").with(np, old).run();
    // Synced data: the later write of a key wins, as it would have on arrival.
    db_.prepare(
           "DELETE FROM store WHERE person_id = ? AND EXISTS (SELECT 1 FROM store o WHERE "
           "o.person_id = ? "
           "AND o.cart_key = store.cart_key AND o.key = store.key AND o.updated_at > "
           "store.updated_at)")
        .with(np, old)
        .run();
    // Two deletes keep the later write per cart_key and key: np's row goes if old's is newer, then
    // old's goes if np still has that key. With np at 5 and old at 9, np's row is deleted and
    // old's moves; at a tie, np's stays.
    db_.prepare(
           "DELETE FROM store WHERE person_id = ? AND EXISTS (SELECT 1 FROM store n WHERE "
           "n.person_id = ? AND n.cart_key = store.cart_key AND n.key = store.key)")
        .with(old, np)
        .run();
    db_.prepare("UPDATE store SET person_id = ? WHERE person_id = ?").with(np, old).run();
    db_.prepare("UPDATE edits SET person_id = ? WHERE person_id = ?").with(np, old).run();
    db_.prepare("UPDATE ai_uses SET person_id = ? WHERE person_id = ?").with(np, old).run();
    db_.prepare("UPDATE notify_sends SET person_id = ? WHERE person_id = ?").with(np, old).run();
    db_.prepare("UPDATE publish_requests SET person_id = ? WHERE person_id = ?")
        .with(np, old)
        .run();
    db_.prepare("UPDATE reports SET reporter = ? WHERE reporter = ?").with(np, old).run();
    db_.prepare("DELETE FROM people WHERE id = ?").with(old).run();
  }
  // The new device's cursors count in another person's sequence: give every key of this
  // person a fresh, higher place so its first pulls see everything.
  sync_.restamp(a.person);
  t.commit();
  // The claimed key and the person it belonged to before.
  return {claim_key, old};
}

void People::deny_link(const Actor& a, const std::string& id, int64_t now) {
  auto lock = core_.lock();
  auto st =
      db_.prepare("SELECT status, claim_expires_at FROM links WHERE id = ? AND person_id = ?");
  st.with(id, a.person);
  if (!st.step()) fail(404, "not_found", "There's no such link request.");
  std::string status = st.text(0);
  // Any status but approved can be denied, open, expired or already denied links included.
  if (status == "approved") fail(409, "not_pending", "That request was already approved.");
  (void)now;
  db_.prepare("UPDATE links SET status = 'denied' WHERE id = ?").with(id).run();
}

void People::sweep(int64_t now) {
  // Nonces are swept only on a shared database, on core_.quick() and before the lock; their expiry
  // is in seconds, hence now / 1000.
  if (core_.shared())
    core_.quick()->prepare("DELETE FROM nonces WHERE expires_at < ?").with(now / 1000).run();
  // COALESCE makes a never-claimed link go by its code expiry alone; both times must be more than
  // a day past.
  auto lock = core_.lock();
  // Answered or lapsed link codes are kept a day for status checks, then go.
  db_.prepare("DELETE FROM links WHERE expires_at < ? AND COALESCE(claim_expires_at, 0) < ?")
      .with(now - 86'400'000, now - 86'400'000)
      .run();
}

// ---- blocks ----

json People::blocks(const Actor& a) {
  auto lock = core_.lock();
  json out = json::array();
  // Joined with people for the names, ordered by when each block was made.
  auto st = db_.prepare(
      "SELECT b.blocked_id, p.display_name, b.created_at FROM blocks b JOIN people p ON p.id = "
      "b.blocked_id "
      "WHERE b.person_id = ? ORDER BY b.created_at, b.blocked_id");
  st.with(a.person);
  while (st.step())
    out.push_back({{"person_id", st.text(0)},
                   {"display_name", st.text(1)},
                   {"created_at", iso_time(st.i64(2))}});
  return {{"blocks", out}};
}

void People::block(const Actor& a, const std::string& person, int64_t now) {
  if (person == a.person) fail(400, "bad_request", "You can't block yourself.");
  auto lock = core_.lock();
  {
    auto st = db_.prepare("SELECT 1 FROM people WHERE id = ?");
    st.with(person);
    if (!st.step()) fail(404, "not_found", "There's no such person.");
  }
  // Blocking twice changes nothing and keeps the first created_at.
  db_.prepare(
         "INSERT INTO blocks(person_id, blocked_id, created_at) VALUES(?, ?, ?) ON "
         "CONFLICT(person_id, blocked_id) DO NOTHING")
      .with(a.person, person, now)
      .run();
}

void People::unblock(const Actor& a, const std::string& person) {
  auto lock = core_.lock();
  // Removing a block that doesn't exist is not an error.
  db_.prepare("DELETE FROM blocks WHERE person_id = ? AND blocked_id = ?")
      .with(a.person, person)
      .run();
}

// The people who blocked `person`, the reverse of blocks().
std::unordered_set<std::string> People::blockers_of(const std::string& person) {
  auto lock = core_.lock();
  std::unordered_set<std::string> out;
  auto st = db_.prepare("SELECT person_id FROM blocks WHERE blocked_id = ?");
  st.with(person);
  while (st.step()) out.insert(st.text(0));
  return out;
}

}  // namespace qv
