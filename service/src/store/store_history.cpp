// Storage: data history. Points, their old values, the write log, thinning and the budget.
#include "store/store_history.hpp"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>

#include "store/store_internal.hpp"
#include "store/store_rooms.hpp"
#include "store/store_sync.hpp"

namespace qv {

using namespace detail;

namespace {

// Times here are in milliseconds, like `now` and every stored timestamp, so kHour is 3,600,000 and
// kWeek is 604,800,000.
const int64_t kHour = 3600 * 1000LL;
const int64_t kDay = 24 * kHour;
const int64_t kWeek = 7 * kDay;
// What a kept value costs beyond its key and bytes: its row and index entries.
const int64_t kRowCost = 48;
// Counted in characters, not bytes; mark() rejects a trimmed label longer than this.
const size_t kMaxLabel = 80;

}  // namespace

std::string deflate_text(const std::string& text) {
  // compressBound gives zlib's worst-case output size, so the buffer always fits and compress2
  // cannot run out of room at level 6.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                6) != Z_OK)
    throw std::runtime_error("history: a value could not be compressed");
  // `size` now holds the compressed length that compress2 wrote, so the string is cut to just the
  // packed bytes.
  out.resize(size);
  return out;
}

// `size` must be the exact uncompressed length stored beside the value; the buffer is allocated to
// it up front.
std::string inflate_text(const std::string& bytes, size_t size) {
  std::string out(size, '\0');
  uLongf got = static_cast<uLongf>(size);
  // A mismatch between the decompressed length and `size` counts as a failure too, so a wrong size
  // column throws instead of returning a padded or cut value.
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &got,
                 reinterpret_cast<const Bytef*>(bytes.data()),
                 static_cast<uLong>(bytes.size())) != Z_OK ||
      got != size)
    throw std::runtime_error("history: a kept value could not be read");
  return out;
}

History::History(StoreCore& core, Sync& sync, Rooms& rooms)
    : core_(core), db_(core.db()), s_(core.settings()), sync_(sync), rooms_(rooms) {}

// ---- recording ----

