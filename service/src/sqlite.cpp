#include "sqlite.hpp"

namespace qv::sql {

namespace {

// Uses the connection's own message when a handle is given, else the generic text for the code.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  throw Error(rc, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

}  // namespace

Db::Db(const std::string& path) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // On failure sqlite3_open_v2 may still return a handle, so its message is copied before the
  // handle is closed and nulled.
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(rc, "open " + path + ": " + msg);
  }
  // A statement waits up to 5000 ms for a lock held by another connection before it reports busy.
  sqlite3_busy_timeout(db_, 5000);
  // WAL with NORMAL sync: a commit is in the log before it returns, so a killed process
  // loses nothing it acknowledged; only a power cut could lose the last commits.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
}

Db::~Db() {
  // Cached statements are finalized before the connection closes, so no Stmt may outlive its Db.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close(db_);
}

void Db::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc, msg);
  }
}

Stmt Db::prepare(std::string_view sql) {
  auto key = std::string(sql);
  auto it = cache_.find(key);
  // A hit returns the very same sqlite3_stmt, so one borrower must be finished with it before the
  // same SQL text is prepared again.
  if (it != cache_.end()) return Stmt(*this, it->second);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, key.c_str(), static_cast<int>(key.size()), &st, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "prepare");
  cache_.emplace(std::move(key), st);
  return Stmt(*this, st);
}

// A moved-from Stmt has a null pointer and skips the reset.
Stmt::~Stmt() {
  if (st_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

Stmt& Stmt::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) fail(db_->db_, rc, "bind");
  return *this;
}

Stmt& Stmt::bind(int i, double v) {
  int rc = sqlite3_bind_double(st_, i, v);
  if (rc != SQLITE_OK) fail(db_->db_, rc, "bind");
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
  int rc = sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_->db_, rc, "bind");
  return *this;
}

Stmt& Stmt::bind(int i, std::nullptr_t) {
  int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) fail(db_->db_, rc, "bind");
  return *this;
}

Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind(i, nullptr);
}

Stmt& Stmt::bind(int i, const std::optional<int64_t>& v) {
  return v ? bind(i, *v) : bind(i, nullptr);
}

Stmt& Stmt::blob(int i, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_->db_, rc, "bind");
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail never returns, so no value is needed after it.
  fail(db_->db_, rc, "step");
}

void Stmt::run() {
  while (step()) {
  }
}

std::string Stmt::text(int col) const {
  // Reads through the blob accessor so the bytes come back unconverted, embedded zeros included; a
  // NULL column gives an empty string.
  auto* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (null(col)) return std::nullopt;
  return text(col);
}

std::optional<int64_t> Stmt::opt_i64(int col) const {
  if (null(col)) return std::nullopt;
  return i64(col);
}

// BEGIN IMMEDIATE takes the write lock at the start rather than at the first write.
Txn::Txn(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Txn::~Txn() {
  // Errors are ignored here because a destructor must not throw.
  if (!done_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Txn::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace qv::sql
