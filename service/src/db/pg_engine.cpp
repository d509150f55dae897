// The PostgreSQL engine (see db.hpp) over the libpq wrapper.
#include <unordered_map>

#include "db/db.hpp"
#include "db/pg.hpp"

namespace qv::sql {

namespace {

[[noreturn]] void rethrow(const pg::Error& e) {
  int code = e.sqlstate.starts_with("23") ? Error::kConstraint : 1;
  throw Error(code, e.what(), e.sqlstate);
}

class PgEngine;

class PgStmt final : public StmtImpl {
 public:
  PgStmt(PgEngine& e, std::string_view sql) : e_(e), sql_(dollar_params(sql, &n_)) {}

  void bind_i64(int i, int64_t v) override { p_.set(i, v); }
  void bind_f64(int i, double v) override { p_.set(i, v); }
  void bind_text(int i, std::string_view v) override { p_.set(i, v); }
  void bind_blob(int i, std::string_view v) override { p_.set_bytes(i, v); }
  void bind_null(int i) override { p_.set_null(i); }

  bool step() override;
  void reset() noexcept override {
    p_.clear();
    r_ = pg::Result();
    ran_ = false;
    row_ = -1;
  }

  bool null(int col) const override { return !here() || r_.null(row_, col); }
  int64_t i64(int col) const override { return here() ? r_.i64(row_, col) : 0; }
  std::string text(int col) const override { return here() ? r_.text(row_, col) : std::string(); }

 private:
  bool here() const { return ran_ && row_ >= 0 && row_ < r_.rows(); }
  PgEngine& e_;
  int n_ = 0;
  std::string sql_;  // with $n placeholders
  pg::Params p_;
  pg::Result r_;
  bool ran_ = false;
  int row_ = -1;
};

class PgEngine final : public Engine {
 public:
  PgEngine(const std::string& url, std::string session) try : c_(url, std::move(session)) {
  } catch (const pg::Error& e) {
    rethrow(e);
  }

  Kind kind() const override { return Kind::postgresql; }

  void exec(const char* sql) override {
    ready();
    try {
      c_.exec(sql);
    } catch (const pg::Error& e) {
      rethrow(e);
    }
  }

  StmtImpl& prepare(std::string_view sql) override {
    auto key = std::string(sql);
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(key, std::make_unique<PgStmt>(*this, sql)).first;
    return *it->second;
  }

  int changes() const override { return changes_; }

  void begin() override {
    exec("BEGIN");
    in_txn_ = true;
  }

  void commit() override {
    in_txn_ = false;
    pg::Result r;
    try {
      r = c_.exec("COMMIT");
    } catch (const pg::Error& e) {
      rethrow(e);
    }
    // COMMIT of a transaction that already failed answers ROLLBACK, not an error.
    if (r.command() == "ROLLBACK") throw Error(1, "the transaction failed and was rolled back");
  }

  void rollback() noexcept override {
    in_txn_ = false;
    if (!c_.ok() || !c_.in_transaction()) return;
    try {
      c_.exec("ROLLBACK");
    } catch (...) {
      // The server ends the transaction when the connection goes; nothing is left to undo.
    }
  }

  pg::Result run(const std::string& sql, const pg::Params& p) {
    ready();
    try {
      auto r = c_.query(sql, p);
      auto verb = r.command();
      if (verb == "INSERT" || verb == "UPDATE" || verb == "DELETE")
        changes_ = static_cast<int>(r.affected());
      return r;
    } catch (const pg::Error& e) {
      rethrow(e);
    }
  }

 private:
  // A connection lost between transactions is made again; one lost inside a transaction
  // fails every statement until the transaction ends, so nothing half-done commits.
  void ready() {
    if (c_.ok() || in_txn_) return;
    try {
      c_.reconnect();
    } catch (const pg::Error& e) {
      rethrow(e);
    }
  }

  pg::Conn c_;
  std::unordered_map<std::string, std::unique_ptr<PgStmt>> cache_;
  int changes_ = 0;
  bool in_txn_ = false;
};

bool PgStmt::step() {
  if (!ran_) {
    if (p_.size() < n_) p_.set_null(n_);  // unbound parameters are NULL, as on SQLite
    r_ = e_.run(sql_, p_);
    ran_ = true;
    row_ = 0;
  } else if (row_ < r_.rows()) {
    ++row_;
  }
  return row_ < r_.rows();
}

}  // namespace

std::unique_ptr<Engine> open_postgresql(const std::string& url, std::string session) {
  return std::make_unique<PgEngine>(url, std::move(session));
}

}  // namespace qv::sql
