// The storage engine behind the store: one small interface, SQLite or PostgreSQL under it.
// SQL is written once with `?` placeholders; each engine runs it as its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::sql {

struct Error : std::runtime_error {
  // SQLite's result code; on PostgreSQL kConstraint for an integrity violation, else 1.
  int code;
  // PostgreSQL's SQLSTATE ("23505"); empty on SQLite.
  std::string sqlstate;
  static constexpr int kConstraint = 19;  // SQLITE_CONSTRAINT
  Error(int code, const std::string& what, std::string sqlstate = {})
      : std::runtime_error(what), code(code), sqlstate(std::move(sqlstate)) {}
  bool constraint() const { return (code & 0xff) == kConstraint; }
};

enum class Kind { sqlite, postgresql };

// One prepared statement, owned by its connection's cache and reused.
class StmtImpl {
 public:
  virtual ~StmtImpl() = default;
  virtual void bind_i64(int i, int64_t v) = 0;
  virtual void bind_f64(int i, double v) = 0;
  virtual void bind_text(int i, std::string_view v) = 0;
  virtual void bind_blob(int i, std::string_view bytes) = 0;
  virtual void bind_null(int i) = 0;
  virtual bool step() = 0;
  // Forgets the bindings and rows of the last use.
  virtual void reset() noexcept = 0;
  virtual bool null(int col) const = 0;
  virtual int64_t i64(int col) const = 0;
  // Text as stored; a blob's bytes.
  virtual std::string text(int col) const = 0;
};

// One connection of an engine. Not thread-safe: callers serialise access to it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Kind kind() const = 0;
  // Runs fixed SQL with no parameters (one or more statements).
  virtual void exec(const char* sql) = 0;
  virtual StmtImpl& prepare(std::string_view sql) = 0;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  virtual int changes() const = 0;
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
};

// SQLite at a file path (":memory:" for tests), in WAL mode.
std::unique_ptr<Engine> open_sqlite(const std::string& path);
// PostgreSQL at a "postgresql://…" address; `session` (fixed SQL) runs on every connect.
std::unique_ptr<Engine> open_postgresql(const std::string& url, std::string session = {});

// True for an address that names a PostgreSQL database rather than a file.
bool is_postgresql(std::string_view where);

// `?` placeholders as `$1…$n`, leaving quoted text, identifiers and comments alone; `count`
// receives n.
std::string dollar_params(std::string_view sql, int* count = nullptr);

class Stmt;

class Db {
 public:
  // A "postgresql://…" (or "postgres://…") address opens PostgreSQL; anything else is a
  // SQLite file path.
  explicit Db(const std::string& where);
  explicit Db(std::unique_ptr<Engine> engine) : e_(std::move(engine)) {}
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Kind kind() const { return e_->kind(); }
  void exec(const char* sql) { e_->exec(sql); }
  // A statement from this connection's cache: prepared once, reset after each use.
  Stmt prepare(std::string_view sql);
  int changes() const { return e_->changes(); }
  Engine& engine() { return *e_; }

 private:
  std::unique_ptr<Engine> e_;
};

// A borrowed cached statement. Values are always bound, never spliced into SQL.
class Stmt {
 public:
  explicit Stmt(StmtImpl& st) : st_(&st) {}
  Stmt(Stmt&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (st_) st_->reset();
  }

  Stmt& bind(int i, int64_t v) {
    st_->bind_i64(i, v);
    return *this;
  }
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, double v) {
    st_->bind_f64(i, v);
    return *this;
  }
  Stmt& bind(int i, std::string_view v) {
    st_->bind_text(i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullptr_t) {
    st_->bind_null(i);
    return *this;
  }
  Stmt& bind(int i, const std::optional<std::string>& v) {
    return v ? bind(i, std::string_view(*v)) : bind(i, nullptr);
  }
  Stmt& bind(int i, const std::optional<int64_t>& v) { return v ? bind(i, *v) : bind(i, nullptr); }
  Stmt& blob(int i, std::string_view bytes) {
    st_->bind_blob(i, bytes);
    return *this;
  }

  // Binds every argument in order, from parameter 1.
  template <typename... A>
  Stmt& with(A&&... args) {
    int i = 0;
    (bind(++i, std::forward<A>(args)), ...);
    return *this;
  }

  // Advances to the next row; false when done.
  bool step() { return st_->step(); }
  // Runs a statement that answers no rows.
  void run() {
    while (step()) {
    }
  }

  bool null(int col) const { return st_->null(col); }
  int64_t i64(int col) const { return st_->i64(col); }
  std::string text(int col) const { return st_->text(col); }
  std::optional<std::string> opt_text(int col) const {
    if (null(col)) return std::nullopt;
    return text(col);
  }
  std::optional<int64_t> opt_i64(int col) const {
    if (null(col)) return std::nullopt;
    return i64(col);
  }

 private:
  StmtImpl* st_;
};

inline Stmt Db::prepare(std::string_view sql) { return Stmt(e_->prepare(sql)); }

// A write transaction: rolls back in its destructor unless committed, and never throws from it.
class Txn {
 public:
  explicit Txn(Db& db) : e_(db.engine()) { e_.begin(); }
  ~Txn() {
    if (!done_) e_.rollback();
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  void commit() {
    e_.commit();
    done_ = true;
  }

 private:
  Engine& e_;
  bool done_ = false;
};

}  // namespace qv::sql
