/*
 * Copies a SQLite database of the service into an empty PostgreSQL one inside a single transaction
 * on the target. copy_database lists the source tables parent-first, takes the schema lock,
 * refuses a target that has any table, and builds the schema. It then copies each table row by row
 * through copy_table, binding every value by the target column's PostgreSQL type. Last, it moves
 * each identity sequence past the highest copied id and commits; any throw on the way leaves Txn
 * to roll all of it back.
 */
#include "db/db_copy.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "db/schema.hpp"

namespace qv {

namespace {

// Parents before children, so every foreign key finds its row.
const char* const kOrder[] = {"meta",    "people",      "devices",          "removed_keys",
                              "links",   "carts",       "versions",         "files",
                              "edits",   "rooms",       "members",          "invites",
                              "items",   "reminders",   "blocks",           "store",
                              "reports", "signals",     "publish_requests", "operator_log",
                              "notices", "notice_waits",  "ai_uses",          "notify_sends"};
// Kept by triggers or by the schema steps themselves.
const std::set<std::string> kNotCopied = {"usage", "room_usage", "schema_migrations"};

// These names are spliced into SQL text, not bound, so only letters, digits and underscore pass;
// anything else, or an empty name, throws rather than being escaped.
std::string quoted(const std::string& name) {
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) throw std::runtime_error("unexpected name in the data folder: " + name);
  return "\"" + name + "\"";
}

// Tables named in kOrder come first in that order, skipping any the source lacks; then every other
// source table follows in creation (rowid) order, except those in kNotCopied.
std::vector<std::string> source_tables(sql::Db& from) {
  std::vector<std::string> all, out;
  auto st = from.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY rowid");
  while (st.step()) all.push_back(st.text(0));
  for (const char* t : kOrder)
    if (std::find(all.begin(), all.end(), t) != all.end()) out.push_back(t);
  for (const auto& t : all)
    if (!kNotCopied.count(t) && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

struct Column {
  std::string name;
  std::string type;  // PostgreSQL's data_type
};

// The target's columns drive both the SELECT and the INSERT. A source column with no counterpart
// in the target throws before any row is read, so no data is dropped silently.
CopiedTable copy_table(sql::Db& from, sql::Db& to, const std::string& table) {
  std::vector<Column> cols;
  {
    auto st = to.prepare(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = "
        "current_schema() AND table_name = ? ORDER BY ordinal_position");
    st.with(table);
    while (st.step()) cols.push_back({st.text(0), st.text(1)});
  }
  if (cols.empty()) throw std::runtime_error("the table " + table + " has no place in PostgreSQL");
  std::set<std::string> have;
  {
    auto st = from.prepare("SELECT name FROM pragma_table_info(?)");
    st.with(table);
    while (st.step()) have.insert(st.text(0));
  }
  for (const auto& c : cols) have.erase(c.name);
  if (!have.empty())
    throw std::runtime_error("the column " + table + "." + *have.begin() +
                             " has no place in PostgreSQL");

  std::string names, marks;
  for (const auto& c : cols) {
    names += (names.empty() ? "" : ", ") + quoted(c.name);
    marks += marks.empty() ? "?" : ", ?";
  }
  // Rows are read in rowid order, so they arrive in the order the source stored them.
  auto read = from.prepare("SELECT " + names + " FROM " + quoted(table) + " ORDER BY rowid");
  std::string insert = "INSERT INTO " + quoted(table) + " (" + names + ") VALUES (" + marks + ")";
  CopiedTable out{table, 0};
  while (read.step()) {
    // The same cached statement comes back for every row; w's destructor resets it at the end of
    // each iteration, ready for the next bind.
    auto w = to.prepare(insert);
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      // Integer types bind as int64 and bytea as a blob of the stored bytes. Every other type,
      // boolean or timestamp among them, is sent as the SQLite value's text.
      const auto& type = cols[i].type;
      if (read.null(i))
        w.bind(i + 1, nullptr);
      else if (type == "bigint" || type == "integer" || type == "smallint")
        w.bind(i + 1, read.i64(i));
      else if (type == "bytea")
        w.blob(i + 1, read.text(i));
      else
        w.bind(i + 1, read.text(i));
    }
    w.run();
    ++out.rows;
  }
  return out;
}

}  // namespace

std::vector<CopiedTable> copy_database(sql::Db& from, sql::Db& to,
                                       const std::function<void(const CopiedTable&)>& done) {
  if (from.kind() != sql::Kind::sqlite || to.kind() != sql::Kind::postgresql)
    throw std::invalid_argument("copies go from SQLite to PostgreSQL");
  auto tables = source_tables(from);
  // The transaction opens before the lock so pg_advisory_xact_lock holds until commit or rollback.
  sql::Txn t(to);
  // A service starting on this database at the same moment waits for the copy.
  to.prepare("SELECT pg_advisory_xact_lock(?)").with(schema::kMigrationLock).run();
  {
    auto st = to.prepare(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema()");
    // Checked after taking the lock, so two copies started together cannot both find the database
    // empty.
    if (st.step() && st.i64(0) > 0)
      throw std::runtime_error(
          "the database is not empty: migrate copies only into an empty database");
  }
  schema::create_all(to);
  // Clears the rows that creating the schema wrote, so meta ends up holding only the rows copied
  // from the source.
  to.exec("DELETE FROM meta");
  std::vector<CopiedTable> out;
  for (const auto& table : tables) {
    out.push_back(copy_table(from, to, table));
    // The callback runs inside the open transaction; the copied rows are not yet visible to other
    // connections.
    if (done) done(out.back());
  }
  // Identity columns go on after the highest id copied.
  std::vector<std::pair<std::string, std::string>> ids;
  {
    auto st = to.prepare(
        "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
        "current_schema() AND is_identity = 'YES'");
    while (st.step()) ids.emplace_back(st.text(0), st.text(1));
  }
  // With is_called false, the next value is exactly MAX+1: a highest id of 41 gives 42, and an
  // empty table gives 1. pg_get_serial_sequence reads its table argument as a possibly quoted
  // identifier but its column argument literally, so only the table is bound quoted.
  for (const auto& [table, col] : ids)
    to.prepare("SELECT setval(pg_get_serial_sequence(?, ?), COALESCE((SELECT MAX(" + quoted(col) +
               ") FROM " + quoted(table) + "), 0) + 1, false)")
        .with(quoted(table), col)
        .run();
  // Only here do the schema, the rows and the sequence positions become visible, all together.
  t.commit();
  return out;
}

}  // namespace qv