void History::record(const HistOwner& o, const std::string& cart, const std::string& writer,
                     const std::string& writer_name, const std::vector<HistBefore>& before,
                     int64_t now, int64_t budget) {
  // The owner key ("p:" or "r:" plus the id) is what every history row is looked up by.
  std::string owner = o.key();
  bool any = false;
  // Every key is logged, even one written with the value it already had, so the log still shows
  // who wrote it; only changed keys go on to be kept as old values.
  for (const auto& b : before) {
    log_write(o, cart, b.key, writer, now);
    any = any || b.changed;
  }
  if (!any) return;
  // The cartridge's newest point takes this write when it is the same writer's, unmarked, and
  // began less than 10 minutes ago: it keeps the values from before its first write.
  std::optional<int64_t> point;
  {
    auto st = db_.prepare(
        "SELECT id, writer, started_at, label FROM hist_points WHERE owner = ? AND cart_key = ? "
        "ORDER BY id DESC LIMIT 1");
    st.with(owner, cart);
    // Folding needs an unlabelled newest point by the same writer that started under kFold ago.
    // With a start at 12:00:00, a write at 12:09:59 folds, but one at 12:10:00 does not, because
    // 600,000 is not less than kFold. The `now >= started_at` test keeps a point dated in the
    // future from taking writes.
    if (st.step() && st.null(3) && st.text(1) == writer && now - st.i64(2) < kFold &&
        now >= st.i64(2))
      point = st.i64(0);
  }
  bool fresh = !point;
  if (fresh) {
    auto st = db_.prepare(
        "INSERT INTO hist_points(owner, cart_key, writer, writer_name, started_at, at, bytes) "
        "VALUES(?, ?, ?, ?, ?, ?, 0) RETURNING id");
    // `started_at` and `at` both begin at `now`; `at` later moves forward with each folded write,
    // while `started_at` stays put.
    st.with(owner, cart, writer, writer_name, now, now);
    if (!st.step()) throw std::runtime_error("history: a point was not made");
    point = st.i64(0);
    // The owner key alone does not tie the point to the owner's row; this fills the person or room
    // column as well.
    set_owner_columns(o, *point);
  } else {
    // A folded write only extends the point's end time; its start and writer stay.
    db_.prepare("UPDATE hist_points SET at = ? WHERE id = ?").with(now, *point).run();
  }
  int64_t added = 0;
  for (const auto& b : before) {
    if (!b.changed) continue;
    // A folded point already holding this key keeps the older value, so going back to the point
    // still means going back to before its first write.
    if (!fresh) {
      auto st = db_.prepare("SELECT 1 FROM hist_values WHERE point_id = ? AND key = ?");
      st.with(*point, b.key);
      if (st.step()) continue;
    }
    // For example, key "score" (5 bytes) with a 20-byte packed value costs 48 + 5 + 20 = 73; this
    // is what trim() weighs against the budget.
    int64_t cost = kRowCost + static_cast<int64_t>(b.key.size());
    if (b.value) {
      std::string packed = deflate_text(*b.value);
      cost += static_cast<int64_t>(packed.size());
      // `size` keeps the uncompressed length because inflate_text needs it to size its buffer and
      // to check the result.
      db_.prepare(
             "INSERT INTO hist_values(point_id, key, value, size, bytes) VALUES(?, ?, ?, ?, ?)")
          .with(*point, b.key)
          .blob(3, packed)
          .bind(4, static_cast<int64_t>(b.value->size()))
          .bind(5, cost)
          .run();
    } else {
      // A key that was absent is kept as NULL with size 0; state_at turns it back into nullopt,
      // which a restore treats as a removal.
      db_.prepare(
             "INSERT INTO hist_values(point_id, key, value, size, bytes) VALUES(?, ?, NULL, 0, ?)")
          .with(*point, b.key, cost)
          .run();
    }
    added += cost;
  }
  // The point's byte total grows by what this write kept, so bytes() and trim() never need to sum
  // values.
  if (added)
    db_.prepare("UPDATE hist_points SET bytes = bytes + ? WHERE id = ?").with(added, *point).run();
  // Thinning runs only when a new point was made, since a fold adds no point; trimming runs on
  // every changed write, since the bytes grew either way.
  if (fresh) thin(o, cart, now);
  trim(o, budget);
}

void History::room_write(const std::string& room, const std::string& key, const std::string& by,
                         int64_t new_bytes, int64_t now) {
  std::optional<std::string> old;
  {
    auto st = db_.prepare("SELECT value FROM items WHERE room_id = ? AND key = ?");
    st.with(room, key);
    if (st.step()) old = st.text(0);
  }
  std::string name = display_name(by);
  int64_t used = 0;
  {
    auto st = db_.prepare("SELECT bytes FROM room_usage WHERE room_id = ?");
    st.with(room);
    if (st.step()) used = st.i64(0);
  }
  // This is the item's current share of the room's usage. For example, with room_bytes 1000, used
  // 600, old 50 and new 80, usage after the write is 630 and history may take 370.
  int64_t old_bytes = old ? static_cast<int64_t>(key.size() + old->size()) : 0;
  record({room, true}, room_cart(room), by, name, {{key, old, true}}, now,
         s_.room_bytes - (used - old_bytes + new_bytes));
}

