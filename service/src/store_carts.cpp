// Storage: cartridges, their versions and files, and studio edits.
#include <functional>
#include <set>

#include "crypto.hpp"
#include "store.hpp"
#include "store_internal.hpp"

namespace qv {

using namespace detail;

namespace {

// cart_record reads these columns by position, so their order matters. The LEFT JOIN keeps a cart
// at version 0, which has no versions row, with a null size and icon. The trailing space lets
// callers append a WHERE clause.
const char kCartCols[] =
    "SELECT c.id, c.name, c.version, c.copied_from, c.created_at, c.last_used_at, c.taken_down_at, "
    "c.takedown_reason, v.size_bytes, v.icon FROM carts c LEFT JOIN versions v ON v.cart_id = c.id "
    "AND v.version = c.version ";

// edit_record reads columns 0 to 12 in this order.
const char kEditCols[] =
    "SELECT id, cart_id, prompt, brain, status, log, summary, error, draft_version, on_draft, "
    "created_at, updated_at, base_version FROM edits ";

// This must list the same statuses as running() below.
const char* kRunning = "('queued', 'working', 'waiting_for_agent')";

// The entry page and icon a package declares in its manifest, checked against its files.
std::pair<std::string, std::optional<std::string>> entry_and_icon(
    const std::vector<zip::File>& files) {
  // If several files are named cartridge.json, the last one wins. A declared entry or icon is used
  // only when it is non-empty, passes zip::safe_path and names a file in the package. Otherwise
  // the entry stays index.html even when no such file exists.
  std::set<std::string> paths;
  const zip::File* manifest = nullptr;
  for (const auto& f : files) {
    paths.insert(f.path);
    if (f.path == "cartridge.json") manifest = &f;
  }
  std::string entry = "index.html";
  std::optional<std::string> icon;
  if (manifest) {
    // A manifest that doesn't parse, or whose root isn't an object, leaves the defaults in place.
    auto read = read_json(manifest->data);
    if (read && read.doc->root().is_object()) {
      JsonValue m = read.doc->root();
      std::string e = m.string_at("entry");
      if (!e.empty() && zip::safe_path(e) && paths.count(e)) entry = e;
      std::string i = m.string_at("icon");
      if (!i.empty() && zip::safe_path(i) && paths.count(i)) icon = i;
    }
  }
  if (!icon) {
    // icon.svg is tried before icon.png.
    for (const char* guess : {"icon.svg", "icon.png"})
      if (paths.count(guess)) {
        icon = guess;
        break;
      }
  }
  return {entry, icon};
}

bool running(const std::string& status) {
  return status == "queued" || status == "working" || status == "waiting_for_agent";
}

}  // namespace

// The row comes from a kCartCols query. `now` is not used.
json Store::cart_record(sql::Stmt& r, int64_t now) {
  (void)now;
  std::string id = r.text(0);
  int64_t version = r.i64(2);
  int64_t created = r.i64(4);
  auto used = r.opt_i64(5);
  json icon_url = nullptr;
  // The icon URL is built only when the current version's row records an icon.
  if (!r.null(9))
    icon_url = "/i/" + id + "/" + std::to_string(version) + "/" + encode_path(r.text(9));
  return {{"id", id},
          {"name", r.text(1)},
          {"version", version},
          {"copied_from", opt(r.opt_text(3))},
          {"created_at", iso_time(created)},
          {"last_used_at", opt_time(used)},
          {"leaves_at", iso_time(used.value_or(created) + s_.cart_idle)},
          {"taken_down_at", opt_time(r.opt_i64(6))},
          {"takedown_reason", opt(r.opt_text(7))},
          {"size_bytes", r.null(8) ? 0 : r.i64(8)},
          {"icon_url", icon_url}};
}

Store::CartRow Store::owned_cart(const Actor& a, const std::string& id) {
  // This does not lock; every caller shown here already holds mu_.
  auto st = db_.prepare("SELECT id, owner, name, version, taken_down_at FROM carts WHERE id = ?");
  st.with(id);
  // A missing cartridge and someone else's cartridge give the same 404, so the two can't be told
  // apart.
  if (!st.step() || st.text(1) != a.person)
    fail(404, "not_found", "That cartridge isn't on your shelf.");
  return {st.text(0), st.text(1), st.text(2), st.i64(3), !st.null(4)};
}

json Store::list_carts(const Actor& a, int64_t now) {
  std::lock_guard lock(mu_);
  json out = json::array();
  auto st =
      db_.prepare(std::string(kCartCols) + "WHERE c.owner = ? ORDER BY c.created_at DESC, c.id");
  st.with(a.person);
  while (st.step()) out.push_back(cart_record(st, now));
  return {{"cartridges", out}};
}

json Store::create_cart(const Actor& a, const std::string& raw, int64_t now) {
  std::string name = trim(raw);
  if (name.empty()) fail(400, "bad_name", "A cartridge needs a name.");
  // utf8_length counts characters, not bytes, against the limit of 60.
  if (utf8_length(name) > 60 || has_control(name))
    fail(400, "bad_name", "A cartridge name can have at most 60 characters.");
  std::lock_guard lock(mu_);
  {
    auto st = db_.prepare("SELECT COUNT(*) FROM carts WHERE owner = ?");
    st.with(a.person);
    // The limit counts every cartridge the person owns, published or not.
    if (st.step() && st.i64(0) >= 500)
      fail(409, "too_many", "You have 500 cartridges. Remove some first.");
  }
  std::string id = random_id("c_");
  // Version 0 means nothing is published yet. open_cart and copy_cart refuse such a cartridge.
  db_.prepare("INSERT INTO carts(id, owner, name, version, created_at) VALUES(?, ?, ?, 0, ?)")
      .with(id, a.person, name, now)
      .run();
  // Re-reading through kCartCols gives the same response shape as list_carts.
  auto st = db_.prepare(std::string(kCartCols) + "WHERE c.id = ?");
  st.with(id);
  st.step();
  return cart_record(st, now);
}

namespace {

// Callers run this inside a transaction. The next number is one more than the highest version of
// any state, discarded included, so numbers are not reused while rows remain. For example,
// versions 1 to 3 with 3 discarded give 4. Files are inserted in the given order, which
// copy_cart's ORDER BY rowid reproduces.
int64_t insert_version(sql::Db& db, const std::string& cart, const std::string& state,
                       const std::string& summary, const std::vector<zip::File>& files,
                       int64_t now) {
  int64_t n = 1;
  {
    auto st = db.prepare("SELECT COALESCE(MAX(version), 0) + 1 FROM versions WHERE cart_id = ?");
    st.with(cart);
    if (st.step()) n = st.i64(0);
  }
  int64_t size = 0;
  // The recorded size is the sum of raw file bytes.
  for (const auto& f : files) size += static_cast<int64_t>(f.data.size());
  auto [entry, icon] = entry_and_icon(files);
  db.prepare(
        "INSERT INTO versions(cart_id, version, state, summary, created_at, size_bytes, entry, "
        "icon) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
      .with(cart, n, state, summary, now, size, entry, icon)
      .run();
  for (const auto& f : files)
    db.prepare("INSERT INTO files(cart_id, version, path, data) VALUES(?, ?, ?, ?)")
        .with(cart, n, f.path)
        .blob(4, f.data)
        .run();
  return n;
}

}  // namespace

json Store::add_version(const Actor& a, const std::string& id, const std::vector<zip::File>& files,
                        int64_t now) {
  std::lock_guard lock(mu_);
  CartRow c = owned_cart(a, id);
  if (c.taken_down) fail(410, "taken_down", "This cartridge was removed after a report.");
  // The quota is checked before the transaction opens, so a refusal leaves nothing half written.
  check_quota(a.person, unpacked_size(files));
  sql::Txn t(db_);
  int64_t n = insert_version(db_, id, "published", "", files, now);
  // A direct upload becomes current at once.
  db_.prepare("UPDATE carts SET version = ? WHERE id = ?").with(n, id).run();
  t.commit();
  int64_t size = 0;
  for (const auto& f : files) size += static_cast<int64_t>(f.data.size());
  return {{"id", id}, {"version", n}, {"size_bytes", size}};
}

// The owner may open any version that isn't discarded, drafts included. A room member may open
// only the current one.
CartOpen Store::open_cart(const Actor& a, const std::string& id, std::optional<int64_t> version,
                          int64_t now) {
  std::lock_guard lock(mu_);
  std::string owner;
  int64_t current;
  bool taken_down;
  {
    auto st = db_.prepare("SELECT owner, version, taken_down_at FROM carts WHERE id = ?");
    st.with(id);
    if (!st.step()) fail(404, "not_found", "That cartridge isn't on your shelf.");
    owner = st.text(0);
    current = st.i64(1);
    taken_down = !st.null(2);
  }
  bool mine = owner == a.person;
  if (!mine) {
    // People in a room that runs the cartridge may open its published version.
    auto st = db_.prepare(
        "SELECT 1 FROM rooms r JOIN members m ON m.room_id = r.id WHERE r.cart_id = ? AND "
        "m.person_id = ? AND m.status = 'member' LIMIT 1");
    st.with(id, a.person);
    if (!st.step()) fail(404, "not_found", "That cartridge isn't on your shelf.");
    // A member who asks for a specific version other than the current one gets a 404.
    if (version && *version != current) fail(404, "not_found", "That version isn't available.");
  }
  // This runs after the access checks, so outsiders get 404 rather than 410 for a taken-down
  // cartridge.
  if (taken_down) fail(410, "taken_down", "This cartridge was removed after a report.");
  int64_t v = version.value_or(current);
  // A cartridge at version 0 has nothing to open.
  if (v <= 0) fail(409, "nothing_published", "This cartridge has nothing published yet.");
  std::string entry;
  {
    auto st = db_.prepare("SELECT entry, state FROM versions WHERE cart_id = ? AND version = ?");
    st.with(id, v);
    if (!st.step() || st.text(1) == "discarded")
      fail(404, "not_found", "That version isn't available.");
    entry = st.text(0);
  }
  // Opening is a use: it keeps the cartridge from leaving the cloud.
  db_.prepare("UPDATE carts SET last_used_at = ? WHERE id = ?").with(now, id).run();
  return {id, v, entry};
}

// Access works as in open_cart, but there is no taken-down check, and leaves_at becomes exactly
// now plus cart_idle.
json Store::mark_used(const Actor& a, const std::string& id, int64_t now) {
  std::lock_guard lock(mu_);
  int64_t created;
  {
    auto st = db_.prepare(
        "SELECT c.created_at FROM carts c WHERE c.id = ? AND (c.owner = ? OR EXISTS (SELECT 1 FROM "
        "rooms r "
        "JOIN members m ON m.room_id = r.id WHERE r.cart_id = c.id AND m.person_id = ? AND "
        "m.status = 'member'))");
    st.with(id, a.person, a.person);
    if (!st.step()) fail(404, "not_found", "That cartridge isn't on your shelf.");
    created = st.i64(0);
  }
  (void)created;
  db_.prepare("UPDATE carts SET last_used_at = ? WHERE id = ?").with(now, id).run();
  return {
      {"ok", true}, {"last_used_at", iso_time(now)}, {"leaves_at", iso_time(now + s_.cart_idle)}};
}

std::vector<std::string> Store::delete_cart(const Actor& a, const std::string& id) {
  std::lock_guard lock(mu_);
  owned_cart(a, id);
  std::vector<std::string> rooms;
  {
    // Room ids are read before the delete and returned to the caller.
    auto st = db_.prepare("SELECT id FROM rooms WHERE cart_id = ?");
    st.with(id);
    while (st.step()) rooms.push_back(st.text(0));
  }
  sql::Txn t(db_);
  db_.prepare("DELETE FROM carts WHERE id = ?").with(id).run();
  // The owner's stored rows keyed by this cartridge are removed in the same transaction.
  db_.prepare("DELETE FROM store WHERE person_id = ? AND cart_key = ?").with(a.person, id).run();
  t.commit();
  return rooms;
}

// No owner check is made here; only existence and takedown are checked.
json Store::cart_meta(const std::string& id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string(kCartCols) + "WHERE c.id = ?");
  st.with(id);
  if (!st.step()) fail(404, "not_found", "There's no such cartridge.");
  if (!st.null(6)) fail(410, "taken_down", "This cartridge was removed after a report.");
  json r = cart_record(st, now_ms());
  return {
      {"id", r["id"]}, {"name", r["name"]}, {"version", r["version"]}, {"icon_url", r["icon_url"]}};
}

// Any signed-in person may copy any cartridge that isn't taken down and has a current version.
// Only that version's files are copied, and numbering restarts at 1 in the copy.
json Store::copy_cart(const Actor& a, const std::string& id, int64_t now) {
  std::lock_guard lock(mu_);
  std::string name;
  int64_t version;
  {
    auto st = db_.prepare("SELECT name, version, taken_down_at FROM carts WHERE id = ?");
    st.with(id);
    if (!st.step()) fail(404, "not_found", "There's no such cartridge.");
    if (!st.null(2)) fail(410, "taken_down", "This cartridge was removed after a report.");
    name = st.text(0);
    version = st.i64(1);
  }
  if (version <= 0) fail(409, "nothing_published", "This cartridge has nothing published yet.");
  std::vector<zip::File> files;
  {
    auto st = db_.prepare(
        "SELECT path, data FROM files WHERE cart_id = ? AND version = ? ORDER BY rowid");
    st.with(id, version);
    while (st.step()) files.push_back({st.text(0), st.text(1)});
  }
  // The quota is charged to the person making the copy.
  check_quota(a.person, unpacked_size(files));
  std::string copy = random_id("c_");
  sql::Txn t(db_);
  // The copy records its source in copied_from and counts as used at creation.
  db_.prepare(
         "INSERT INTO carts(id, owner, name, version, created_at, last_used_at, copied_from) "
         "VALUES(?, ?, ?, 0, ?, ?, ?)")
      .with(copy, a.person, name, now, now, id)
      .run();
  int64_t n = insert_version(db_, copy, "published", "", files, now);
  db_.prepare("UPDATE carts SET version = ? WHERE id = ?").with(n, copy).run();
  t.commit();
  auto st = db_.prepare(std::string(kCartCols) + "WHERE c.id = ?");
  st.with(copy);
  st.step();
  return cart_record(st, now);
}

void Store::publish_request(const Actor& a, const std::string& id, const json& body, int64_t now) {
  // Unknown or non-string targets are dropped silently. Only an empty result is refused.
  static const std::set<std::string> known = {"ios", "android", "macos", "windows", "linux"};
  json targets = json::array();
  if (body.contains("targets") && body["targets"].is_array())
    for (const auto& t : body["targets"])
      if (t.is_string() && known.count(t.get<std::string>())) targets.push_back(t);
  if (targets.empty()) fail(400, "bad_request", "Pick at least one place to publish.");
  std::string app = utf8_prefix(trim(str(body, "app_name")), 60);
  std::string contact = utf8_prefix(trim(str(body, "contact")), 200);
  std::lock_guard lock(mu_);
  owned_cart(a, id);
  db_.prepare(
         "INSERT INTO publish_requests(cart_id, person_id, targets, app_name, contact, created_at) "
         "VALUES(?, ?, ?, ?, ?, ?)")
      .with(id, a.person, targets.dump(), app,
            contact.empty() ? std::optional<std::string>() : contact, now)
      .run();
}

void Store::report(const Actor& a, const json& body, int64_t now) {
  static const std::set<std::string> reasons = {"scam",    "harmful", "sexual", "hate",
                                                "illegal", "spam",    "other"};
  // details is not trimmed, only cut to 500 characters.
  std::string cart = str(body, "cartridge_id"), reason = str(body, "reason");
  if (!reasons.count(reason)) fail(400, "bad_request", "Pick a reason for the report.");
  std::string details = utf8_prefix(str(body, "details"), 500);
  std::string room = str(body, "room_id");
  std::lock_guard lock(mu_);
  {
    // A taken-down cartridge can still be reported, as long as it exists.
    auto st = db_.prepare("SELECT 1 FROM carts WHERE id = ?");
    st.with(cart);
    if (!st.step()) fail(404, "not_found", "There's no such cartridge.");
  }
  db_.prepare(
         "INSERT INTO reports(cart_id, room_id, reason, details, reporter, created_at) VALUES(?, "
         "?, ?, ?, ?, ?)")
      .with(cart, room.empty() ? std::optional<std::string>() : room, reason, details, a.person,
            now)
      .run();
}

void Store::signal(const std::string& kind, const std::string& detail, int64_t now) {
  // Allows lowercase letters, digits, '_', '-' and '.'. kind is required and at most 40 bytes;
  // detail is optional and at most 80.
  auto ok = [](const std::string& s, size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
        return false;
    return true;
  };
  if (!ok(kind, 40) || (!detail.empty() && !ok(detail, 80)))
    fail(400, "bad_request", "A signal is a short kind and detail.");
  // The date part of the ISO timestamp buckets the counts by day.
  std::string day = iso_time(now).substr(0, 10);
  std::lock_guard lock(mu_);
  // Only a count per day: nothing about who sent it.
  db_.prepare(
         "INSERT INTO signals(kind, detail, day, count) VALUES(?, ?, ?, 1) "
         "ON CONFLICT(kind, detail, day) DO UPDATE SET count = count + 1")
      .with(kind, detail, day)
      .run();
}

// Discarded versions are hidden. current comes from the cartridge row, so it can differ from the
// newest version listed.
json Store::history(const Actor& a, const std::string& id) {
  std::lock_guard lock(mu_);
  CartRow c = owned_cart(a, id);
  json out = json::array();
  auto st = db_.prepare(
      "SELECT version, state, summary, created_at, size_bytes FROM versions WHERE cart_id = ? AND "
      "state <> 'discarded' ORDER BY version DESC");
  st.with(id);
  while (st.step())
    out.push_back({{"version", st.i64(0)},
                   {"draft", st.text(1) == "draft"},
                   {"summary", st.text(2)},
                   {"created_at", iso_time(st.i64(3))},
                   {"size_bytes", st.i64(4)}});
  return {{"versions", out}, {"current", c.version}};
}

json Store::restore(const Actor& a, const std::string& id, int64_t version) {
  std::lock_guard lock(mu_);
  owned_cart(a, id);
  auto st = db_.prepare("SELECT state FROM versions WHERE cart_id = ? AND version = ?");
  st.with(id, version);
  // Only published versions can become current again; drafts go through keep.
  if (!st.step() || st.text(0) != "published")
    fail(404, "not_found", "That version isn't in the list.");
  db_.prepare("UPDATE carts SET version = ? WHERE id = ?").with(version, id).run();
  return {{"ok", true}, {"current", version}};
}

// Promotes a draft to published, makes it current and marks the edits that produced it as kept,
// all in one transaction.
json Store::keep(const Actor& a, const std::string& id, int64_t version, int64_t now) {
  std::lock_guard lock(mu_);
  CartRow c = owned_cart(a, id);
  if (c.taken_down) fail(410, "taken_down", "This cartridge was removed after a report.");
  auto st = db_.prepare("SELECT state FROM versions WHERE cart_id = ? AND version = ?");
  st.with(id, version);
  if (!st.step()) fail(404, "not_found", "There's no such draft.");
  if (st.text(0) != "draft") fail(409, "not_a_draft", "That version isn't a draft any more.");
  sql::Txn t(db_);
  db_.prepare("UPDATE versions SET state = 'published' WHERE cart_id = ? AND version = ?")
      .with(id, version)
      .run();
  db_.prepare("UPDATE carts SET version = ? WHERE id = ?").with(version, id).run();
  db_.prepare(
         "UPDATE edits SET status = 'kept', updated_at = ? WHERE cart_id = ? AND draft_version = ?")
      .with(now, id, version)
      .run();
  t.commit();
  return {{"ok", true}, {"current", version}};
}

// The versions row stays, marked discarded, so insert_version's MAX still skips its number. Its
// files and its edits' status change together. The current version is unchanged, because drafts
// never become current without keep.
json Store::discard(const Actor& a, const std::string& id, int64_t version, int64_t now) {
  std::lock_guard lock(mu_);
  owned_cart(a, id);
  auto st = db_.prepare("SELECT state FROM versions WHERE cart_id = ? AND version = ?");
  st.with(id, version);
  if (!st.step()) fail(404, "not_found", "There's no such draft.");
  if (st.text(0) != "draft") fail(409, "not_a_draft", "That version isn't a draft any more.");
  sql::Txn t(db_);
  db_.prepare("UPDATE versions SET state = 'discarded' WHERE cart_id = ? AND version = ?")
      .with(id, version)
      .run();
  db_.prepare("DELETE FROM files WHERE cart_id = ? AND version = ?").with(id, version).run();
  db_.prepare(
         "UPDATE edits SET status = 'discarded', updated_at = ? WHERE cart_id = ? AND "
         "draft_version = ?")
      .with(now, id, version)
      .run();
  t.commit();
  return {{"ok", true}};
}

std::string Store::package(const Actor& a, const std::string& id, int64_t version) {
  std::lock_guard lock(mu_);
  owned_cart(a, id);
  auto files = kept_version_files(db_, id, version);
  // An empty result covers a version that is missing or has no kept files.
  if (files.empty()) fail(404, "not_found", "That version isn't available.");
  return zip::write(files);
}

namespace {
// One file of a version that isn't discarded, of a cartridge that isn't taken down; a public
// read also needs the version published.
std::optional<std::string> read_file(sql::Db& db, const std::string& cart, int64_t version,
                                     const std::string& path, bool published_only) {
  // The two queries differ only in the version state they accept: published, or anything but
  // discarded.
  auto st = db.prepare(
      published_only
          ? "SELECT f.data FROM files f JOIN versions v ON v.cart_id = f.cart_id AND v.version = "
            "f.version JOIN carts c ON c.id = f.cart_id WHERE f.cart_id = ? AND f.version = ? AND "
            "f.path = ? AND v.state = 'published' AND c.taken_down_at IS NULL"
          : "SELECT f.data FROM files f JOIN versions v ON v.cart_id = f.cart_id AND v.version = "
            "f.version JOIN carts c ON c.id = f.cart_id WHERE f.cart_id = ? AND f.version = ? AND "
            "f.path = ? AND v.state <> 'discarded' AND c.taken_down_at IS NULL");
  st.with(cart, version, path);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}
}  // namespace

// This checks neither the owner nor the state, apart from discarded, so drafts are readable here.
// public_file below needs the version published.
std::optional<std::string> Store::file(const std::string& cart, int64_t version,
                                       const std::string& path) {
  std::lock_guard lock(mu_);
  return read_file(db_, cart, version, path, false);
}

std::optional<std::string> Store::public_file(const std::string& cart, int64_t version,
                                              const std::string& path) {
  std::lock_guard lock(mu_);
  return read_file(db_, cart, version, path, true);
}

// A taken-down cartridge is still returned, with the flag set, so the caller decides what to show.
// The last column is 1 when the current version has demo/index.html.
std::optional<PublicCart> Store::public_cart(const std::string& id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "SELECT c.id, c.name, c.version, v.icon, c.taken_down_at, EXISTS (SELECT 1 FROM files f "
      "WHERE "
      "f.cart_id = c.id AND f.version = c.version AND f.path = 'demo/index.html') FROM carts c "
      "LEFT JOIN versions v ON v.cart_id = c.id AND v.version = c.version WHERE c.id = ?");
  st.with(id);
  if (!st.step()) return std::nullopt;
  return PublicCart{st.text(0), st.text(1), st.i64(2), st.opt_text(3), !st.null(4), st.i64(5) != 0};
}

