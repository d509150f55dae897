// The storage's shared core: the connection, the settings and the per-person quota.
//
// Synced and room values are counted by triggers into `usage` (per person: their synced values
// and the room values they wrote last) and `room_usage` (per room), so every write, removal and
// cascade keeps the counts without a scan. Cartridge versions carry their own size.
#include "store/store_core.hpp"

#include "base/crypto.hpp"
#include "db/pg_pipeline.hpp"
#include "db/schema.hpp"
#include "store/store_internal.hpp"

namespace qv {

using namespace detail;

// Hands out the most recently returned idle connection, and opens a new one only when none is
// idle. The pool therefore grows to the largest number of leases held at once and never shrinks.
DbPool::Lease DbPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(db));
    }
  }
  // This runs after the lock is released, so a slow connect does not hold up callers that are
  // taking or returning connections.
  return Lease(*this, std::make_unique<sql::Db>(sql::open_postgresql(url_, session_)));
}

void DbPool::give_back(std::unique_ptr<sql::Db> db) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(db));
}

namespace {

// Runs on each quick connection as it opens, so its commits return without waiting for the log to
// reach disk.
const char* const kQuickSession = "SET synchronous_commit TO off";

}  // namespace

StoreCore::StoreCore(const std::string& path, const Settings& settings)
    : db_(path), s_(settings), where_(path) {
  schema::migrate(db_);
  // Only PostgreSQL gets the pool; on SQLite quick_ stays null, so quick() is for the shared case
  // only.
  if (shared()) quick_ = std::make_unique<DbPool>(path, kQuickSession);
}

std::unique_ptr<PgPipeline> StoreCore::quick_pipeline(boost::asio::io_context& ioc) {
  if (!shared()) return nullptr;
  return std::make_unique<PgPipeline>(ioc, where_, kQuickSession);
}

// Whole gigabytes are shown only for exact multiples: 2147483648 gives "2 GB", while 1610612736
// gives "1536 MB". Below 1 MB the value truncates to kB, so 1500 gives "1 kB".
std::string StoreCore::size_text(int64_t bytes) {
  const int64_t mb = 1024 * 1024;
  if (bytes >= 1024 * mb && bytes % (1024 * mb) == 0)
    return std::to_string(bytes / (1024 * mb)) + " GB";
  if (bytes >= mb) return std::to_string(bytes / mb) + " MB";
  return std::to_string(bytes / 1024) + " kB";
}

// Adds the sizes of the person's versions that are not discarded (drafts count too) to their
// counted row in usage. A person with neither gets 0.
int64_t StoreCore::used_bytes(const std::string& person) {
  int64_t used = 0;
  auto v = db_.prepare(
      "SELECT CAST(COALESCE(SUM(v.size_bytes), 0) AS BIGINT) FROM versions v JOIN carts c ON c.id "
      "= v.cart_id "
      "WHERE c.owner = ? AND v.state <> 'discarded'");
  v.with(person);
  if (v.step()) used += v.i64(0);
  auto u = db_.prepare("SELECT bytes FROM usage WHERE person_id = ?");
  u.with(person);
  if (u.step()) used += u.i64(0);
  return used;
}

void StoreCore::check_quota(const std::string& person, int64_t adding) {
  // A zero or negative addition never refuses, even for someone already over the bound.
  if (adding <= 0) return;
  if (used_bytes(person) + adding > s_.quota_bytes)
    fail(413, "quota",
         "That would take what you keep past " + size_text(s_.quota_bytes) +
             " (cartridges, synced data and room data together). Remove some first.");
}

void StoreCore::hold_person(const std::string& person) {
  if (!shared()) return;
  // A transaction-scoped advisory lock keyed by a hash of the person id with a fixed seed. It is
  // released at commit or rollback, so it only holds inside a transaction.
  db_.prepare("SELECT pg_advisory_xact_lock(hashtextextended(?, 7301))").with(person).run();
}

json StoreCore::ai_status() const {
  if (s_.ai_enabled()) return {{"available", true}};
  return {{"available", false},
          {"message", "Quorvane AI is coming soon. Your own AI agent can make changes now."}};
}

std::string StoreCore::file_key() {
  // Takes the core mutex itself, and std::mutex is not recursive, so callers must not already hold
  // lock().
  std::lock_guard lock(mu_);
  {
    auto st = db_.prepare("SELECT v FROM meta WHERE k = 'file_key'");
    if (st.step()) {
      // A stored value that does not decode is treated as absent, and a new key replaces it below.
      if (auto k = crypto::b64url_decode(st.text(0))) return *k;
    }
  }
  std::string key = crypto::random_bytes(32);
  db_.prepare(
         "INSERT INTO meta(k, v) VALUES('file_key', ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v")
      .with(crypto::b64url_encode(key))
      .run();
  return key;
}

}  // namespace qv
