// Small RAII types over libpq: a connection, its results, bound parameters, and the pieces
// of LISTEN/NOTIFY.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::pg {

// A failed call: `sqlstate` is PostgreSQL's five-character code ("23505" for a unique
// violation), empty when the failure was the connection's own.
struct Error : std::runtime_error {
  std::string sqlstate;
  Error(std::string sqlstate, const std::string& what)
      : std::runtime_error(what), sqlstate(std::move(sqlstate)) {}
};

// Type oids a caller may name for a parameter (0 lets the server infer it).
enum class Oid : unsigned {
  infer = 0,
  boolean = 16,
  bytea = 17,
  int8 = 20,
  text = 25,
  float8 = 701
};

// Parameters of one statement, always sent apart from its text.
class Params {
 public:
  Params& add(int64_t v);
  Params& add(int v) { return add(static_cast<int64_t>(v)); }
  Params& add(double v);
  Params& add(std::string_view text);         // text, typed by the statement
  Params& add_bytes(std::string_view bytes);  // binary bytea
  Params& add_null();
  // Sets parameter `i` (from 1), growing the list with nulls as needed.
  void set(int i, int64_t v);
  void set(int i, int v) { set(i, static_cast<int64_t>(v)); }
  void set(int i, double v);
  void set(int i, std::string_view text);
  void set_bytes(int i, std::string_view bytes);
  void set_null(int i);
  void clear();

  int size() const { return static_cast<int>(values_.size()); }
  const std::vector<Oid>& types() const { return types_; }

 private:
  friend class Conn;
  void put(int i, Oid type, std::string_view bytes, bool null, int format);
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<int> formats_;
  std::vector<Oid> types_;
};

// A finished statement's rows, all in memory, in text form.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r_); }

  int rows() const { return r_ ? PQntuples(r_) : 0; }
  int cols() const { return r_ ? PQnfields(r_) : 0; }
  // Rows an INSERT, UPDATE or DELETE touched.
  int64_t affected() const;
  // The command tag's verb: "INSERT", "SELECT", "COMMIT", "ROLLBACK"…
  std::string_view command() const;
  bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  // A column's bytes as the server sent them (bytea in hex form).
  std::string_view raw(int row, int col) const;
  // Integers and booleans (1/0) as int64; anything else throws.
  int64_t i64(int row, int col) const;
  double f64(int row, int col) const;
  // Text as it is; bytea decoded to its bytes.
  std::string text(int row, int col) const;
  unsigned type(int col) const { return PQftype(r_, col); }

 private:
  PGresult* r_ = nullptr;
};

// How one statement sent in pipeline mode ended: its rows, or the reason it failed.
struct Outcome {
  Result rows;
  std::optional<Error> error;
};

// A notification taken from the connection.
struct Notification {
  std::string channel;
  std::string payload;
  int pid = 0;  // the sending backend
};

// One connection. Not thread-safe: callers serialise access to it.
class Conn {
 public:
  // Connects with a "postgresql://…" address or a "key=value" string; `session` (fixed SQL,
  // such as a SET) runs on every connect, so a reconnect keeps it.
  explicit Conn(const std::string& conninfo, std::string session = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs fixed SQL (one or more statements) with no parameters: schema, BEGIN, COMMIT.
  Result exec(const char* sql);
  // Runs `sql` with `$1…$n` bound to `p`; prepared the first time this connection sees the
  // text (with the parameter types of that call) and reused after.
  Result query(std::string_view sql, const Params& p = {});

  // Pipeline mode, for a connection an event loop watches: statements go out without waiting for
  // the ones before, each followed by a sync (so each is its own transaction), and their
  // outcomes come back in the order they were sent. exec() and query() no longer work.
  void enter_pipeline();
  // Queues `sql` with `p` bound (prepared on first use, as query() does) and a sync.
  void send(std::string_view sql, const Params& p);
  // Writes what is queued without blocking; false while some of it still waits to go.
  bool flush();
  // After consume(): the oldest sent statement's outcome once all of it has arrived.
  std::optional<Outcome> next();

  // Listens on `channel` (quoted as an identifier).
  void listen(std::string_view channel);
  void unlisten(std::string_view channel);
  // pg_notify(channel, payload), delivered when the sender's transaction commits.
  void notify(std::string_view channel, std::string_view payload);
  // The socket to wait on for readability before consume().
  int socket() const { return PQsocket(c_); }
  // Reads whatever the server sent without blocking; throws when the connection is lost.
  void consume();
  // Notifications received so far, in the order they arrived.
  std::vector<Notification> notifications();

  // False once the connection is lost (the server went away, or a network error).
  bool ok() const { return PQstatus(c_) == CONNECTION_OK; }
  // Inside a transaction (or a failed one that awaits ROLLBACK).
  bool in_transaction() const;
  // Connects again after a loss; prepared statements are forgotten. Throws if it cannot.
  void reconnect();
  // The server's backend process, as notifications name their sender.
  int backend_pid() const { return PQbackendPID(c_); }

 private:
  [[noreturn]] void fail(const char* what, PGresult* r = nullptr);
  Result check(PGresult* r, const char* what);
  // The name `sql` is prepared under; prepares it first, at once or queued in pipeline mode.
  const std::string& statement(std::string_view sql, const Params& p, bool queued);
  // Parameter values as libpq takes them, pointing into `p`.
  struct Args {
    std::vector<const char*> values;
    std::vector<int> lengths;
  };
  static Args args(const Params& p);
  PGconn* c_ = nullptr;
  std::string session_;
  std::unordered_map<std::string, std::string> prepared_;  // sql → statement name
  int in_flight_ = 0;  // syncs sent in pipeline mode and not answered yet
  Outcome partial_;    // the outcome being gathered for the oldest of them
};

// An address with its password shown as "***", for logs and messages.
std::string redact(std::string_view url);

}  // namespace qv::pg
