/*
 * Implements the libpq wrappers. Params builds the parameter arrays: text by default, binary for
 * bytea. Result reads rows in text form, decoding integers, booleans and hex bytea. Conn prepares
 * each distinct SQL text once under a generated name and reuses it. It runs statements either at
 * once through query(), or queued in pipeline mode through send(), where next() gathers each
 * sync's results into one Outcome. The session SQL runs on every connect and reconnect. redact
 * hides passwords in addresses before they reach error messages.
 */
#include "db/pg.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::pg {

namespace {

// libpq messages end with a newline; a null message becomes empty.
std::string trimmed(const char* s) {
  std::string m = s ? s : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Notices ("relation exists, skipping") are expected chatter; warnings are worth a line.
void on_notice(void*, const PGresult* r) {
  // The nonlocalized severity is used so the comparison holds whatever language the server writes
  // its messages in.
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev && (std::strcmp(sev, "WARNING") == 0))
    std::fprintf(stderr, "postgresql: %s\n", trimmed(PQresultErrorMessage(r)).c_str());
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr unsigned kBoolOid = 16;
constexpr unsigned kByteaOid = 17;

}  // namespace

// ---- Params

void Params::put(int i, Oid type, std::string_view bytes, bool null, int format) {
  // Growing fills new slots as null, untyped and text-format: setting parameter 3 on an empty list
  // leaves 1 and 2 as nulls.
  if (i < 1) throw Error("", "parameter numbers start at 1");
  auto n = static_cast<size_t>(i);
  if (values_.size() < n) {
    values_.resize(n);
    nulls_.resize(n, true);
    formats_.resize(n, 0);
    types_.resize(n, Oid::infer);
  }
  values_[n - 1].assign(bytes.data(), bytes.size());
  nulls_[n - 1] = null;
  formats_[n - 1] = format;
  types_[n - 1] = type;
}

void Params::set(int i, int64_t v) {
  // The longest int64 is 20 characters with its sign, so 24 bytes always suffice.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  put(i, Oid::int8, std::string_view(buf, static_cast<size_t>(end - buf)), false, 0);
}

void Params::set(int i, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  put(i, Oid::float8, std::string_view(buf, static_cast<size_t>(end - buf)), false, 0);
}

void Params::set(int i, std::string_view text) { put(i, Oid::infer, text, false, 0); }
// Format 1 sends the bytes raw as binary, so they need no escaping or hex encoding.
void Params::set_bytes(int i, std::string_view bytes) { put(i, Oid::bytea, bytes, false, 1); }
void Params::set_null(int i) { put(i, Oid::infer, {}, true, 0); }

Params& Params::add(int64_t v) {
  set(size() + 1, v);
  return *this;
}
Params& Params::add(double v) {
  set(size() + 1, v);
  return *this;
}
Params& Params::add(std::string_view text) {
  set(size() + 1, text);
  return *this;
}
Params& Params::add_bytes(std::string_view bytes) {
  set_bytes(size() + 1, bytes);
  return *this;
}
Params& Params::add_null() {
  set_null(size() + 1);
  return *this;
}

void Params::clear() {
  values_.clear();
  nulls_.clear();
  formats_.clear();
  types_.clear();
}

// ---- Result

Result& Result::operator=(Result&& o) noexcept {
  // The result already held is freed before taking over the other's.
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

int64_t Result::affected() const {
  // For commands that touch no rows, PQcmdTuples gives an empty string, from_chars parses nothing
  // and 0 is returned.
  const char* n = r_ ? PQcmdTuples(r_) : "";
  int64_t v = 0;
  std::from_chars(n, n + std::strlen(n), v);
  return v;
}

std::string_view Result::command() const {
  // "INSERT 0 1" gives "INSERT".
  std::string_view tag = r_ ? PQcmdStatus(r_) : "";
  return tag.substr(0, tag.find(' '));
}

std::string_view Result::raw(int row, int col) const {
  return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}

int64_t Result::i64(int row, int col) const {
  if (null(row, col)) return 0;
  auto s = raw(row, col);
  // Booleans arrive in text form as "t" or "f".
  if (type(col) == kBoolOid) return s == "t" ? 1 : 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole value must parse, so "12abc" or "1.5" throws rather than being truncated.
  if (ec != std::errc() || end != s.data() + s.size())
    throw Error("", "column " + std::to_string(col) + " is not an integer: " + std::string(s));
  return v;
}

double Result::f64(int row, int col) const {
  // A null reads as 0; otherwise strtod parses the leading number of the text.
  return null(row, col) ? 0 : std::strtod(PQgetvalue(r_, row, col), nullptr);
}

std::string Result::text(int row, int col) const {
  if (null(row, col)) return {};
  auto s = raw(row, col);
  if (type(col) != kByteaOid) return std::string(s);
  // bytea in text form is "\x" and two hex digits a byte.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2)
    throw Error("", "bytea column " + std::to_string(col) + " is not in hex form");
  // "\x0aff" has 6 characters and decodes to 2 bytes, 10 and 255.
  std::string out((s.size() - 2) / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexval(s[2 + 2 * i]), lo = hexval(s[3 + 2 * i]);
    if (hi < 0 || lo < 0) throw Error("", "bad hex in bytea column " + std::to_string(col));
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// ---- Conn

Conn::Conn(const std::string& conninfo, std::string session) : session_(std::move(session)) {
  // The address may be a URL or key=value pairs; the encoding is always UTF-8.
  const char* keys[] = {"dbname", "client_encoding", "application_name", nullptr};
  // The third argument tells libpq to expand the dbname entry as a full address, so a URL or
  // key=value string works there alongside the fixed encoding and name.
  const char* vals[] = {conninfo.c_str(), "UTF8", "quorvane-service", nullptr};
  // PQconnectdbParams returns null only when it cannot allocate; a failed connection still comes
  // back as an object.
  c_ = PQconnectdbParams(keys, vals, 1);
  if (!c_) throw Error("", "postgresql: out of memory");
  if (PQstatus(c_) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(c_));
    // A failed connection object must still be freed.
    PQfinish(c_);
    c_ = nullptr;
    throw Error("", "connect to " + redact(conninfo) + ": " + msg);
  }
  // Notices go through on_notice instead of libpq's default printing.
  PQsetNoticeReceiver(c_, on_notice, nullptr);
  if (!session_.empty()) {
    try {
      exec(session_.c_str());
    } catch (...) {
      // The destructor does not run for a constructor that throws, so the connection is freed here
      // before rethrowing.
      PQfinish(c_);
      c_ = nullptr;
      throw;
    }
  }
}

Conn::~Conn() { PQfinish(c_); }

// Takes the SQLSTATE and message from the result and frees it; without a result, or with an empty
// message, the connection's own message is used.
void Conn::fail(const char* what, PGresult* r) {
  std::string state, msg;
  if (r) {
    const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    state = s ? s : "";
    msg = trimmed(PQresultErrorMessage(r));
    PQclear(r);
  }
  if (msg.empty()) msg = trimmed(PQerrorMessage(c_));
  throw Error(state, std::string(what) + ": " + msg);
}

Result Conn::check(PGresult* r, const char* what) {
  if (!r) fail(what);
  auto st = PQresultStatus(r);
  // Only COMMAND_OK and TUPLES_OK count as success; any other status throws, and Result takes
  // ownership only on success.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(what, r);
  return Result(r);
}

Result Conn::exec(const char* sql) { return check(PQexec(c_, sql), "exec"); }

// Cached by exact SQL text, so the parameter types of the first call fix the statement's types for
// every later call. Names run "qv1", "qv2"… from the cache size; reconnect clears the cache, so
// numbering restarts just as the server forgets the old ones.
const std::string& Conn::statement(std::string_view sql, const Params& p, bool queued) {
  auto key = std::string(sql);
  auto it = prepared_.find(key);
  if (it != prepared_.end()) return it->second;
  std::string name = "qv" + std::to_string(prepared_.size() + 1);
  std::vector<::Oid> types;
  for (auto t : p.types_) types.push_back(static_cast<::Oid>(t));
  const ::Oid* typed = types.empty() ? nullptr : types.data();
  if (queued) {
    if (!PQsendPrepare(c_, name.c_str(), key.c_str(), p.size(), typed)) fail("prepare");
  } else {
    check(PQprepare(c_, name.c_str(), key.c_str(), p.size(), typed), "prepare");
  }
  // When queued, the name is recorded before the server confirms the prepare; a failed prepare
  // shows up as the statement's error in next().
  return prepared_.emplace(std::move(key), std::move(name)).first->second;
}

Conn::Args Conn::args(const Params& p) {
  // The pointers point into p's strings, so p must outlive the libpq call; a null slot is passed
  // as nullptr.
  Args a{std::vector<const char*>(p.values_.size()), std::vector<int>(p.values_.size())};
  for (size_t i = 0; i < p.values_.size(); ++i) {
    a.values[i] = p.nulls_[i] ? nullptr : p.values_[i].data();
    a.lengths[i] = static_cast<int>(p.values_[i].size());
  }
  return a;
}

Result Conn::query(std::string_view sql, const Params& p) {
  const std::string& name = statement(sql, p, false);
  Args a = args(p);
  return check(PQexecPrepared(c_, name.c_str(), p.size(), a.values.data(), a.lengths.data(),
                              p.formats_.data(), 0),
               "query");
}

void Conn::enter_pipeline() {
  // Non-blocking, so send() and flush() never wait on the socket.
  if (PQsetnonblocking(c_, 1) != 0 || PQenterPipelineMode(c_) != 1) fail("pipeline mode");
}

void Conn::send(std::string_view sql, const Params& p) {
  const std::string& name = statement(sql, p, true);
  Args a = args(p);
  if (!PQsendQueryPrepared(c_, name.c_str(), p.size(), a.values.data(), a.lengths.data(),
                           p.formats_.data(), 0) ||
      !PQpipelineSync(c_))
    fail("send");
  ++in_flight_;
}

bool Conn::flush() {
  // PQflush answers 0 when everything is sent, 1 when some still waits, and -1 on failure.
  int r = PQflush(c_);
  if (r < 0) fail("send");
  return r == 0;
}

std::optional<Outcome> Conn::next() {
  if (!ok()) fail("read");
  // Each statement's results end with a null, and its sync answers PGRES_PIPELINE_SYNC; a
  // prepare queued before it adds one more result.
  while (in_flight_ > 0 && !PQisBusy(c_)) {
    PGresult* r = PQgetResult(c_);
    // A null ends one statement's (or a queued prepare's) results; the loop carries on to the
    // sync.
    if (!r) {
      if (!ok()) fail("read");
      continue;
    }
    switch (PQresultStatus(r)) {
      case PGRES_PIPELINE_SYNC: {
        PQclear(r);
        --in_flight_;
        // The outcome is complete only at its sync; partial_ is reset for the next statement.
        Outcome o = std::move(partial_);
        partial_ = {};
        return o;
      }
      case PGRES_TUPLES_OK:
        // Only rows are kept; a later TUPLES_OK for the same sync would replace the earlier one.
        partial_.rows = Result(r);
        break;
      case PGRES_COMMAND_OK:
        PQclear(r);
        break;
      default: {
        // The first failure says why; the statements after it in the unit answer only
        // "aborted".
        if (!partial_.error) {
          const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
          std::string msg = trimmed(PQresultErrorMessage(r));
          if (msg.empty()) msg = trimmed(PQerrorMessage(c_));
          partial_.error = Error(state ? state : "", "query: " + msg);
        }
        PQclear(r);
      }
    }
  }
  return std::nullopt;
}

void Conn::listen(std::string_view channel) {
  // PQescapeIdentifier double-quotes the name, so a mixed-case channel keeps its case; it returns
  // null on failure.
  char* id = PQescapeIdentifier(c_, channel.data(), channel.size());
  if (!id) fail("listen");
  std::string sql = "LISTEN " + std::string(id);
  PQfreemem(id);
  exec(sql.c_str());
}

void Conn::unlisten(std::string_view channel) {
  char* id = PQescapeIdentifier(c_, channel.data(), channel.size());
  if (!id) fail("unlisten");
  std::string sql = "UNLISTEN " + std::string(id);
  PQfreemem(id);
  exec(sql.c_str());
}

void Conn::notify(std::string_view channel, std::string_view payload) {
  // pg_notify takes the channel as text, so both values are bound as parameters rather than
  // spliced in.
  query("SELECT pg_notify($1, $2)", Params().add(channel).add(payload));
}

void Conn::consume() {
  if (!PQconsumeInput(c_)) fail("read");
}

std::vector<Notification> Conn::notifications() {
  std::vector<Notification> out;
  // PQnotifies returns null once none are queued; each one taken must be freed with PQfreemem.
  while (PGnotify* n = PQnotifies(c_)) {
    out.push_back({n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid});
    PQfreemem(n);
  }
  return out;
}

bool Conn::in_transaction() const {
  auto s = PQtransactionStatus(c_);
  // ACTIVE means a command is still running; INERROR is a failed transaction still awaiting
  // ROLLBACK.
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

void Conn::reconnect() {
  // Cleared first, since the new server session has no prepared statements; PQreset closes the
  // connection and reopens it with the same parameters.
  prepared_.clear();
  PQreset(c_);
  if (PQstatus(c_) != CONNECTION_OK) fail("reconnect");
  if (!session_.empty()) exec(session_.c_str());
}

// ---- redact

std::string redact(std::string_view url) {
  std::string s(url);
  auto scheme = s.find("://");
  if (scheme != std::string::npos) {
    auto start = scheme + 3;
    auto end = s.find_first_of("/?", start);
    if (end == std::string::npos) end = s.size();
    // The last '@' before the path is taken, so an '@' inside the password is covered.
    auto at = s.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      // Only a colon before the '@' separates user from password; "user@host" with no colon is
      // left as it is.
      auto colon = s.find(':', start);
      if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=… in a query string or in key=value pairs.
  for (size_t pos = 0; (pos = s.find("password", pos)) != std::string::npos;) {
    auto eq = s.find_first_not_of(' ', pos + 8);
    if (eq == std::string::npos || s[eq] != '=') {
      // A "password" that no '=' follows, as in "password_file", is skipped.
      pos += 8;
      continue;
    }
    auto v = s.find_first_not_of(' ', eq + 1);
    if (v == std::string::npos) break;
    size_t vend;
    if (s[v] == '\'') {
      vend = v + 1;
      while (vend < s.size() && s[vend] != '\'') vend += (s[vend] == '\\') ? 2 : 1;
      vend = std::min(vend + 1, s.size());
    } else {
      // An unquoted value ends at a space (key=value pairs) or an '&' (query string).
      vend = s.find_first_of(" &", v);
      if (vend == std::string::npos) vend = s.size();
    }
    s.replace(v, vend - v, "***");
    // Searching resumes just after the "***", so the replacement is never matched again.
    pos = v + 3;
  }
  return s;
}

}  // namespace qv::pg
