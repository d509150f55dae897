/*
 * Carries room changes, notices, close orders, presence and socket counts between instances that
 * share one PostgreSQL. One connection (q_, guarded by qmu_) runs queries and sends NOTIFY. The
 * background thread owns a second, listening connection, polls it and passes each notification
 * through heard to the handlers. Each payload is a tab-separated header (kind, sender, fields),
 * then an optional body after a newline; a payload over kMaxPayload is stored in bus_payloads and
 * sent as "@id". Presence and socket rows are kept per instance, and seats_ mirrors this
 * instance's rows so housekeeping can write them back after its lease lapsed.
 */
#include "rooms/bus_pg.hpp"

#include <poll.h>

#include <iostream>

#include "base/util.hpp"
#include "db/db.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"

namespace qv {

namespace {

// Every NOTIFY and the LISTEN use this one channel; the first header field tells the kinds of
// message apart.
const char kChannel[] = "quorvane_bus";
// How long a room event, a stored payload or a silent instance is kept.
const int64_t kKeepEvents = 10 * 60'000;

// Made at start by whichever instance gets the lock first; IF NOT EXISTS alone races.
const char kSchema[] = R"(
SELECT pg_advisory_xact_lock(7362188144);
CREATE TABLE IF NOT EXISTS bus_room_events(
  room_id TEXT NOT NULL, v BIGINT NOT NULL, text TEXT NOT NULL, at BIGINT NOT NULL,
  PRIMARY KEY(room_id, v));
CREATE INDEX IF NOT EXISTS bus_room_events_at ON bus_room_events(at);
CREATE TABLE IF NOT EXISTS bus_payloads(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, body TEXT NOT NULL, at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS bus_instances(id TEXT PRIMARY KEY, seen_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS bus_presence(
  instance TEXT NOT NULL, room_id TEXT NOT NULL, people TEXT NOT NULL, since BIGINT NOT NULL,
  PRIMARY KEY(instance, room_id));
CREATE TABLE IF NOT EXISTS bus_counts(
  key TEXT PRIMARY KEY, start BIGINT NOT NULL, n BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS bus_sockets(
  instance TEXT NOT NULL, room_id TEXT NOT NULL, key TEXT NOT NULL, address TEXT NOT NULL,
  person TEXT NOT NULL, owner BIGINT NOT NULL, n BIGINT NOT NULL,
  PRIMARY KEY(room_id, instance, key, address));
)";

// "kind \t instance \t field…" then, after a newline, the body.
std::vector<std::string> header(const std::string& payload, std::string& body) {
  // Example: "r\ti@5\troom\t7\n{..}" gives body "{..}" and fields ["r","i@5","room","7"]; with no
  // newline the body is empty and the whole payload is header.
  size_t nl = payload.find('\n');
  std::string head = payload.substr(0, nl);
  body = nl == std::string::npos ? "" : payload.substr(nl + 1);
  std::vector<std::string> out;
  size_t start = 0;
  // At least one field is always pushed, so an empty header gives [""]; two tabs in a row give an
  // empty field, which is how "p\t\troom" carries no sender.
  while (true) {
    size_t tab = head.find('\t', start);
    out.push_back(head.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

// One shared immutable string, so every socket that gets the event shares the same text.
Message text_of(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

}  // namespace

// beat_ is a third of the lease, capped at 5 s: the default lease of 30,000 ms gives 5,000, and a
// 9,000 ms lease gives 3,000, so at least three heartbeats fall within one lease.
PgBus::PgBus(std::string url, int64_t lease_ms)
    : url_(std::move(url)),
      id_(random_id("i_", 12)),
      lease_(lease_ms),
      beat_(std::min<int64_t>(5'000, lease_ms / 3)) {
  q_ = std::make_unique<pg::Conn>(url_);
  // Schema and advisory lock share one transaction, so the transaction-scoped lock is held until
  // COMMIT and concurrent starts run one after another.
  q_->exec(("BEGIN;" + std::string(kSchema) + "COMMIT;").c_str());
  // The setting is per session: ask sets it again on every reconnect.
  lazy_commits();
  // Writes this instance's lease row before any socket row exists, because housekeeping deletes
  // socket rows of instances missing from bus_instances.
  housekeeping(now_ms());
  listen_once();  // a first failure stops the start, not just the bus
  // Started last: from here on only run touches listen_.
  thread_ = std::thread([this] { run(); });
}

// The thread is joined before the rows are deleted, so it no longer uses the connections; the
// deletes let the others stop counting this instance without waiting for the lease.
PgBus::~PgBus() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  try {
    std::lock_guard lock(qmu_);
    q_->query("DELETE FROM bus_presence WHERE instance = $1", pg::Params().add(id_));
    q_->query("DELETE FROM bus_sockets WHERE instance = $1", pg::Params().add(id_));
    q_->query("DELETE FROM bus_instances WHERE id = $1", pg::Params().add(id_));
  } catch (const std::exception&) {
    // Gone anyway: the others drop a silent instance's people after a while.
  }
}

// Retries once, only when the connection itself was lost (ok() false); an error on a healthy
// connection is thrown on. f may therefore run twice, so it must leave no local state behind from
// a first run that failed.
template <typename F>
auto PgBus::ask(F&& f) {
  std::lock_guard lock(qmu_);
  try {
    return f(*q_);
  } catch (const pg::Error&) {
    if (q_->ok()) throw;
    q_->reconnect();
    lazy_commits();
    return f(*q_);
  }
}

// Guess counts and presence are written often; their commits need not wait for the disk, only
// reach the database: that keeps an fsync off each of them, and a kill of this process still
// loses none.
void PgBus::lazy_commits() { q_->exec("SET synchronous_commit TO off"); }

void PgBus::listen_once() {
  listen_ = std::make_unique<pg::Conn>(url_);
  listen_->listen(kChannel);
}

// poll waits at most 200 ms, so stop_ and the heartbeat are checked at least that often. After a
// failure the wait goes 250, 500, 1000, 2000, 4000, then 5000 ms, slept in 50 ms steps so the
// destructor's join is not held up.
void PgBus::run() {
  int64_t last_house = now_ms();
  bool lost = false;
  int64_t wait = 250;
  while (!stop_) {
    try {
      if (!listen_) {
        listen_once();
        wait = 250;
        // lost is set only in the catch below, so the first connection does not trigger a resync.
        if (lost) {
          // Whatever was sent while nobody listened is read back from the tables.
          lost = false;
          hear([](Handlers& h) {
            if (h.resync) h.resync();
          });
        }
      }
      pollfd p{listen_->socket(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        // consume reads what arrived on the socket; notifications then hands over every message
        // parsed from it.
        listen_->consume();
        for (auto& n : listen_->notifications()) heard(n.payload);
      }
      int64_t now = now_ms();
      // Housekeeping runs inside the try: a database error there also drops and reopens the
      // listener.
      if (now - last_house >= beat_) {
        last_house = now;
        housekeeping(now);
      }
    } catch (const std::exception& e) {
      log::warn("bus: listening again", {{"error", e.what()}});
      listen_.reset();
      lost = true;
      for (int64_t slept = 0; slept < wait && !stop_; slept += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      wait = std::min<int64_t>(wait * 2, 5'000);
    }
  }
  listen_.reset();
}

void PgBus::housekeeping(int64_t now) {
  std::vector<std::string> rooms;
  ask([&](pg::Conn& c) {
    // xmax = 0 only for a freshly inserted row, so 1 means this instance had no lease row: another
    // instance removed it as silent, along with its socket rows.
    auto fresh = c.query(
        "INSERT INTO bus_instances(id, seen_at) VALUES($1, $2) ON CONFLICT(id) DO UPDATE SET "
        "seen_at = excluded.seen_at RETURNING CAST(xmax = 0 AS INTEGER)",
        pg::Params().add(id_).add(now));
    // Taken for gone while it was only slow: its sockets count again.
    if (fresh.i64(0, 0) == 1)
      for (const auto& [at, s] : seats_)
        put_seats(c, std::get<0>(at), std::get<1>(at), std::get<2>(at), s);
    // A silent instance's people have left.
    auto gone = c.query(
        "DELETE FROM bus_presence WHERE instance IN (SELECT id FROM bus_instances WHERE seen_at "
        "< $1) RETURNING room_id",
        pg::Params().add(now - lease_));
    for (int i = 0; i < gone.rows(); ++i) rooms.push_back(gone.text(i, 0));
    // Instances go after their presence rows, so the subquery above still finds them.
    c.query("DELETE FROM bus_instances WHERE seen_at < $1", pg::Params().add(now - lease_));
    // A gone instance's sockets no longer count against anyone.
    c.query("DELETE FROM bus_sockets WHERE instance NOT IN (SELECT id FROM bus_instances)");
    c.query("DELETE FROM bus_room_events WHERE at < $1", pg::Params().add(now - kKeepEvents));
    c.query("DELETE FROM bus_payloads WHERE at < $1", pg::Params().add(now - kKeepEvents));
    // Counts whose window began over a day (86,400,000 ms) ago are dropped.
    c.query("DELETE FROM bus_counts WHERE start < $1", pg::Params().add(now - 86'400'000));
    return 0;
  });
  // Runs after ask returned, with qmu_ free again. The empty sender field makes no instance skip
  // the message as its own.
  for (const auto& room : rooms) {
    post("p\t\t" + room);
    hear([&](Handlers& h) {
      if (h.presence) h.presence(room);
    });
  }
}

std::string PgBus::sender() const {
  if (auto* m = ops::metrics()) m->bus_sent.Increment();
  // "<id>@<ms>", which heard splits at the '@'; each call adds one to bus_sent.
  return id_ + "@" + std::to_string(now_ms());
}

void PgBus::post(const std::string& payload) {
  ask([&](pg::Conn& c) {
    // Up to 7900 bytes go inline; anything longer is stored and sent as "@" plus its row id, e.g.
    // "@42".
    if (payload.size() <= kMaxPayload) {
      c.notify(kChannel, payload);
    } else {
      auto r = c.query("INSERT INTO bus_payloads(body, at) VALUES($1, $2) RETURNING id",
                       pg::Params().add(payload).add(now_ms()));
      std::string ref = "@";
      ref += std::to_string(r.i64(0, 0));
      c.notify(kChannel, ref);
    }
    return 0;
  });
}

void PgBus::record(sql::Db& db, const RoomEvent& e) {
  // Runs on the caller's connection inside its transaction, so the NOTIFY goes out only on commit
  // and in commit order. Example: a 40-byte header with a 7,860-byte text gives 40 + 1 + 7860 =
  // 7901 > 7900, so only the header travels and listeners fetch the text with missed.
  std::string payload = "r\t" + sender() + "\t" + e.room + "\t" + std::to_string(e.v);
  // Too long to travel: the others read it from the table.
  if (payload.size() + 1 + e.text->size() <= kMaxPayload) payload += "\n" + *e.text;
  // One round trip for both.
  auto st = db.prepare(
      "WITH e AS (INSERT INTO bus_room_events(room_id, v, text, at) VALUES(?, ?, ?, ?)) "
      "SELECT pg_notify(?, ?)");
  st.with(e.room, e.v, *e.text, now_ms(), std::string(kChannel), payload);
  st.step();
}

// Versions from `from` upward in order, at most 2000 rows; empty when none are kept.
std::vector<RoomEvent> PgBus::missed(const std::string& room, int64_t from) {
  return ask([&](pg::Conn& c) {
    auto r = c.query(
        "SELECT v, text FROM bus_room_events WHERE room_id = $1 AND v >= $2 ORDER BY v LIMIT 2000",
        pg::Params().add(room).add(from));
    std::vector<RoomEvent> out;
    for (int i = 0; i < r.rows(); ++i)
      out.push_back({room, r.i64(i, 0), text_of(r.text(i, 1)), {}, ""});
    return out;
  });
}

// A notice has version 0 and its body is JSON with "p" (people) and "t" (text). Handlers here are
// called directly, because heard drops this instance's own messages.
void PgBus::send(const RoomEvent& e) {
  post("n\t" + sender() + "\t" + e.room + "\t" + e.notice + "\n" +
       nlohmann::json{{"p", e.people}, {"t", *e.text}}.dump());
  hear([&](Handlers& h) {
    if (h.room) h.room(e);
  });
}

void PgBus::close(const CloseOrder& c) {
  post("c\t" + sender() + "\n" + c.encode());
  hear([&](Handlers& h) {
    if (h.close) h.close(c);
  });
}

// Writes this instance's row only when its JSON differs from the one last sent; an empty `here`
// deletes the row. The answer starts with `here`, then adds people from the other instances in
// order of since and instance, skipping duplicates.
nlohmann::json PgBus::people(const std::string& room, const nlohmann::json& here) {
  std::string mine = here.dump();
  bool changed = false;
  auto others = ask([&](pg::Conn& c) {
    // The entry is read and written under qmu_. A new entry is "", and dump never returns "", so
    // the first call for a room always counts as a change.
    auto& was = announced_[room];
    if (was != mine) {
      changed = true;
      if (here.empty()) {
        c.query("DELETE FROM bus_presence WHERE instance = $1 AND room_id = $2",
                pg::Params().add(id_).add(room));
        announced_.erase(room);
      } else {
        c.query(
            "INSERT INTO bus_presence(instance, room_id, people, since) VALUES($1, $2, $3, $4) "
            "ON CONFLICT(instance, room_id) DO UPDATE SET people = excluded.people",
            pg::Params().add(id_).add(room).add(mine).add(now_ms()));
        was = mine;
      }
    }
    return c.query(
        "SELECT people FROM bus_presence WHERE room_id = $1 AND instance <> $2 ORDER BY since, "
        "instance",
        pg::Params().add(room).add(id_));
  });
  // Posted outside ask: post takes qmu_ itself, and std::mutex is not recursive.
  if (changed) post("p\t" + sender() + "\t" + room);
  nlohmann::json all = here;
  for (int i = 0; i < others.rows(); ++i) {
    // Parsing without exceptions: unreadable text gives a value that is not an array and is
    // skipped.
    auto list = nlohmann::json::parse(others.text(i, 0), nullptr, false);
    if (!list.is_array()) continue;
    for (auto& x : list)
      if (std::find(all.begin(), all.end(), x) == all.end()) all.push_back(x);
  }
  return all;
}

Admission PgBus::admit(const std::string& room, const Participant& p, const Room&,
                       const SocketLimits& limits) {
  // The transaction and the per-room advisory lock keep two instances from both reading counts
  // under the limit and both admitting.
  return ask([&](pg::Conn& c) {
    c.exec("BEGIN");
    try {
      // One admission at a time per room, across instances.
      c.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 7362188145))",
              pg::Params().add(room));
      // One row of four sums over the room: sockets with this device key, with this person,
      // non-owner sockets from this non-empty address, and all non-owner sockets.
      auto r = c.query(
          "SELECT CAST(COALESCE(SUM(n) FILTER (WHERE key = $2), 0) AS BIGINT), "
          "CAST(COALESCE(SUM(n) FILTER (WHERE person = $3), 0) AS BIGINT), "
          "CAST(COALESCE(SUM(n) FILTER (WHERE owner = 0 AND $4 <> '' AND address = $4), 0) AS "
          "BIGINT), "
          "CAST(COALESCE(SUM(n) FILTER (WHERE owner = 0), 0) AS BIGINT) FROM bus_sockets WHERE "
          "room_id = $1",
          pg::Params().add(room).add(p.key()).add(p.person()).add(p.address()));
      SocketCounts counts{r.i64(0, 0), r.i64(0, 1), r.i64(0, 2), r.i64(0, 3)};
      Admission a = admission(counts, p, limits);
      // Kept here only once the database has it (a retry runs this again).
      std::tuple<std::string, std::string, std::string> at{room, p.key(), p.address()};
      Seats s{p.person(), p.owner(), 1};
      // Example: a second socket with the same room, key and address gives n = 2, and the row is
      // set to 2.
      if (auto it = seats_.find(at); it != seats_.end()) s.n += it->second.n;
      if (a == Admission::kIn) put_seats(c, room, p.key(), p.address(), s);
      c.exec("COMMIT");
      // seats_ changes only after COMMIT, so a retry after a lost connection starts from the old
      // count.
      if (a == Admission::kIn) seats_[at] = s;
      return a;
    } catch (...) {
      // On a lost connection there is nothing to roll back here; the server drops the open
      // transaction.
      if (c.ok()) c.exec("ROLLBACK");
      throw;
    }
  });
}

// Unknown seats are ignored; at zero put_seats deletes the row and the entry is erased.
void PgBus::left(const std::string& room, const Participant& p) {
  ask([&](pg::Conn& c) {
    auto it = seats_.find({room, p.key(), p.address()});
    if (it == seats_.end()) return 0;
    Seats s = it->second;
    --s.n;
    put_seats(c, room, p.key(), p.address(), s);
    if (s.n <= 0)
      seats_.erase(it);
    else
      it->second = s;
    return 0;
  });
}

void PgBus::put_seats(pg::Conn& c, const std::string& room, const std::string& key,
                      const std::string& address, const Seats& s) {
  // A count of zero or less removes the row instead of storing it.
  if (s.n <= 0) {
    c.query(
        "DELETE FROM bus_sockets WHERE room_id = $1 AND instance = $2 AND key = $3 AND "
        "address = $4",
        pg::Params().add(room).add(id_).add(key).add(address));
    return;
  }
  // On conflict only n changes; person and owner keep the values from the first insert.
  c.query(
      "INSERT INTO bus_sockets(instance, room_id, key, address, person, owner, n) VALUES($1, $2, "
      "$3, $4, $5, $6, $7) ON CONFLICT(room_id, instance, key, address) DO UPDATE SET n = "
      "excluded.n",
      pg::Params()
          .add(id_)
          .add(room)
          .add(key)
          .add(address)
          .add(s.person)
          .add(s.owner ? 1 : 0)
          .add(s.n));
}

void PgBus::heard(const std::string& sent) {
  std::string payload = sent;
  // A stored payload whose row was already trimmed (older than kKeepEvents) is dropped.
  if (!payload.empty() && payload[0] == '@') {
    auto body = ask([&](pg::Conn& c) {
      return c.query("SELECT body FROM bus_payloads WHERE id = $1",
                     pg::Params().add(static_cast<int64_t>(std::stoll(payload.substr(1)))));
    });
    if (body.rows() == 0) return;
    payload = body.text(0, 0);
  }
  std::string body;
  auto f = header(payload, body);
  if (f.size() < 2) return;
  // "<instance>@<ms>": who sent it and when (an instance that sends only its id sends no time).
  size_t at = f[1].find('@');
  // The sender "" (housekeeping) and "-" (operator) match no instance here, so every instance
  // handles those.
  if (f[1].substr(0, at) == id_) return;  // this instance acted on its own already
  if (auto* m = ops::metrics()) {
    m->bus_received.Increment();
    if (at != std::string::npos) {
      // Lag in seconds, observed only when a positive time follows the '@'.
      int64_t sent_ms = std::strtoll(f[1].c_str() + at + 1, nullptr, 10);
      if (sent_ms > 0) m->bus_lag.Observe(std::max<int64_t>(0, now_ms() - sent_ms) / 1000.0);
    }
  }
  const std::string& kind = f[0];
  if (kind == "r" && f.size() == 4) {
    RoomEvent e{f[2], std::stoll(f[3]), nullptr, {}, ""};
    // No newline means the text was too long to travel: it is read back with missed, and dropped
    // when that version is no longer stored.
    if (payload.find('\n') != std::string::npos) {
      e.text = text_of(std::move(body));
    } else {
      auto got = missed(e.room, e.v);
      if (got.empty() || got.front().v != e.v) return;
      e.text = got.front().text;
    }
    hear([&](Handlers& h) {
      if (h.room) h.room(e);
    });
  } else if (kind == "n" && f.size() == 4) {
    // The body must be an object with a string "t" and an array "p"; entries of "p" that are not
    // strings are skipped; f[3] is the notice id.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j["t"].is_string() || !j["p"].is_array()) return;
    RoomEvent e{f[2], 0, text_of(j["t"].get<std::string>()), {}, f[3]};
    for (const auto& p : j["p"])
      if (p.is_string()) e.people.push_back(p.get<std::string>());
    hear([&](Handlers& h) {
      if (h.room) h.room(e);
    });
  } else if (kind == "c") {
    if (auto c = CloseOrder::decode(body))
      hear([&](Handlers& h) {
        if (h.close) h.close(*c);
      });
  } else if (kind == "o") {
    hear([&](Handlers& h) {
      if (h.operator_log) h.operator_log();
    });
  } else if (kind == "p" && f.size() == 3) {
    hear([&](Handlers& h) {
      if (h.presence) h.presence(f[2]);
    });
  }
}

void PgBus::announce_operator(sql::Db& db) {
  auto st = db.prepare("SELECT pg_notify(?, ?)");
  st.with(std::string(kChannel), std::string("o\t-"));  // from no instance: all of them act
  st.step();
}

std::pair<int64_t, int64_t> PgBus::counted(const std::string& key, int64_t now, int64_t window_ms,
                                           bool count) {
  // Example with window 60,000: a row started at 1,000 resets to start 61,000 and n 1 at now =
  // 61,000, while at 60,999 it goes to n + 1. Reading finds only a row still inside its window;
  // with none it answers {0, now}.
  return ask([&](pg::Conn& c) {
    pg::Result r =
        count ? c.query(
                    "INSERT INTO bus_counts(key, start, n) VALUES($1, $2, 1) ON CONFLICT(key) DO "
                    "UPDATE SET start = CASE WHEN $2 - bus_counts.start >= $3 THEN $2 ELSE "
                    "bus_counts.start END, n = CASE WHEN $2 - bus_counts.start >= $3 THEN 1 ELSE "
                    "bus_counts.n + 1 END RETURNING n, start",
                    pg::Params().add(key).add(now).add(window_ms))
              : c.query("SELECT n, start FROM bus_counts WHERE key = $1 AND $2 - start < $3",
                        pg::Params().add(key).add(now).add(window_ms));
    if (r.rows() == 0) return std::pair<int64_t, int64_t>{0, now};
    return std::pair<int64_t, int64_t>{r.i64(0, 0), r.i64(0, 1)};
  });
}

// For each key at or over its limit, the wait is what remains of its window: start 1,000, window
// 60,000, now 30,000 gives 31,000 ms. The longer of the two is kept, never below 0.
int64_t PgGuesses::wait(const std::string& person, const std::string& address, int64_t now) {
  int64_t w = 0;
  auto check = [&](const std::string& key, size_t limit) {
    auto [n, start] = bus_.counted(key, now, window_, false);
    if (n >= static_cast<int64_t>(limit)) w = std::max(w, start + window_ - now);
  };
  check("guess:p:" + person, per_person_);
  if (!address.empty()) check("guess:a:" + address, per_address_);
  return std::max<int64_t>(w, 0);
}

void PgGuesses::wrong(const std::string& person, const std::string& address, int64_t now) {
  // Person and address are counted under separate keys; an empty address counts only the person.
  bus_.counted("guess:p:" + person, now, window_, true);
  if (!address.empty()) bus_.counted("guess:a:" + address, now, window_, true);
}

}  // namespace qv