void History::log_write(const HistOwner& o, const std::string& cart, const std::string& key,
                        const std::string& writer, int64_t now) {
  // One row per run of writes to a key by one writer: enough to tell who wrote what since when.
  std::optional<int64_t> run;
  {
    auto st = db_.prepare(
        "SELECT id, writer FROM hist_log WHERE owner = ? AND cart_key = ? AND key = ? ORDER BY "
        "id DESC LIMIT 1");
    st.with(o.key(), cart, key);
    // Only the newest log row for this key counts. If another writer came in between, a new run
    // starts even when this writer had an earlier run.
    if (st.step() && st.text(1) == writer) run = st.i64(0);
  }
  if (run) {
    db_.prepare("UPDATE hist_log SET at = ? WHERE id = ?").with(now, *run).run();
    return;
  }
  // Exactly one of person_id and room_id is set, matching the owner kind, just as
  // set_owner_columns does for points.
  db_.prepare(
         "INSERT INTO hist_log(owner, person_id, room_id, cart_key, key, writer, first_at, at) "
         "VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
      .with(o.key(), o.room ? std::optional<std::string>() : std::optional(o.id),
            o.room ? std::optional(o.id) : std::optional<std::string>(), cart, key, writer, now,
            now)
      .run();
}

void History::set_owner_columns(const HistOwner& o, int64_t point) {
  // The owner's row takes its history with it when it goes (a person deleted, a room removed).
  if (o.room)
    db_.prepare("UPDATE hist_points SET room_id = ? WHERE id = ?").with(o.id, point).run();
  else
    db_.prepare("UPDATE hist_points SET person_id = ? WHERE id = ?").with(o.id, point).run();
}

// ---- thinning and the budget ----

void History::thin(const HistOwner& o, const std::string& cart, int64_t now) {
  struct Row {
    int64_t id, started;
    bool marked;
    int64_t at;
  };
  std::vector<Row> rows;
  {
    // Only points whose last write is more than a day old are candidates, taken oldest id first so
    // merges run forward in time.
    auto st = db_.prepare(
        "SELECT id, started_at, CASE WHEN label IS NULL THEN 0 ELSE 1 END, at FROM hist_points WHERE owner = ? AND "
        "cart_key = ? AND at < ? ORDER BY id");
    st.with(o.key(), cart, now - kDay);
    while (st.step()) rows.push_back({st.i64(0), st.i64(1), st.i64(2) != 0, st.i64(3)});
  }
  // `into` is -1 when there is no point to merge into: at the start and right after a mark.
  int64_t into = -1;
  std::pair<int64_t, int64_t> bucket{-1, -1};
  for (const auto& r : rows) {
    if (r.marked) {
      // Nothing merges across a mark: going back to it must stay exact.
      into = -1;
      continue;
    }
    // A point last written over a week ago goes into a day bucket, otherwise into an hour bucket,
    // both keyed by its start. For example, starts at 03:10 and 03:40 of one day share hour bucket
    // started / kHour and merge.
    std::pair<int64_t, int64_t> b =
        r.at < now - kWeek ? std::pair(kDay, r.started / kDay) : std::pair(kHour, r.started / kHour);
    // Only the run of neighbouring points in one bucket merges; a bucket change makes the current
    // point the new target.
    if (into >= 0 && b == bucket) {
      merge(into, r.id);
      continue;
    }
    into = r.id;
    bucket = b;
  }
}

void History::merge(int64_t into, int64_t from) {
  // The older point keeps its values; the newer one adds the keys it alone changed.
  db_.prepare(
         "UPDATE hist_values SET point_id = ? WHERE point_id = ? AND key NOT IN (SELECT key FROM "
         "hist_values WHERE point_id = ?)")
      .with(into, from, into)
      .run();
  // Whatever is left on `from` is a key the older point already had, and is dropped.
  db_.prepare("DELETE FROM hist_values WHERE point_id = ?").with(from).run();
  // The merged point takes the newer point's end time, so it spans both.
  int64_t at = 0;
  {
    auto st = db_.prepare("SELECT at FROM hist_points WHERE id = ?");
    st.with(from);
    if (st.step()) at = st.i64(0);
  }
  db_.prepare("DELETE FROM hist_points WHERE id = ?").with(from).run();
  // Bytes are summed again from the values that remain, since a plain subtraction would miss the
  // dropped duplicates.
  db_.prepare(
         "UPDATE hist_points SET at = ?, bytes = (SELECT COALESCE(SUM(bytes), 0) FROM hist_values "
         "WHERE point_id = ?) WHERE id = ?")
      .with(at, into, into)
      .run();
}

int64_t History::bytes(const HistOwner& o) {
  // The CAST keeps the SUM an integer, so i64 reads it whatever type the database hands back.
  auto st = db_.prepare(
      "SELECT CAST(COALESCE(SUM(bytes), 0) AS BIGINT) FROM hist_points WHERE owner = ?");
  st.with(o.key());
  return st.step() ? st.i64(0) : 0;
}

void History::trim(const HistOwner& o, int64_t budget) {
  int64_t total = bytes(o);
  // When the history fits the budget, nothing is read or deleted.
  if (total <= budget) return;
  struct Row {
    int64_t id;
    std::string cart;
    int64_t bytes;
  };
  std::vector<Row> rows;
  {
    // Only unlabelled points that still keep bytes can go, oldest first; marks are never trimmed
    // here.
    auto st = db_.prepare(
        "SELECT id, cart_key, bytes FROM hist_points WHERE owner = ? AND label IS NULL AND bytes "
        "> 0 ORDER BY id");
    st.with(o.key());
    while (st.step()) rows.push_back({st.i64(0), st.text(1), st.i64(2)});
  }
  // Oldest first, but never a point that is a key's newest: each key keeps a way back.
  for (const auto& r : rows) {
    if (total <= budget) break;
    {
      // This finds a key of this point that no later point of the same cartridge changed; such a
      // point is the only way back for that key and is skipped.
      auto st = db_.prepare(
          "SELECT 1 FROM hist_values hv WHERE hv.point_id = ? AND NOT EXISTS (SELECT 1 FROM "
          "hist_values h2 JOIN hist_points p2 ON p2.id = h2.point_id WHERE h2.key = hv.key AND "
          "p2.owner = ? AND p2.cart_key = ? AND p2.id > ?) LIMIT 1");
      st.with(r.id, o.key(), r.cart, r.id);
      if (st.step()) continue;
    }
    db_.prepare("DELETE FROM hist_values WHERE point_id = ?").with(r.id).run();
    db_.prepare("DELETE FROM hist_points WHERE id = ?").with(r.id).run();
    // The running total drops by the point's stored bytes, so the loop stops as soon as the
    // history fits again.
    total -= r.bytes;
  }
}

void History::sweep(int64_t now) {
  auto lock = core_.lock();
  // Age counts from each row's last write (`at`), and marks are not spared here.
  int64_t before = now - s_.history_keep;
  sql::Txn t(db_);
  // Values go before their points, inside one transaction, so no value is left pointing at a
  // deleted point.
  db_.prepare(
         "DELETE FROM hist_values WHERE point_id IN (SELECT id FROM hist_points WHERE at < ?)")
      .with(before)
      .run();
  db_.prepare("DELETE FROM hist_points WHERE at < ?").with(before).run();
  db_.prepare("DELETE FROM hist_log WHERE at < ?").with(before).run();
  t.commit();
}

// ---- marks and reading ----

int64_t History::add_mark(const HistOwner& o, const std::string& cart, const std::string& writer,
                          const std::string& writer_name, const std::string& label, int64_t now) {
  // A mark is a point with a label and no values; record() never folds into it, because the fold
  // needs a NULL label.
  auto st = db_.prepare(
      "INSERT INTO hist_points(owner, cart_key, writer, writer_name, started_at, at, label, bytes) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, 0) RETURNING id");
  st.with(o.key(), cart, writer, writer_name, now, now, label);
  if (!st.step()) throw std::runtime_error("history: a mark was not made");
  int64_t id = st.i64(0);
  set_owner_columns(o, id);
  // At most kMarksPerCart: the oldest mark goes back to being a plain point, or goes when it
  // kept nothing.
  std::vector<std::pair<int64_t, int64_t>> marks;
  {
    auto m = db_.prepare(
        "SELECT id, bytes FROM hist_points WHERE owner = ? AND cart_key = ? AND label IS NOT NULL "
        "ORDER BY id");
    m.with(o.key(), cart);
    while (m.step()) marks.emplace_back(m.i64(0), m.i64(1));
  }
  // Only the newest kMarksPerCart marks stay labelled. With 102 marks, i runs over 0 and 1, the
  // two oldest.
  for (size_t i = 0; i + kMarksPerCart < marks.size(); ++i) {
    if (marks[i].second)
      db_.prepare("UPDATE hist_points SET label = NULL WHERE id = ?").with(marks[i].first).run();
    else
      db_.prepare("DELETE FROM hist_points WHERE id = ?").with(marks[i].first).run();
  }
  return id;
}

json History::point_json(int64_t id, const std::string& viewer) {
  auto st = db_.prepare(
      "SELECT id, started_at, at, writer, writer_name, label FROM hist_points WHERE id = ?");
  st.with(id);
  // An unknown id gives JSON null, not an error.
  if (!st.step()) return nullptr;
  // "at" is when the point started and "until" its last write, which folds and merges push
  // forward.
  json p = {{"id", st.i64(0)},
            {"at", iso_time(st.i64(1))},
            {"until", iso_time(st.i64(2))},
            {"name", st.text(4)},
            {"keys", json::array()}};
  // With an empty viewer, as rooms pass, the "mine" flag is left out.
  if (!viewer.empty()) p["mine"] = st.text(3) == viewer;
  if (!st.null(5)) p["label"] = st.text(5);
  auto k = db_.prepare("SELECT key FROM hist_values WHERE point_id = ? ORDER BY key");
  k.with(id);
  while (k.step()) p["keys"].push_back(k.text(0));
  return p;
}

json History::personal(const Actor& a, const std::string& cart, std::optional<int64_t> before,
                       std::optional<int64_t> after) {
  auto lock = core_.lock();
  HistOwner o{a.person, false};
  std::vector<int64_t> ids;
  auto st = db_.prepare(
      "SELECT id FROM hist_points WHERE owner = ? AND cart_key = ? AND id < ? AND id > ? ORDER BY "
      "id DESC LIMIT ?");
  // One extra row is asked for only to learn whether there is a further page. The defaults
  // INT64_MAX and 0 leave the id range open on either side.
  st.with(o.key(), cart, before.value_or(INT64_MAX), after.value_or(0),
          static_cast<int64_t>(kPage + 1));
  while (st.step()) ids.push_back(st.i64(0));
  bool more = ids.size() > kPage;
  if (more) ids.pop_back();
  json points = json::array();
  for (auto id : ids) points.push_back(point_json(id, a.key));
  return {{"points", std::move(points)}, {"more", more}};
}

json History::mark(const Actor& a, const std::string& cart, const std::string& label,
                   int64_t now) {
  std::string l = detail::trim(label);
  // More than 4 bytes per allowed character cannot pass, so the byte check rejects long input
  // before utf8_prefix runs. Control characters are refused as well.
  if (l.empty() || l.size() > kMaxLabel * 4 || utf8_prefix(l, kMaxLabel) != l || has_control(l))
    fail(400, "bad_request", "A label has 1 to 80 characters.");
  // The label is checked before the lock is taken, so a bad request never waits on it.
  auto lock = core_.lock();
  sql::Txn t(db_);
  int64_t id = add_mark({a.person, false}, cart, a.key, a.name, l, now);
  json p = point_json(id, a.key);
  t.commit();
  return p;
}

void History::require_point(const HistOwner& o, const std::string& cart, int64_t point) {
  auto st = db_.prepare("SELECT 1 FROM hist_points WHERE id = ? AND owner = ? AND cart_key = ?");
  st.with(point, o.key(), cart);
  if (!st.step()) fail(404, "not_found", "That point isn't in this cartridge's history.");
}

std::vector<HistWrite> History::state_at(const HistOwner& o, const std::string& cart,
                                         int64_t point,
                                         const std::optional<std::vector<std::string>>& keys) {
  std::set<std::string> only;
  if (keys) only.insert(keys->begin(), keys->end());
  std::vector<std::pair<std::string, int64_t>> first;
  {
    // For each key, this is the earliest point at or after `point` that changed it. Its kept value
    // is what the key held just before that point's write.
    auto st = db_.prepare(
        "SELECT hv.key, MIN(hv.point_id) FROM hist_values hv JOIN hist_points hp ON hp.id = "
        "hv.point_id WHERE hp.owner = ? AND hp.cart_key = ? AND hp.id >= ? GROUP BY hv.key ORDER "
        "BY hv.key");
    st.with(o.key(), cart, point);
    // With `keys` given, other keys are dropped here instead of in the query.
    while (st.step())
      if (!keys || only.count(st.text(0))) first.emplace_back(st.text(0), st.i64(1));
  }
  std::vector<HistWrite> out;
  for (const auto& [key, id] : first) {
    auto st = db_.prepare("SELECT value, size FROM hist_values WHERE point_id = ? AND key = ?");
    st.with(id, key);
    // A key whose row is gone in between is skipped.
    if (!st.step()) continue;
    if (st.null(0))
      out.push_back({key, std::nullopt});
    else
      out.push_back({key, inflate_text(st.text(0), static_cast<size_t>(st.i64(1)))});
  }
  return out;
}

json History::restore(const Actor& a, const std::string& cart, int64_t point,
                      const std::optional<std::vector<std::string>>& keys, int64_t now) {
  auto lock = core_.lock();
  sql::Txn t(db_);
  core_.hold_person(a.person);
  HistOwner o{a.person, false};
  require_point(o, cart, point);
  // The target state is worked out before the mark is added. The mark keeps no values, so it
  // cannot change the result.
  auto target = state_at(o, cart, point, keys);
  int64_t mark = add_mark(o, cart, a.key, a.name, "Before putting back", now);
  // Only what differs from now is written.
  std::vector<HistWrite> writes;
  std::vector<HistBefore> before;
  // The current value is read from `store`, and a NULL there counts as absent, like a removal in
  // the target.
  for (auto& w : target) {
    auto st = db_.prepare("SELECT value FROM store WHERE person_id = ? AND cart_key = ? AND key = ?");
    st.with(a.person, cart, w.key);
    std::optional<std::string> now_value;
    if (st.step() && !st.null(0)) now_value = st.text(0);
    // Keys already at the target are neither recorded nor written, so the reply lists only keys
    // that really change.
    if (now_value == w.value) continue;
    before.push_back({w.key, now_value, true});
    writes.push_back(std::move(w));
  }
  // The budget is what is left of the person's quota.
  int64_t budget = s_.quota_bytes - core_.used_bytes(a.person);
  // The current values are recorded first, so the restore itself can be put back later through
  // history.
  if (!before.empty()) record(o, cart, a.key, a.name, before, now, budget);
  // The cursor comes from sync_ and is returned, so the client can tell where the restored writes
  // sit in its sync stream.
  int64_t cursor = sync_.write_restored(a.person, cart, writes, now);
  json changed = json::array();
  for (const auto& w : writes) changed.push_back(w.key);
  json out = {{"mark", point_json(mark, a.key)}, {"keys", std::move(changed)}, {"cursor", cursor}};
  t.commit();
  return out;
}

// ---- rooms ----

std::string History::display_name(const std::string& person) {
  // An unknown person gives an empty name, which room_revert uses to choose its generic label.
  auto st = db_.prepare("SELECT display_name FROM people WHERE id = ?");
  st.with(person);
  return st.step() ? st.text(0) : std::string();
}

std::string History::room_cart(const std::string& room) {
  // A missing room gives an empty cartridge key instead of an error.
  auto st = db_.prepare("SELECT cart_id FROM rooms WHERE id = ?");
  st.with(room);
  return st.step() ? st.text(0) : std::string();
}

void History::require_owner(const Actor& a, const std::string& room) {
  auto st = db_.prepare("SELECT owner FROM rooms WHERE id = ?");
  st.with(room);
  // A missing room answers 404 before ownership is checked, so a 403 always means the room exists.
  if (!st.step()) fail(404, "not_found", "That room doesn't exist.");
  if (st.text(0) != a.person) fail(403, "forbidden", "Only the room's owner can do that.");
}

json History::room_history(const Actor& a, const std::string& room,
                           std::optional<int64_t> before) {
  auto lock = core_.lock();
  require_owner(a, room);
  std::vector<std::pair<int64_t, std::string>> ids;
  auto st = db_.prepare(
      "SELECT id, writer FROM hist_points WHERE owner = ? AND id < ? ORDER BY id DESC LIMIT ?");
  // Room history covers every point the room owns, with no cartridge filter, and has no `after`
  // paging.
  st.with(HistOwner{room, true}.key(), before.value_or(INT64_MAX), static_cast<int64_t>(kPage + 1));
  while (st.step()) ids.emplace_back(st.i64(0), st.text(1));
  bool more = ids.size() > kPage;
  if (more) ids.pop_back();
  json points = json::array();
  for (const auto& [id, writer] : ids) {
    // The empty viewer leaves out "mine"; "member" carries the writer instead.
    json p = point_json(id, "");
    p["member"] = writer;
    points.push_back(std::move(p));
  }
  return {{"points", std::move(points)}, {"more", more}};
}

std::vector<RoomEntry> History::write_room(const std::string& room,
                                           const std::vector<HistWrite>& writes,
                                           const std::string& by, int64_t now) {
  std::vector<RoomEntry> out;
  // Only entries that restore_in returns reach `written` and the reply.
  for (const auto& w : writes)
    if (auto e = rooms_.restore_in(room, w.key, w.value, by, now)) out.push_back(std::move(*e));
  return out;
}

json History::room_restore(const Actor& a, const std::string& room, int64_t point, int64_t now,
                           std::vector<RoomEntry>& written) {
  auto lock = core_.lock();
  sql::Txn t(db_);
  require_owner(a, room);
  HistOwner o{room, true};
  std::string cart = room_cart(room);
  require_point(o, cart, point);
  auto target = state_at(o, cart, point, std::nullopt);
  std::vector<HistWrite> writes;
  for (auto& w : target) {
    auto st = db_.prepare("SELECT value FROM items WHERE room_id = ? AND key = ?");
    st.with(room, w.key);
    std::optional<std::string> now_value;
    // For room items, a missing row is the only form of absent.
    if (st.step()) now_value = st.text(0);
    if (now_value != w.value) writes.push_back(std::move(w));
  }
  // The mark is added before the writes, so it records the moment just before the restore.
  int64_t mark = add_mark(o, cart, a.person, display_name(a.person), "Before putting back", now);
  // `written` is filled for the caller and is also the source of the reply's keys.
  written = write_room(room, writes, a.person, now);
  json keys = json::array();
  for (const auto& e : written) keys.push_back(e.key);
  json out = {{"mark", point_json(mark, "")}, {"keys", std::move(keys)}};
  t.commit();
  return out;
}

json History::room_revert(const Actor& a, const std::string& room, const std::string& member,
                          int64_t since, int64_t now, std::vector<RoomEntry>& written) {
  auto lock = core_.lock();
  sql::Txn t(db_);
  require_owner(a, room);
  HistOwner o{room, true};
  std::string cart = room_cart(room);
  // Who wrote each key since then.
  std::map<std::string, std::set<std::string>> writers;
  {
    // Every log run touched since `since` counts, in log order, even one that began earlier.
    auto st = db_.prepare(
        "SELECT key, writer FROM hist_log WHERE owner = ? AND cart_key = ? AND at >= ? ORDER BY "
        "id");
    st.with(o.key(), cart, since);
    while (st.step()) writers[st.text(0)].insert(st.text(1));
  }
  std::vector<std::string> theirs;
  json left = json::array();
  for (const auto& [key, who] : writers) {
    if (!who.count(member)) continue;
    // A key only `member` wrote is undone. A key others also wrote is left alone and reported in
    // "left". For example, "a" written only by the member is reverted, while "b" written by the
    // member and the owner is not.
    if (who.size() == 1)
      theirs.push_back(key);
    else
      left.push_back(key);
  }
  std::vector<HistWrite> writes;
  if (!theirs.empty()) {
    std::optional<int64_t> from;
    {
      // The earliest point still active since `since` is where the undone keys go back to; with no
      // such point, nothing is written.
      auto st = db_.prepare(
          "SELECT MIN(id) FROM hist_points WHERE owner = ? AND cart_key = ? AND at >= ?");
      st.with(o.key(), cart, since);
      if (st.step() && !st.null(0)) from = st.i64(0);
    }
    if (from)
      for (auto& w : state_at(o, cart, *from, theirs)) {
        auto st = db_.prepare("SELECT value FROM items WHERE room_id = ? AND key = ?");
        st.with(room, w.key);
        std::optional<std::string> now_value;
        if (st.step()) now_value = st.text(0);
        if (now_value != w.value) writes.push_back(std::move(w));
      }
  }
  std::string name = display_name(member);
  // The label names the member when their display name is known.
  int64_t mark = add_mark(o, cart, a.person, display_name(a.person),
                          name.empty() ? "Before an undo" : "Before undoing what " + name + " changed",
                          now);
  written = write_room(room, writes, a.person, now);
  json keys = json::array();
  for (const auto& e : written) keys.push_back(e.key);
  json out = {{"mark", point_json(mark, "")}, {"keys", std::move(keys)}, {"left", std::move(left)}};
  t.commit();
  return out;
}

// ---- export ----

std::string History::export_text(const std::string& person) {
  auto lock = core_.lock();
  HistOwner o{person, false};
  // Points are built as JSON text, by hand and with with_member, instead of as one json value.
  std::string points = "[";
  {
    std::vector<int64_t> ids;
    auto st = db_.prepare("SELECT id FROM hist_points WHERE owner = ? ORDER BY cart_key, id");
    st.with(o.key());
    while (st.step()) ids.push_back(st.i64(0));
    for (auto id : ids) {
      auto p = db_.prepare(
          "SELECT cart_key, started_at, at, writer_name, label FROM hist_points WHERE id = ?");
      p.with(id);
      if (!p.step()) continue;
      // "at" and "until" come from the point's start and last write, and "label" is filled through
      // opt from the possibly NULL label column.
      json head = {{"id", id},
                   {"cart_key", p.text(0)},
                   {"at", iso_time(p.i64(1))},
                   {"until", iso_time(p.i64(2))},
                   {"device_name", p.text(3)},
                   {"label", opt(p.opt_text(4))}};
      std::string before = "[";
      auto v = db_.prepare("SELECT key, value, size FROM hist_values WHERE point_id = ? ORDER BY key");
      v.with(id);
      while (v.step()) {
        if (before.size() > 1) before += ',';
        json e = {{"key", v.text(0)}};
        if (v.null(1)) {
          e["absent"] = true;
          before += e.dump();
        } else {
          // The kept value is decompressed with its stored size and handed to with_member as text
          // together with the entry `e`.
          before += with_member(e, "value", inflate_text(v.text(1), static_cast<size_t>(v.i64(2))));
        }
      }
      before += ']';
      if (points.size() > 1) points += ',';
      points += with_member(head, "before", before);
    }
  }
  points += ']';
  json log = json::array();
  {
    // The LEFT JOIN keeps log rows whose writer matches no device; COALESCE gives their device
    // name as an empty string.
    auto st = db_.prepare(
        "SELECT l.cart_key, l.key, COALESCE(d.name, ''), l.first_at, l.at FROM hist_log l LEFT "
        "JOIN devices d ON d.key = l.writer WHERE l.owner = ? ORDER BY l.id");
    st.with(o.key());
    while (st.step())
      log.push_back({{"cart_key", st.text(0)},
                     {"key", st.text(1)},
                     {"device_name", st.text(2)},
                     {"from", iso_time(st.i64(3))},
                     {"to", iso_time(st.i64(4))}});
  }
  // The finished points text is joined with the log into the object {"points": [...], "log":
  // [...]}.
  return with_member({{"log", std::move(log)}}, "points", points);
}

}  // namespace qv
