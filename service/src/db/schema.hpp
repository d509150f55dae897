// The database's tables, made or brought up to date when the service opens it.
#pragma once

#include <span>

#include "db/db.hpp"

namespace qv::schema {

// One step of the schema, numbered the same on both engines. A change to the tables is a new
// step at the end of the list in schema.cpp, with its SQL for each engine; a step that has
// run is never edited.
struct Migration {
  int number;
  const char* name;
  const char* sqlite;
  const char* postgresql;                   // empty when the step has nothing to do there
  void (*sqlite_step)(sql::Db&) = nullptr;  // instead of `sqlite`, where SQL alone can't say it
};

std::span<const Migration> migrations();

// Runs the steps this database has not had, each in its own transaction, and records them in
// schema_migrations. On PostgreSQL an advisory lock makes instances that start together take
// turns. Refuses a database that has steps this build does not know.
void migrate(sql::Db& db);

// Makes every table of an empty PostgreSQL database and records every step, inside the caller's
// transaction.
void create_all(sql::Db& db);

// The advisory lock that migrations (and copies into a new database) hold on PostgreSQL.
constexpr int64_t kMigrationLock = 5139023117;

extern const char kSqliteTables[];
extern const char kSqliteUsageFill[];
extern const char kPgTables[];
extern const char kPgOrderColumns[];
extern const char kPgSignedRequests[];
extern const char kSqliteUseCounts[];
extern const char kPgUseCounts[];
extern const char kSqliteHistory[];
extern const char kPgHistory[];
void sqlite_order_columns(sql::Db& db);

}  // namespace qv::schema