// ---- studio edits ----

json Store::edit_record(sql::Stmt& r) {
  // A malformed log becomes an empty list. agent_waiting appends column 13 after these.
  json log = json::parse(r.text(5), nullptr, false);
  if (!log.is_array()) log = json::array();
  return {{"id", r.text(0)},
          {"cartridge_id", r.text(1)},
          {"prompt", r.text(2)},
          {"brain", r.text(3)},
          {"status", r.text(4)},
          {"log", log},
          {"summary", opt(r.opt_text(6))},
          {"error", opt(r.opt_text(7))},
          {"draft_version", r.null(8) ? json(nullptr) : json(r.i64(8))},
          {"on_draft", r.null(9) ? json(nullptr) : json(r.i64(9))},
          {"created_at", iso_time(r.i64(10))},
          {"updated_at", iso_time(r.i64(11))},
          {"base_version", r.null(12) ? json(nullptr) : json(r.i64(12))}};
}

json Store::edit_by_id(const std::string& id) {
  // This does not lock; the callers shown hold mu_.
  auto st = db_.prepare(std::string(kEditCols) + "WHERE id = ?");
  st.with(id);
  if (!st.step()) fail(404, "not_found", "There's no such change request.");
  return edit_record(st);
}

json Store::ai_status() const {
  if (s_.ai_enabled()) return {{"available", true}};
  return {{"available", false},
          {"message", "Quorvane AI is coming soon. Your own AI agent can make changes now."}};
}

