#include "db/schema.hpp"

#include <chrono>
#include <iterator>
#include <stdexcept>

namespace qv::schema {

namespace {

const Migration kMigrations[] = {
    {1, "tables", kSqliteTables, kPgTables},
    // A new database has nothing to count; a data folder from before the triggers has.
    {2, "usage counted", kSqliteUsageFill, ""},
    {3, "files and edits keep their order", "", kPgOrderColumns, sqlite_order_columns},
    // SQLite keeps nonces in the service's own log and devices in its memory.
    {4, "signed requests in one statement", "", kPgSignedRequests},
    {5, "uses counted apart from what they count", kSqliteUseCounts, kPgUseCounts},
    {6, "data history", kSqliteHistory, kPgHistory},
};

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations(number BIGINT PRIMARY KEY, name TEXT NOT NULL, "
    "applied_at BIGINT NOT NULL)";

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int applied_max(sql::Db& db) {
  auto st = db.prepare("SELECT COALESCE(MAX(number), 0) FROM schema_migrations");
  return st.step() ? static_cast<int>(st.i64(0)) : 0;
}

void apply(sql::Db& db, const Migration& m) {
  bool pg = db.kind() == sql::Kind::postgresql;
  if (!pg && m.sqlite_step) m.sqlite_step(db);
  const char* text = pg ? m.postgresql : m.sqlite;
  if (*text) db.exec(text);
  db.prepare("INSERT INTO schema_migrations(number, name, applied_at) VALUES(?, ?, ?)")
      .with(m.number, m.name, now_ms())
      .run();
}

void run_all(sql::Db& db) {
  db.exec(kTable);
  int known = kMigrations[std::size(kMigrations) - 1].number;
  for (const auto& m : kMigrations) {
    sql::Txn t(db);
    int have = applied_max(db);
    if (have > known)
      throw std::runtime_error("the database has schema step " + std::to_string(have) +
                               " but this service knows steps up to " + std::to_string(known) +
                               ": run a newer service");
    if (have >= m.number) continue;
    apply(db, m);
    t.commit();
  }
}

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

void migrate(sql::Db& db) {
  if (db.kind() != sql::Kind::postgresql) return run_all(db);
  // Instances that start together wait here for the first one's steps.
  db.prepare("SELECT pg_advisory_lock(?)").with(kMigrationLock).run();
  auto unlock = [&] { db.prepare("SELECT pg_advisory_unlock(?)").with(kMigrationLock).run(); };
  try {
    run_all(db);
  } catch (...) {
    try {
      unlock();
    } catch (...) {
      // The lock goes with the session when the connection is lost.
    }
    throw;
  }
  unlock();
}

void create_all(sql::Db& db) {
  db.exec(kTable);
  for (const auto& m : kMigrations) apply(db, m);
}

}  // namespace qv::schema
