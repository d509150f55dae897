// Storage: the bounds on what one person and one room may keep.
//
// Synced and room values are counted by triggers into `usage` (per person: their synced values
// and the room values they wrote last) and `room_usage` (per room), so every write, removal and
// cascade keeps the counts without a scan. Cartridge versions carry their own size.
#include "store.hpp"
#include "store_internal.hpp"

namespace qv {

using namespace detail;

namespace {

// Whole gigabytes are shown only when the count divides exactly; otherwise whole megabytes,
// rounded down, and below one megabyte whole kilobytes. For example 2,147,483,648 bytes gives "2
// GB", 1,610,612,736 gives "1536 MB" and 1,000 gives "0 kB".
std::string size_text(int64_t bytes) {
  const int64_t mb = 1024 * 1024;
  if (bytes >= 1024 * mb && bytes % (1024 * mb) == 0)
    return std::to_string(bytes / (1024 * mb)) + " GB";
  if (bytes >= mb) return std::to_string(bytes / mb) + " MB";
  return std::to_string(bytes / 1024) + " kB";
}

}  // namespace

// The sum of two counts: the sizes of the person's cartridge versions that aren't discarded, and
// their trigger-kept `usage` row. A person with neither gets 0.
int64_t Store::used_bytes(const std::string& person) {
  int64_t used = 0;
  auto v = db_.prepare(
      "SELECT COALESCE(SUM(v.size_bytes), 0) FROM versions v JOIN carts c ON c.id = v.cart_id "
      "WHERE c.owner = ? AND v.state <> 'discarded'");
  v.with(person);
  if (v.step()) used += v.i64(0);
  auto u = db_.prepare("SELECT bytes FROM usage WHERE person_id = ?");
  u.with(person);
  if (u.step()) used += u.i64(0);
  return used;
}

void Store::check_quota(const std::string& person, int64_t adding) {
  // A write that doesn't grow what the person keeps always passes, even when they are past the
  // bound already.
  if (adding <= 0) return;
  if (used_bytes(person) + adding > s_.quota_bytes)
    fail(413, "quota",
         "That would take what you keep past " + size_text(s_.quota_bytes) +
             " (cartridges, synced data and room data together). Remove some first.");
}

void Store::check_sync_quota(const std::string& person, const std::string& cart_key,
                             const std::vector<std::pair<std::string, int64_t>>& writes) {
  {
    auto st = db_.prepare("SELECT 1 FROM store WHERE person_id = ? AND cart_key = ? LIMIT 1");
    st.with(person, cart_key);
    // Only a cartridge key the person keeps no data for yet is counted against `cart_keys`, so
    // more writes to a key they use never meet this limit.
    if (!st.step()) {
      auto n = db_.prepare("SELECT COUNT(DISTINCT cart_key) FROM store WHERE person_id = ?");
      n.with(person);
      if (n.step() && static_cast<size_t>(n.i64(0)) >= s_.cart_keys)
        fail(413, "too_many",
             "You keep data for " + std::to_string(s_.cart_keys) +
                 " cartridges already. Remove one's data first.");
    }
  }
  // Each write adds its key and value bytes and takes off what its row holds now. Example: a
  // 10-byte value replacing a 4-byte one under the 1-byte key "a" adds 11 and takes off 5, so 6.
  int64_t adding = 0;
  for (const auto& [key, bytes] : writes) {
    adding += static_cast<int64_t>(key.size()) + bytes;
    auto st = db_.prepare(
        "SELECT length(CAST(key AS BLOB)) + COALESCE(length(CAST(value AS BLOB)), 0) FROM store "
        "WHERE person_id = ? AND cart_key = ? AND key = ?");
    st.with(person, cart_key, key);
    if (st.step()) adding -= st.i64(0);
  }
  check_quota(person, adding);
}

void Store::check_room_quota(const std::string& room, const std::string& key, int64_t value_bytes,
                             const std::string& by) {
  int64_t old = 0;
  std::string old_by;
  {
    auto st = db_.prepare(
        "SELECT length(CAST(key AS BLOB)) + length(CAST(value AS BLOB)), by FROM items WHERE "
        "room_id = ? AND key = ?");
    st.with(room, key);
    if (st.step()) {
      old = st.i64(0);
      old_by = st.text(1);
    }
  }
  int64_t size = static_cast<int64_t>(key.size()) + value_bytes;
  // The room bound is checked only when the value grows; used - old + size is the room's total
  // after the write.
  if (size > old) {
    auto st = db_.prepare("SELECT bytes FROM room_usage WHERE room_id = ?");
    st.with(room);
    int64_t used = st.step() ? st.i64(0) : 0;
    if (used - old + size > s_.room_bytes)
      fail(413, "quota",
           "This room holds " + size_text(s_.room_bytes) + " already. Remove something first.");
  }
  // The writer is charged the whole new size unless they wrote the old value, since `usage` counts
  // a room value against whoever wrote it last. Example: 150 bytes replacing 100 that another
  // person wrote charges 150; if the writer wrote them, 50.
  check_quota(by, size - (old_by == by ? old : 0));
}

}  // namespace qv