// The subquery picks the 100 newest edits, and the outer ORDER BY returns them oldest first.
json Store::list_edits(const Actor& a, const std::string& cart) {
  std::lock_guard lock(mu_);
  owned_cart(a, cart);
  json out = json::array();
  // The latest 100, oldest first.
  auto st = db_.prepare(std::string(kEditCols) +
                        "WHERE rowid IN (SELECT rowid FROM edits WHERE cart_id = ? ORDER BY "
                        "created_at DESC, rowid DESC "
                        "LIMIT 100) ORDER BY created_at, rowid");
  st.with(cart);
  while (st.step()) out.push_back(edit_record(st));
  return {{"edits", out}, {"ai", ai_status()}};
}

json Store::create_edit(const Actor& a, const std::string& cart, const json& body, int64_t now) {
  std::string prompt = trim(str(body, "prompt"));
  // brain defaults to "ai". The disabled-AI check therefore comes before the check that brain is a
  // known value.
  std::string brain = str(body, "brain", "ai");
  if (prompt.empty()) fail(400, "bad_request", "Say what should change.");
  if (utf8_length(prompt) > 4000)
    fail(400, "bad_request", "Keep the request under 4000 characters.");
  if (brain == "ai" && !s_.ai_enabled())
    fail(
        503, "ai_soon",
        "Quorvane AI isn't here yet. Link your own AI agent on your computer to make changes now.");
  if (brain != "agent" && brain != "ai") fail(400, "bad_request", "Choose who makes the change.");
  std::optional<int64_t> on_draft;
  // on_draft counts only when it is an integer.
  if (body.contains("on_draft") && body["on_draft"].is_number_integer())
    on_draft = body["on_draft"].get<int64_t>();

  std::lock_guard lock(mu_);
  CartRow c = owned_cart(a, cart);
  if (c.taken_down) fail(410, "taken_down", "This cartridge was removed after a report.");
  if (brain == "agent") {
    auto st = db_.prepare("SELECT 1 FROM devices WHERE person_id = ? AND role = 'agent' LIMIT 1");
    st.with(a.person);
    if (!st.step())
      fail(409, "no_agent", "Link your AI agent first: Me → Link a device, then give it the code.");
  } else {
    auto st = db_.prepare(
        "SELECT COUNT(*) FROM edits WHERE person_id = ? AND brain = 'ai' AND created_at > ?");
    // A rolling 24-hour window in milliseconds. Each AI request counts, whatever its status, until
    // 86,400,000 ms after it was created.
    st.with(a.person, now - 86'400'000);
    if (st.step() && st.i64(0) >= s_.ai_per_day)
      fail(429, "ai_limit",
           "That's all the changes Quorvane AI makes for you today. Try again tomorrow, or ask "
           "your own AI agent.");
  }
  {
    auto st = db_.prepare(std::string("SELECT 1 FROM edits WHERE cart_id = ? AND status IN ") +
                          kRunning + " LIMIT 1");
    st.with(cart);
    // Only one running edit per cartridge, whichever brain runs it.
    if (st.step()) fail(409, "busy", "A change is still being made. Wait for it, or stop it.");
  }
  if (on_draft) {
    auto st = db_.prepare("SELECT state FROM versions WHERE cart_id = ? AND version = ?");
    st.with(cart, *on_draft);
    if (!st.step() || st.text(0) != "draft")
      fail(409, "not_a_draft", "That draft is gone. Ask again.");
  }
  std::string id = random_id("e_");
  // The base is the draft being revised, or otherwise the current version, which is 0 when nothing
  // is published.
  int64_t base = on_draft.value_or(c.version);
  db_.prepare(
         "INSERT INTO edits(id, cart_id, person_id, prompt, brain, status, on_draft, base_version, "
         "created_at, "
         "updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .with(id, cart, a.person, prompt, brain, brain == "ai" ? "queued" : "waiting_for_agent",
            on_draft, base, now, now)
      .run();
  return edit_by_id(id);
}

