// Storage: cartridges, their versions and files.
#include "store/store_carts.hpp"

#include <set>

#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "store/store_internal.hpp"

namespace qv {

using namespace detail;

namespace {

// Columns read by cart_record by index, from 0 (id) to 9 (icon). The LEFT JOIN picks the current
// version's row, so size and icon are NULL for a cartridge still at version 0. Callers append a
// WHERE clause, which is why the text ends in a space.
const char kCartCols[] =
    "SELECT c.id, c.name, c.version, c.copied_from, c.created_at, c.last_used_at, c.taken_down_at, "
    "c.takedown_reason, v.size_bytes, v.icon FROM carts c LEFT JOIN versions v ON v.cart_id = c.id "
    "AND v.version = c.version ";

// The entry page and icon a package declares in its manifest, checked against its files.
std::pair<std::string, std::optional<std::string>> entry_and_icon(
    const std::vector<zip::File>& files) {
  // Every path is collected so that declared names can be checked to exist; if several files are
  // named cartridge.json, the last one is used.
  std::set<std::string> paths;
  const zip::File* manifest = nullptr;
  for (const auto& f : files) {
    paths.insert(f.path);
    if (f.path == "cartridge.json") manifest = &f;
  }
  // The default entry is index.html even when the package has no such file.
  std::string entry = "index.html";
  std::optional<std::string> icon;
  if (manifest) {
    // A manifest that fails to parse or isn't an object leaves both defaults in place.
    auto read = read_json(manifest->data);
    if (read && read.doc->root().is_object()) {
      JsonValue m = read.doc->root();
      std::string e = m.string_at("entry");
      // A declared entry is taken only when it is non-empty, passes zip::safe_path and names a
      // file in the package.
      if (!e.empty() && zip::safe_path(e) && paths.count(e)) entry = e;
      std::string i = m.string_at("icon");
      if (!i.empty() && zip::safe_path(i) && paths.count(i)) icon = i;
    }
  }
  // When no declared icon qualifies, icon.svg is preferred over icon.png. For example, a manifest
  // naming img/x.png that isn't among the files falls back to icon.svg if present; with neither
  // guess present the version has no icon.
  if (!icon) {
    for (const char* guess : {"icon.svg", "icon.png"})
      if (paths.count(guess)) {
        icon = guess;
        break;
      }
  }
  return {entry, icon};
}

// One file of a version that isn't discarded, of a cartridge that isn't taken down; a public
// read also needs the version published.
std::optional<std::string> read_file(sql::Db& db, const std::string& cart, int64_t version,
                                     const std::string& path, bool published_only) {
  // Both queries join versions and carts, so nullopt comes back when the file, version or
  // cartridge row is missing, when the cartridge is taken down, or when the version is discarded
  // (public reads: not published).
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
  // The stored bytes come back unchanged.
  return st.text(0);
}
}  // namespace

namespace detail {

// A missing cartridge and one owned by someone else both give the same 404.
CartRow owned_cart(sql::Db& db, const Actor& a, const std::string& id) {
  auto st = db.prepare("SELECT id, owner, name, version, taken_down_at FROM carts WHERE id = ?");
  st.with(id);
  if (!st.step() || st.text(1) != a.person)
    fail(404, "not_found", "That cartridge isn't on your shelf.");
  // taken_down is true whenever taken_down_at is set.
  return {st.text(0), st.text(1), st.text(2), st.i64(3), !st.null(4)};
}

int64_t insert_version(sql::Db& db, const std::string& cart, const std::string& state,
                       const std::string& summary, const std::vector<zip::File>& files,
                       int64_t now) {
  // The new number is one past the highest stored for the cartridge, discarded versions included
  // since their rows remain: versions 1 and 2 (discarded) give 3. With no rows, COALESCE gives 1.
  int64_t n = 1;
  {
    auto st = db.prepare("SELECT COALESCE(MAX(version), 0) + 1 FROM versions WHERE cart_id = ?");
    st.with(cart);
    if (st.step()) n = st.i64(0);
  }
  // size_bytes is the sum of the file data lengths, the unpacked size.
  int64_t size = 0;
  for (const auto& f : files) size += static_cast<int64_t>(f.data.size());
  auto [entry, icon] = entry_and_icon(files);
  // icon binds as NULL when the package has none.
  db.prepare(
        "INSERT INTO versions(cart_id, version, state, summary, created_at, size_bytes, entry, "
        "icon) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
      .with(cart, n, state, summary, now, size, entry, icon)
      .run();
  // `ord` keeps the package's own order of files.
  int64_t ord = 0;
  // One row per file. with binds parameters 1 to 4, and the data is bound separately as a blob at
  // 5 so its bytes are stored unconverted.
  for (const auto& f : files)
    db.prepare("INSERT INTO files(cart_id, version, path, ord, data) VALUES(?, ?, ?, ?, ?)")
        .with(cart, n, f.path, ord++)
        .blob(5, f.data)
        .run();
  return n;
}

}  // namespace detail

// Keeps references to the core's connection and settings, so the core must outlive this object.
Carts::Carts(StoreCore& core) : core_(core), db_(core.db()), s_(core.settings()) {}

// now is unused. leaves_at is the last use (or the creation time if never used) plus cart_idle:
// created at 1000, never used, with cart_idle 500, gives 1500.
json Carts::cart_record(sql::Stmt& r, int64_t now) {
  (void)now;
  std::string id = r.text(0);
  int64_t version = r.i64(2);
  int64_t created = r.i64(4);
  auto used = r.opt_i64(5);
  json icon_url = nullptr;
  // icon_url is set only when the current version has an icon, and the icon path goes through
  // encode_path.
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

json Carts::list_carts(const Actor& a, int64_t now) {
  auto lock = core_.lock();
  json out = json::array();
  // Newest first; id breaks ties between cartridges created at the same time.
  auto st =
      db_.prepare(std::string(kCartCols) + "WHERE c.owner = ? ORDER BY c.created_at DESC, c.id");
  st.with(a.person);
  while (st.step()) out.push_back(cart_record(st, now));
  return {{"cartridges", out}};
}

json Carts::create_cart(const Actor& a, const std::string& raw, int64_t now) {
  // The name is trimmed before it is checked; the limit counts UTF-8 characters rather than bytes,
  // and a control character gets the same refusal.
  std::string name = trim(raw);
  if (name.empty()) fail(400, "bad_name", "A cartridge needs a name.");
  if (utf8_length(name) > 60 || has_control(name))
    fail(400, "bad_name", "A cartridge name can have at most 60 characters.");
  auto lock = core_.lock();
  {
    auto st = db_.prepare("SELECT COUNT(*) FROM carts WHERE owner = ?");
    st.with(a.person);
    // The cap of 500 counts every cartridge the person owns, taken-down ones included.
    if (st.step() && st.i64(0) >= 500)
      fail(409, "too_many", "You have 500 cartridges. Remove some first.");
  }
  std::string id = random_id("c_");
  // A new cartridge starts at version 0, which the readers treat as nothing published.
  db_.prepare("INSERT INTO carts(id, owner, name, version, created_at) VALUES(?, ?, ?, 0, ?)")
      .with(id, a.person, name, now)
      .run();
  auto st = db_.prepare(std::string(kCartCols) + "WHERE c.id = ?");
  st.with(id);
  // The step result isn't checked because the row was just inserted under the same lock.
  st.step();
  return cart_record(st, now);
}

json Carts::add_version(const Actor& a, const std::string& id, const std::vector<zip::File>& files,
                        int64_t now) {
  auto lock = core_.lock();
  // Ownership and takedown are checked before the transaction; the quota is checked inside it,
  // against the unpacked size of the new files.
  CartRow c = owned_cart(db_, a, id);
  if (c.taken_down) fail(410, "taken_down", "This cartridge was removed after a report.");
  sql::Txn t(db_);
  core_.hold_person(a.person);
  core_.check_quota(a.person, unpacked_size(files));
  // The new version is published and becomes current at once, with an empty summary.
  int64_t n = insert_version(db_, id, "published", "", files, now);
  db_.prepare("UPDATE carts SET version = ? WHERE id = ?").with(n, id).run();
  t.commit();
  // The same sum that insert_version stores as size_bytes.
  int64_t size = 0;
  for (const auto& f : files) size += static_cast<int64_t>(f.data.size());
  return {{"id", id}, {"version", n}, {"size_bytes", size}};
}

CartOpen Carts::open_cart(const Actor& a, const std::string& id, std::optional<int64_t> version,
                          int64_t now) {
  auto lock = core_.lock();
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
  // Someone else's cartridge opens only for a member of a room that runs it, and only at its
  // current version: with current 4, asking for 3 gives 404.
  if (!mine) {
    // People in a room that runs the cartridge may open its published version.
    auto st = db_.prepare(
        "SELECT 1 FROM rooms r JOIN members m ON m.room_id = r.id WHERE r.cart_id = ? AND "
        "m.person_id = ? AND m.status = 'member' LIMIT 1");
    st.with(id, a.person);
    if (!st.step()) fail(404, "not_found", "That cartridge isn't on your shelf.");
    if (version && *version != current) fail(404, "not_found", "That version isn't available.");
  }
  // Takedown is checked after access, so a stranger gets 404 rather than 410.
  if (taken_down) fail(410, "taken_down", "This cartridge was removed after a report.");
  int64_t v = version.value_or(current);
  // Version 0 (nothing added yet), or a non-positive version asked for by the owner, gives 409.
  if (v <= 0) fail(409, "nothing_published", "This cartridge has nothing published yet.");
  std::string entry;
  {
    auto st = db_.prepare("SELECT entry, state FROM versions WHERE cart_id = ? AND version = ?");
    st.with(id, v);
    // The owner may open a draft; only discarded versions are refused here.
    if (!st.step() || st.text(1) == "discarded")
      fail(404, "not_found", "That version isn't available.");
    entry = st.text(0);
  }
  // Opening is a use: it keeps the cartridge from leaving the cloud.
  db_.prepare("UPDATE carts SET last_used_at = ? WHERE id = ?").with(now, id).run();
  return {id, v, entry};
}

// Allowed to the owner and to members of a room running the cartridge; takedown isn't checked, and
// the created_at value read here is unused.
json Carts::mark_used(const Actor& a, const std::string& id, int64_t now) {
  auto lock = core_.lock();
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

std::vector<std::string> Carts::delete_cart(const Actor& a, const std::string& id) {
  auto lock = core_.lock();
  // Only the owner may delete, and the call throws 404 otherwise.
  owned_cart(db_, a, id);
  std::vector<std::string> rooms;
  {
    // Room ids are read before the delete, while they still point at the cartridge.
    auto st = db_.prepare("SELECT id FROM rooms WHERE cart_id = ?");
    st.with(id);
    while (st.step()) rooms.push_back(st.text(0));
  }
  sql::Txn t(db_);
  db_.prepare("DELETE FROM carts WHERE id = ?").with(id).run();
  // Removes only the owner's synced values stored under this cartridge id.
  db_.prepare("DELETE FROM store WHERE person_id = ? AND cart_key = ?").with(a.person, id).run();
  t.commit();
  return rooms;
}

// No caller is checked: any existing cartridge that isn't taken down answers with its id, name,
// version and icon_url. The current clock stands in for a caller's time.
json Carts::cart_meta(const std::string& id) {
  auto lock = core_.lock();
  auto st = db_.prepare(std::string(kCartCols) + "WHERE c.id = ?");
  st.with(id);
  if (!st.step()) fail(404, "not_found", "There's no such cartridge.");
  if (!st.null(6)) fail(410, "taken_down", "This cartridge was removed after a report.");
  json r = cart_record(st, now_ms());
  return {
      {"id", r["id"]}, {"name", r["name"]}, {"version", r["version"]}, {"icon_url", r["icon_url"]}};
}

// Anyone may copy an existing cartridge that isn't taken down and has a current version; no
// ownership or membership is checked.
json Carts::copy_cart(const Actor& a, const std::string& id, int64_t now) {
  auto lock = core_.lock();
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
    auto st =
        db_.prepare("SELECT path, data FROM files WHERE cart_id = ? AND version = ? ORDER BY ord");
    st.with(id, version);
    while (st.step()) files.push_back({st.text(0), st.text(1)});
  }
  // Stored before a rule existed, or not: a copy meets today's package rules.
  zip::check_stored(files);
  std::string copy = random_id("c_");
  sql::Txn t(db_);
  core_.hold_person(a.person);
  core_.check_quota(a.person, unpacked_size(files));
  // The copy counts as used from its creation and records the cartridge it came from; its own
  // versions start again at 1.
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

// Unknown or non-string targets are dropped, and duplicates of known ones are kept.
void Carts::publish_request(const Actor& a, const std::string& id, const json& body, int64_t now) {
  static const std::set<std::string> known = {"ios", "android", "macos", "windows", "linux"};
  json targets = json::array();
  if (body.contains("targets") && body["targets"].is_array())
    for (const auto& t : body["targets"])
      if (t.is_string() && known.count(t.get<std::string>())) targets.push_back(t);
  if (targets.empty()) fail(400, "bad_request", "Pick at least one place to publish.");
  // Both fields are trimmed and cut to 60 and 200 characters; an empty contact is stored as NULL,
  // while an empty app name stays an empty string.
  std::string app = utf8_prefix(trim(str(body, "app_name")), 60);
  std::string contact = utf8_prefix(trim(str(body, "contact")), 200);
  auto lock = core_.lock();
  owned_cart(db_, a, id);
  db_.prepare(
         "INSERT INTO publish_requests(cart_id, person_id, targets, app_name, contact, created_at) "
         "VALUES(?, ?, ?, ?, ?, ?)")
      .with(id, a.person, targets.dump(), app,
            contact.empty() ? std::optional<std::string>() : contact, now)
      .run();
}

// Drafts are listed with draft true and discarded versions are left out, newest first; current may
// be 0.
json Carts::history(const Actor& a, const std::string& id) {
  auto lock = core_.lock();
  CartRow c = owned_cart(db_, a, id);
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

// Only a published version can become current again; takedown isn't checked, and the single update
// needs no transaction.
json Carts::restore(const Actor& a, const std::string& id, int64_t version) {
  auto lock = core_.lock();
  owned_cart(db_, a, id);
  auto st = db_.prepare("SELECT state FROM versions WHERE cart_id = ? AND version = ?");
  st.with(id, version);
  if (!st.step() || st.text(0) != "published")
    fail(404, "not_found", "That version isn't in the list.");
  // A version kept from before a package rule existed comes back only if it meets it.
  zip::check_stored(kept_version_files(db_, id, version));
  db_.prepare("UPDATE carts SET version = ? WHERE id = ?").with(version, id).run();
  return {{"ok", true}, {"current", version}};
}

// In one transaction the draft becomes published and current, and any edit whose draft it was is
// marked kept.
json Carts::keep(const Actor& a, const std::string& id, int64_t version, int64_t now) {
  auto lock = core_.lock();
  CartRow c = owned_cart(db_, a, id);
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

// The version row stays, marked discarded, so its number is never reused; its files are deleted,
// and any edit pointing at it is marked discarded.
json Carts::discard(const Actor& a, const std::string& id, int64_t version, int64_t now) {
  auto lock = core_.lock();
  owned_cart(db_, a, id);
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

std::string Carts::package(const Actor& a, const std::string& id, int64_t version) {
  auto lock = core_.lock();
  owned_cart(db_, a, id);
  auto files = kept_version_files(db_, id, version);
  // An empty file list is treated as a missing version.
  if (files.empty()) fail(404, "not_found", "That version isn't available.");
  return zip::write(files);
}

// No caller is needed: access rests on the cartridge, version and path alone.
std::optional<std::string> Carts::file(const std::string& cart, int64_t version,
                                       const std::string& path) {
  auto lock = core_.lock();
  return read_file(db_, cart, version, path, false);
}

std::optional<std::string> Carts::public_file(const std::string& cart, int64_t version,
                                              const std::string& path) {
  auto lock = core_.lock();
  return read_file(db_, cart, version, path, true);
}

std::optional<PublicCart> Carts::public_cart(const std::string& id) {
  auto lock = core_.lock();
  // has_demo is 1 when the current version contains demo/index.html.
  auto st = db_.prepare(
      "SELECT c.id, c.name, c.version, v.icon, c.taken_down_at, CASE WHEN EXISTS (SELECT 1 FROM "
      "files f WHERE f.cart_id = c.id AND f.version = c.version AND f.path = 'demo/index.html') "
      "THEN 1 ELSE 0 END FROM carts c "
      "LEFT JOIN versions v ON v.cart_id = c.id AND v.version = c.version WHERE c.id = ?");
  st.with(id);
  if (!st.step()) return std::nullopt;
  // A taken-down cartridge is still returned, with taken_down set; the icon is absent when there
  // is no current version row.
  return PublicCart{st.text(0), st.text(1), st.i64(2), st.opt_text(3), !st.null(4), st.i64(5) != 0};
}

std::vector<zip::File> Carts::version_files(const std::string& cart, int64_t version) {
  auto lock = core_.lock();
  return kept_version_files(db_, cart, version);
}

std::vector<std::string> Carts::sweep(int64_t now) {
  auto lock = core_.lock();
  std::vector<std::pair<std::string, std::string>> idle;  // cartridge, owner
  {
    // Idle means the last use, or the creation time if never used, is older than now minus
    // cart_idle: with now 10000 and cart_idle 3000, a cartridge last used at 6999 goes and one at
    // 7000 stays.
    auto st =
        db_.prepare("SELECT id, owner FROM carts WHERE COALESCE(last_used_at, created_at) < ?");
    st.with(now - s_.cart_idle);
    while (st.step()) idle.emplace_back(st.text(0), st.text(1));
  }
  std::vector<std::string> rooms;
  for (const auto& [id, owner] : idle) {
    auto st = db_.prepare("SELECT id FROM rooms WHERE cart_id = ?");
    st.with(id);
    while (st.step()) rooms.push_back(st.text(0));
  }
  // With nothing idle the room list is also empty, and no transaction is opened.
  if (idle.empty()) return rooms;
  // All the deletions run in one transaction, so either every idle cartridge goes or none does.
  sql::Txn t(db_);
  for (const auto& [id, owner] : idle) {
    db_.prepare("DELETE FROM carts WHERE id = ?").with(id).run();
    // Only each owner's synced values under the cartridge id are removed.
    db_.prepare("DELETE FROM store WHERE person_id = ? AND cart_key = ?").with(owner, id).run();
  }
  t.commit();
  return rooms;
}

}  // namespace qv
