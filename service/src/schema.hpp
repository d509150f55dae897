// The database's tables, made or brought up to date when the service opens it.
#pragma once

#include "db.hpp"

namespace qv {

// Creates what is missing and upgrades an older SQLite database; safe to run on every start.
void migrate_sqlite(sql::Db& db);

}  // namespace qv