json Store::get_edit(const Actor& a, const std::string& cart, const std::string& edit) {
  std::lock_guard lock(mu_);
  owned_cart(a, cart);
  json e = edit_by_id(edit);
  // An edit id from another cartridge is answered as not found.
  if (e["cartridge_id"] != cart) fail(404, "not_found", "There's no such change request.");
  return e;
}

json Store::stop_edit(const Actor& a, const std::string& cart, const std::string& edit,
                      int64_t now) {
  std::lock_guard lock(mu_);
  owned_cart(a, cart);
  json e = edit_by_id(edit);
  if (e["cartridge_id"] != cart) fail(404, "not_found", "There's no such change request.");
  if (!running(e["status"])) fail(409, "not_running", "That change already finished.");
  // agent_key is left set. ai_running and working_edit then see the status and stop.
  db_.prepare("UPDATE edits SET status = 'stopped', updated_at = ? WHERE id = ?")
      .with(now, edit)
      .run();
  return edit_by_id(edit);
}

namespace {
void require_agent(const Actor& a) {
  if (!a.agent()) fail(403, "agents_only", "Only a linked AI agent picks up changes.");
}
}  // namespace

// Returns every waiting edit on the agent owner's cartridges that aren't taken down, oldest first,
// with cartridge_name added from column 13.
json Store::agent_waiting(const Actor& a) {
  require_agent(a);
  std::lock_guard lock(mu_);
  json out = json::array();
  auto st = db_.prepare(
      "SELECT e.id, e.cart_id, e.prompt, e.brain, e.status, e.log, e.summary, e.error, "
      "e.draft_version, "
      "e.on_draft, e.created_at, e.updated_at, e.base_version, c.name FROM edits e JOIN carts c ON "
      "c.id = e.cart_id "
      "WHERE c.owner = ? AND e.status = 'waiting_for_agent' AND c.taken_down_at IS NULL ORDER BY "
      "e.created_at");
  st.with(a.person);
  while (st.step()) {
    json e = edit_record(st);
    e["cartridge_name"] = st.text(13);
    out.push_back(std::move(e));
  }
  return {{"edits", out}};
}

