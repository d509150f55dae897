// Small RAII types over SQLite: a connection, prepared statements, transactions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::sql {

struct Error : std::runtime_error {
  int code;
  Error(int code, const std::string& what) : std::runtime_error(what), code(code) {}
};

class Stmt;

// One connection. Not thread-safe: callers serialise access to it.
class Db {
 public:
  // Opens (creating) the database at `path` (":memory:" for tests), in WAL mode.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const char* sql);
  // A statement from this connection's cache: prepared once, reset after each use.
  Stmt prepare(std::string_view sql);
  int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  sqlite3* handle() const { return db_; }

 private:
  friend class Stmt;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A borrowed cached statement. Values are always bound, never spliced into SQL.
class Stmt {
 public:
  Stmt(Db& db, sqlite3_stmt* st) : db_(&db), st_(st) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, const std::optional<std::string>& v);
  Stmt& bind(int i, const std::optional<int64_t>& v);
  Stmt& blob(int i, std::string_view bytes);

  // Binds every argument in order, from parameter 1.
  template <typename... A>
  Stmt& with(A&&... args) {
    int i = 0;
    (bind(++i, std::forward<A>(args)), ...);
    return *this;
  }

  // Advances to the next row; false when done.
  bool step();
  // Runs a statement that answers no rows.
  void run();

  bool null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_i64(int col) const;

 private:
  Db* db_;
  sqlite3_stmt* st_;
};

// A write transaction (BEGIN IMMEDIATE): rolls back in its destructor unless committed.
class Txn {
 public:
  explicit Txn(Db& db);
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace qv::sql
