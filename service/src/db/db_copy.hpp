// Copies a SQLite database of the service into an empty PostgreSQL database.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace qv {

struct CopiedTable {
  std::string name;
  int64_t rows = 0;
};

// Makes the schema in `to` and copies every stored table of `from` into it, in one
// transaction: all of it or, on any error, nothing. Refuses a database that has any table.
// Usage counts are not copied: the triggers count the rows again as they arrive.
// `done` hears each table as it finishes.
std::vector<CopiedTable> copy_database(sql::Db& from, sql::Db& to,
                                       const std::function<void(const CopiedTable&)>& done = {});

}  // namespace qv