json Store::agent_claim(const Actor& a, const std::string& edit, int64_t now) {
  require_agent(a);
  std::lock_guard lock(mu_);
  json e = edit_by_id(edit);
  // The agent's person must own the edit's cartridge.
  owned_cart(a, e["cartridge_id"]);
  if (e["status"] != "waiting_for_agent") fail(409, "taken", "That change isn't waiting any more.");
  db_.prepare(
         "UPDATE edits SET status = 'working', agent_key = ?, updated_at = ? WHERE id = ? AND "
         "status = 'waiting_for_agent'")
      .with(a.key, now, edit)
      .run();
  // The guarded update settles two agents claiming the same edit: only the one that changes the
  // row goes on.
  if (db_.changes() != 1) fail(409, "taken", "That change isn't waiting any more.");
  json out = edit_by_id(edit);
  std::string cart = out["cartridge_id"];
  // A base of 0 means nothing was published, so no package is offered.
  if (!out["base_version"].is_null() && out["base_version"].get<int64_t>() > 0)
    out["package_path"] = "/v1/cartridges/" + cart + "/versions/" +
                          std::to_string(out["base_version"].get<int64_t>()) + "/package";
  return out;
}

namespace {

// The edit as the agent that works on it may see it; refuses anyone else and finished work.
json working_edit(sql::Db& db, const Actor& a, const std::string& edit,
                  const std::function<json(const std::string&)>& load) {
  // Only the agent whose key claimed the edit gets past the first check. A stopped edit gets its
  // own 409 so the agent can tell the person stopped it.
  json e = load(edit);
  std::optional<std::string> agent;
  {
    auto st = db.prepare("SELECT agent_key FROM edits WHERE id = ?");
    st.with(edit);
    if (st.step()) agent = st.opt_text(0);
  }
  if (agent != a.key) fail(404, "not_found", "That change isn't yours to work on.");
  if (e["status"] == "stopped") fail(409, "stopped", "The person stopped this change.");
  if (e["status"] != "working") fail(409, "not_running", "That change is already finished.");
  return e;
}

}  // namespace

