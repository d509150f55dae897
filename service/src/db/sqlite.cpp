#include "db/sqlite.hpp"

#include <unordered_map>

namespace qv::sql {

namespace {

// Takes the connection's own message when there is a connection, else the generic text for the
// code. Being noreturn lets step() and check() end without a return.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  throw Error(rc, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

class SqliteStmt final : public StmtImpl {
 public:
  SqliteStmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~SqliteStmt() override { sqlite3_finalize(st_); }

  void bind_i64(int i, int64_t v) override { check(sqlite3_bind_int64(st_, i, v)); }
  void bind_f64(int i, double v) override { check(sqlite3_bind_double(st_, i, v)); }
  void bind_text(int i, std::string_view v) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away as soon as
    // the bind returns.
    check(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bind_blob(int i, std::string_view v) override {
    check(sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT));
  }
  void bind_null(int i) override { check(sqlite3_bind_null(st_, i)); }

  // Returns true once per result row and false when the statement is finished. Any other code,
  // including SQLITE_BUSY after the engine's timeout, throws.
  bool step() override {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, "step");
  }
  // Clearing the bindings as well means a value bound for one use never carries into the next; any
  // parameter left unbound reads as NULL.
  void reset() noexcept override {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  bool null(int col) const override { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int64_t i64(int col) const override { return sqlite3_column_int64(st_, col); }
  // Reads the column as a blob, so the bytes come back unconverted and embedded zero bytes are
  // kept. The pointer is fetched before the size, which is the call order SQLite asks for, and a
  // NULL column gives an empty string.
  std::string text(int col) const override {
    auto* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
  }
  sqlite3* db_;
  sqlite3_stmt* st_;
};

class SqliteEngine final : public Engine {
 public:
  explicit SqliteEngine(const std::string& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw Error(rc, "open " + path + ": " + msg);
    }
    // A locked database is retried for up to 5000 ms before a call fails with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    // WAL with NORMAL sync: a commit is in the log before it returns, so a killed process
    // loses nothing it acknowledged; only a power cut could lose the last commits.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // SQLite keeps foreign-key enforcement per connection and off by default, so it is switched on
    // at every open.
    exec("PRAGMA foreign_keys=ON");
  }
  ~SqliteEngine() override {
    cache_.clear();  // statements are finalised before the connection closes
    sqlite3_close(db_);
  }

  Kind kind() const override { return Kind::sqlite; }

  void exec(const char* sql) override {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw Error(rc, msg);
    }
  }

  // The map owns the statements. References to its elements stay valid through rehashing, so a
  // returned reference lives as long as the engine. Two callers that prepare the same text share
  // one statement and its bindings.
  StmtImpl& prepare(std::string_view sql) override {
    auto key = std::string(sql);
    auto it = cache_.find(key);
    if (it != cache_.end()) return *it->second;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, key.c_str(), static_cast<int>(key.size()), &st, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc, "prepare");
    auto owned = std::make_unique<SqliteStmt>(db_, st);
    auto& ref = *owned;
    cache_.emplace(std::move(key), std::move(owned));
    return ref;
  }

  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  int changes() const override { return sqlite3_changes(db_); }

  // IMMEDIATE takes the write lock at BEGIN, so contention shows up here and not partway through
  // the transaction.
  void begin() override { exec("BEGIN IMMEDIATE"); }
  void commit() override { exec("COMMIT"); }
  // Ignores the result and never throws, so it can run from a catch block or a destructor.
  void rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<SqliteStmt>> cache_;
};

}  // namespace

std::unique_ptr<Engine> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteEngine>(path);
}

}  // namespace qv::sql
