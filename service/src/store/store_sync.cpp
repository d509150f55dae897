// Storage: personal sync.
#include "store/store_sync.hpp"

#include <unordered_map>

#include "store/store_history.hpp"
#include "store/store_internal.hpp"

namespace qv {

using namespace detail;

namespace {

// Each push is refused with 413 when its `changes` list holds more than this many entries.
const size_t kMaxChanges = 100;
const size_t kPage = 100;
// Counted in bytes of the decoded key, so a key of 100 three-byte characters takes 300 and is
// refused.
const size_t kMaxKey = 256;
// What one device's local storage can hold, counted as it counts: in UTF-16 code units.
const size_t kMaxValue = 5 * 1024 * 1024;
// Bounds the rows one person keeps under one cart key; the check in push counts only keys a push
// would add.
const int64_t kMaxKeysPerCart = 20000;

}  // namespace

Sync::Sync(StoreCore& core) : core_(core), db_(core.db()), s_(core.settings()) {}

// Every change is checked and the duplicates are folded before the lock is taken. Under the lock
// and one transaction, the key count, the quota and the history all run before any row is written,
// so a refusal leaves nothing stored.
json Sync::push(const Actor& a, const std::string& cart_key, const JsonValue& changes,
                int64_t now) {
  if (!changes.is_array()) fail(400, "bad_request", "Send `changes` as a list.");
  if (changes.size() > kMaxChanges) fail(413, "too_many", "At most 100 changes go in one request.");
  struct Change {
    std::string key;
    std::optional<std::string> value;  // the value's text exactly as sent
  };
  std::vector<Change> list;
  for (auto c : changes.items()) {
    auto k = c.find("key");
    if (!k || !k->is_string()) fail(400, "bad_request", "Every change needs a `key`.");
    std::string key_json(k->text());
    // The key's raw JSON text is kept apart so that errors can point at the key as it was sent,
    // even when it can't be decoded.
    auto exact = k->exact_str();
    if (!exact)
      throw ApiError(400, "bad_request", "A key can't hold half of a surrogate pair.", key_json);
    std::string key = std::move(*exact);
    if (key.empty() || key.size() > kMaxKey)
      throw ApiError(400, "bad_request", "A key has 1 to 256 bytes.", key_json);
    auto removed = c.find("removed");
    std::optional<std::string> value;
    // A change is a removal only when `removed` is true. A change with no `value` stores the text
    // "null" instead. A removal keeps an empty optional, and pull reports a row without a value as
    // removed.
    if (!removed || !removed->boolean()) {
      auto v = c.find("value");
      value = v ? std::string(v->text()) : "null";
      // UTF-16 code units never outnumber UTF-8 bytes, so the costly count runs only on long
      // texts. For example, 6 MB of three-byte characters is about 2 million units, so it passes.
      if (value->size() > kMaxValue && utf16_length(*value) > kMaxValue)
        throw ApiError(413, "too_large",
                       "A value can be at most 5 MB (5,242,880 characters of JSON text).",
                       key_json);
    }
    list.push_back({std::move(key), std::move(value)});
  }
  // A key sent more than once counts once, as its last change: that is what gets stored, and
  // what the quota and the key count must see.
  {
    // For keys a, b, a, `last` holds a→2 and b→1. The kept list is b, then a, ordered by each
    // key's final position.
    std::unordered_map<std::string, size_t> last;
    for (size_t i = 0; i < list.size(); ++i) last[list[i].key] = i;
    std::vector<Change> once;
    for (size_t i = 0; i < list.size(); ++i)
      if (last[list[i].key] == i) once.push_back(std::move(list[i]));
    list = std::move(once);
  }
  auto lock = core_.lock();
  sql::Txn t(db_);
  core_.hold_person(a.person);
  {
    auto st = db_.prepare("SELECT COUNT(*) FROM store WHERE person_id = ? AND cart_key = ?");
    st.with(a.person, cart_key);
    // The per-key lookups run only when the stored count plus the batch could pass the bound. For
    // example, 19,990 stored plus 20 changes gives 20,010; if only 5 of those keys are new, the
    // total is 19,995, which passes.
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
    // A removal counts no value bytes, but its key is still passed so that the quota can subtract
    // the row it drops.
    for (const auto& c : list) writes.emplace_back(c.key, c.value ? c.value->size() : 0);
    check_sync_quota(a.person, cart_key, writes);
  }
  // This must run before the upserts, while the values they replace can still be read.
  if (history_) {
    std::vector<HistWrite> writes;
    for (const auto& c : list) writes.push_back({c.key, c.value});
    keep_before(a, cart_key, writes, now);
  }
  // Numbers are reserved for the deduplicated list. `accepted` still reports how many changes were
  // sent, duplicates included, and `cursor` is the last number given out.
  int64_t seq = next_seq(static_cast<int64_t>(list.size()));
  // Last write to arrive wins: each change simply replaces what was there.
  for (const auto& c : list)
    db_.prepare(
           "INSERT INTO store(person_id, cart_key, key, value, seq, updated_at) VALUES(?, ?, ?, ?, "
           "?, ?) "
           "ON CONFLICT(person_id, cart_key, key) DO UPDATE SET value = excluded.value, seq = "
           "excluded.seq, "
           "updated_at = excluded.updated_at, restored = 0")
        .with(a.person, cart_key, c.key, c.value, seq++, now)
        .run();
  t.commit();
  return {{"ok", true}, {"accepted", changes.size()}, {"cursor", seq - 1}};
}

// One row more than a page is asked for, so `more` is known without a second query. With no rows,
// the cursor stays at `since`.
std::string Sync::pull(const Actor& a, const std::string& cart_key, int64_t since) {
  auto lock = core_.lock();
  // Values leave as the text they arrived as.
  std::string out = R"({"items":[)";
  size_t count = 0;
  int64_t cursor = since;
  bool more = false;
  auto st = db_.prepare(
      "SELECT key, value, seq, restored FROM store WHERE person_id = ? AND cart_key = ? AND seq > "
      "? ORDER BY seq LIMIT ?");
  st.with(a.person, cart_key, since, static_cast<int64_t>(kPage + 1));
  while (st.step()) {
    if (count == kPage) {
      more = true;
      break;
    }
    if (count++) out += ',';
    out += R"({"key":)";
    json_string(out, st.text(0));
    // A restore's changes say so: devices take them as they are, without merging.
    if (st.i64(3)) out += R"(,"restored":true)";
    if (st.null(1)) {
      out += R"(,"removed":true})";
    } else {
      out += R"(,"value":)";
      // The column holds the value's JSON text as it was pushed, so it is added without quoting.
      out += st.text(1);
      out += '}';
    }
    cursor = st.i64(2);
  }
  out += R"(],"cursor":)";
  out += std::to_string(cursor);
  out += more ? R"(,"more":true})" : R"(,"more":false})";
  return out;
}

// Taken in the caller's transaction from the counter in the database, whose row stays locked
// until that commits: writers on any instance number their changes in the order they commit, so
// a pull never passes a change that a slower writer commits later.
int64_t Sync::next_seq(int64_t n) {
  // RETURNING gives the counter after the addition. For example, from 41 with n = 3 it answers 44,
  // so this returns 42 and the caller uses 42, 43 and 44.
  auto st = db_.prepare(
      "UPDATE meta SET v = CAST(CAST(v AS BIGINT) + ? AS TEXT) WHERE k = 'store_seq' RETURNING v");
  st.with(n);
  if (!st.step()) throw std::runtime_error("the sync counter is missing");
  return std::stoll(st.text(0)) - n + 1;
}

// A removal of a key that is absent compares two empty optionals, so it is recorded as unchanged.
// The room left in the person's quota is passed along with the old values.
void Sync::keep_before(const Actor& a, const std::string& cart_key,
                       const std::vector<HistWrite>& writes, int64_t now) {
  std::vector<HistBefore> before;
  for (const auto& w : writes) {
    auto st =
        db_.prepare("SELECT value FROM store WHERE person_id = ? AND cart_key = ? AND key = ?");
    st.with(a.person, cart_key, w.key);
    std::optional<std::string> old;
    if (st.step() && !st.null(0)) old = st.text(0);
    bool changed = old != w.value;
    before.push_back({w.key, std::move(old), changed});
  }
  history_->record({a.person, false}, cart_key, a.key, a.name, before, now,
                   s_.quota_bytes - core_.used_bytes(a.person));
}

int64_t Sync::write_restored(const std::string& person, const std::string& cart_key,
                             const std::vector<HistWrite>& writes, int64_t now) {
  // An empty restore takes no numbers and answers the counter as it stands, or 0 when its row is
  // absent.
  if (writes.empty()) {
    auto st = db_.prepare("SELECT v FROM meta WHERE k = 'store_seq'");
    return st.step() ? std::stoll(st.text(0)) : 0;
  }
  int64_t seq = next_seq(static_cast<int64_t>(writes.size()));
  for (const auto& w : writes)
    db_.prepare(
           "INSERT INTO store(person_id, cart_key, key, value, seq, updated_at, restored) "
           "VALUES(?, ?, ?, ?, ?, ?, 1) ON CONFLICT(person_id, cart_key, key) DO UPDATE SET "
           "value = excluded.value, seq = excluded.seq, updated_at = excluded.updated_at, "
           "restored = 1")
        .with(person, cart_key, w.key, w.value, seq++, now)
        .run();
  return seq - 1;
}

// The keys are read in their present order before any is renumbered, so they keep that order under
// the new numbers.
void Sync::restamp(const std::string& person) {
  std::vector<std::pair<std::string, std::string>> keys;
  {
    auto st = db_.prepare("SELECT cart_key, key FROM store WHERE person_id = ? ORDER BY seq");
    st.with(person);
    while (st.step()) keys.emplace_back(st.text(0), st.text(1));
  }
  if (keys.empty()) return;
  int64_t seq = next_seq(static_cast<int64_t>(keys.size()));
  for (auto& [ck, k] : keys)
    db_.prepare("UPDATE store SET seq = ? WHERE person_id = ? AND cart_key = ? AND key = ?")
        .with(seq++, person, ck, k)
        .run();
}

void Sync::check_sync_quota(const std::string& person, const std::string& cart_key,
                            const std::vector<std::pair<std::string, int64_t>>& writes) {
  {
    auto st = db_.prepare("SELECT 1 FROM store WHERE person_id = ? AND cart_key = ? LIMIT 1");
    st.with(person, cart_key);
    // The limit on cart keys applies only when this cart key has no rows yet. With `cart_keys` at
    // 3 and three already kept, a fourth is refused.
    if (!st.step()) {
      auto n = db_.prepare("SELECT COUNT(DISTINCT cart_key) FROM store WHERE person_id = ?");
      n.with(person);
      if (n.step() && static_cast<size_t>(n.i64(0)) >= s_.cart_keys)
        fail(413, "too_many",
             "You keep data for " + std::to_string(s_.cart_keys) +
                 " cartridges already. Remove one's data first.");
    }
  }
  // `adding` is the net change in bytes. For example, key "k" with 10 value bytes replacing 4
  // bytes gives 1 + 10 − 1 − 4 = 6. A removal of a stored key makes it negative.
  int64_t adding = 0;
  for (const auto& [key, bytes] : writes) {
    adding += static_cast<int64_t>(key.size()) + bytes;
    auto st =
        db_.prepare("SELECT value FROM store WHERE person_id = ? AND cart_key = ? AND key = ?");
    st.with(person, cart_key, key);
    if (st.step())
      adding -= static_cast<int64_t>(key.size() + (st.null(0) ? 0 : st.text(0).size()));
  }
  core_.check_quota(person, adding);
}

}  // namespace qv