json Store::agent_log(const Actor& a, const std::string& edit, const std::string& raw,
                      int64_t now) {
  require_agent(a);
  std::string step = utf8_prefix(trim(raw), 300);
  // Unlike ai_log, an empty step is refused here.
  if (step.empty()) fail(400, "bad_request", "A step needs some text.");
  std::lock_guard lock(mu_);
  json e = working_edit(db_, a, edit, [this](const std::string& id) { return edit_by_id(id); });
  json log = e["log"];
  log.push_back(step);
  // The newest 200 steps are plenty for a person to follow.
  if (log.size() > 200) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - 200));
  db_.prepare("UPDATE edits SET log = ?, updated_at = ? WHERE id = ?")
      .with(log.dump(), now, edit)
      .run();
  return edit_by_id(edit);
}

json Store::agent_draft(const Actor& a, const std::string& edit,
                        const std::vector<zip::File>& files, const std::string& raw_summary,
                        int64_t now) {
  require_agent(a);
  std::string summary = utf8_prefix(trim(raw_summary), 2000);
  std::lock_guard lock(mu_);
  json e = working_edit(db_, a, edit, [this](const std::string& id) { return edit_by_id(id); });
  std::string cart = e["cartridge_id"];
  // Ownership is checked again in case the edit's cartridge belongs to someone else.
  owned_cart(a, cart);
  return save_draft(edit, cart, a.person, files, summary, now);
}

// Callers hold mu_. For example, if edit A is draft_ready with draft 4 and edit B saves, B's
// version 5 is added, version 4 is discarded and its files deleted, A becomes replaced, and B
// becomes draft_ready with 5.
json Store::save_draft(const std::string& edit, const std::string& cart, const std::string& person,
                       const std::vector<zip::File>& files, const std::string& summary,
                       int64_t now) {
  {
    auto st = db_.prepare("SELECT taken_down_at FROM carts WHERE id = ?");
    st.with(cart);
    if (!st.step()) fail(404, "not_found", "That cartridge isn't on your shelf.");
    if (!st.null(0)) fail(410, "taken_down", "This cartridge was removed after a report.");
  }
  // The quota is checked before the transaction, so a refusal writes nothing.
  check_quota(person, unpacked_size(files));
  sql::Txn t(db_);
  int64_t n = insert_version(db_, cart, "draft", summary, files, now);
  // A newer draft supersedes the ones still waiting for Keep or Undo, and their versions go.
  db_.prepare(
         "UPDATE versions SET state = 'discarded' WHERE cart_id = ? AND state = 'draft' AND "
         "version IN "
         "(SELECT draft_version FROM edits WHERE cart_id = ? AND status = 'draft_ready')")
      .with(cart, cart)
      .run();
  // This clears files for every discarded version of the cartridge, not only the ones just
  // discarded.
  db_.prepare(
         "DELETE FROM files WHERE cart_id = ? AND version IN (SELECT version FROM versions WHERE "
         "cart_id = ? AND state = 'discarded')")
      .with(cart, cart)
      .run();
  // The saving edit is still 'working', so it is not marked replaced.
  db_.prepare(
         "UPDATE edits SET status = 'replaced', updated_at = ? WHERE cart_id = ? AND status = "
         "'draft_ready'")
      .with(now, cart)
      .run();
  db_.prepare(
         "UPDATE edits SET status = 'draft_ready', draft_version = ?, summary = ?, updated_at = ? "
         "WHERE id = ?")
      .with(n, summary, now, edit)
      .run();
  t.commit();
  return edit_by_id(edit);
}

json Store::agent_fail(const Actor& a, const std::string& edit, const std::string& raw,
                       int64_t now) {
  require_agent(a);
  std::string error = utf8_prefix(trim(raw), 500);
  // A blank message still gives the person some error text.
  if (error.empty()) error = "That didn't work.";
  std::lock_guard lock(mu_);
  // The result is unused; the call only refuses edits this agent isn't working on.
  working_edit(db_, a, edit, [this](const std::string& id) { return edit_by_id(id); });
  db_.prepare("UPDATE edits SET status = 'failed', error = ?, updated_at = ? WHERE id = ?")
      .with(error, now, edit)
      .run();
  return edit_by_id(edit);
}

}  // namespace qv
