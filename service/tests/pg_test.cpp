// The libpq wrapper against a real server: run through `scripts/pg run`, which sets QV_PG_URL.
#include "db/pg.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "db/db.hpp"
#include "db/pg_pipeline.hpp"
#include "db/schema.hpp"

namespace qv::pg {
namespace {

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* u = std::getenv("QV_PG_URL");
    ASSERT_TRUE(u && *u) << "QV_PG_URL is not set: run this through scripts/pg run";
    url = u;
    db = std::make_unique<Conn>(url);
  }
  std::string url;
  std::unique_ptr<Conn> db;
};

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST_F(PgTest, ValuesRoundTripThroughBoundParameters) {
  db->exec("CREATE TEMP TABLE t (i BIGINT, s TEXT, b BYTEA, f DOUBLE PRECISION, ok BOOLEAN)");
  const std::string quoted = "it's $1 ? \"x\" -- ; DROP TABLE t; é😀";
  struct Row {
    int64_t i;
    std::string s, b;
  };
  std::vector<Row> rows = {
      {INT64_MIN, quoted, all_bytes()}, {INT64_MAX, "", ""}, {0, "\\x41", "\\x41"}};
  for (auto& r : rows)
    db->query("INSERT INTO t (i, s, b, f, ok) VALUES ($1, $2, $3, $4, $5)",
              Params().add(r.i).add(r.s).add_bytes(r.b).add(2.5).add("true"));
  db->query("INSERT INTO t (i, s, b) VALUES ($1, $2, $3)",
            Params().add_null().add_null().add_null());

  auto res = db->query("SELECT i, s, b, f, ok FROM t ORDER BY i NULLS LAST");
  ASSERT_EQ(res.rows(), 4);
  for (int r = 0; r < 3; ++r) {
    const Row& want = rows[r == 0 ? 0 : r == 1 ? 2 : 1];
    EXPECT_EQ(res.i64(r, 0), want.i);
    EXPECT_EQ(res.text(r, 1), want.s);
    EXPECT_EQ(res.text(r, 2), want.b) << "bytea comes back as its bytes";
    EXPECT_DOUBLE_EQ(res.f64(r, 3), 2.5);
    EXPECT_EQ(res.i64(r, 4), 1) << "a boolean reads as 1";
  }
  for (int c = 0; c < 5; ++c) EXPECT_TRUE(res.null(3, c));

  // The quoted text never became SQL: the table is still there with its rows.
  EXPECT_EQ(db->query("SELECT count(*) FROM t").i64(0, 0), 4);
  EXPECT_EQ(db->query("SELECT count(*) FROM t WHERE s = $1", Params().add(quoted)).i64(0, 0), 1);
  EXPECT_EQ(db->query("UPDATE t SET s = 'x' WHERE i >= $1", Params().add(0)).affected(), 2);
}

TEST_F(PgTest, EachStatementIsPreparedOncePerConnection) {
  auto prepared = [&] {
    return db->query("SELECT count(*) FROM pg_prepared_statements").i64(0, 0);
  };
  int64_t before = prepared();  // the count query itself is one
  for (int64_t i = 0; i < 3; ++i)
    EXPECT_EQ(db->query("SELECT $1::bigint + 1", Params().add(i)).i64(0, 0), i + 1);
  EXPECT_EQ(prepared(), before + 1);
  db->query("SELECT $1::bigint + 2", Params().add(1));
  EXPECT_EQ(prepared(), before + 2);
  // An integer parameter is sent as int8, so values past 32 bits survive arithmetic.
  EXPECT_EQ(db->query("SELECT $1 + 1", Params().add(int64_t{1} << 40)).i64(0, 0),
            (int64_t{1} << 40) + 1);
}

TEST_F(PgTest, FailuresCarryTheirSqlstate) {
  db->exec("CREATE TEMP TABLE u (k TEXT PRIMARY KEY)");
  db->query("INSERT INTO u VALUES ($1)", Params().add("a"));
  struct Case {
    std::string sql;
    std::string state;
  };
  for (const Case& c : std::vector<Case>{{"INSERT INTO u VALUES ('a')", "23505"},
                                         {"SELEC 1", "42601"},
                                         {"SELECT * FROM missing_table", "42P01"},
                                         {"SELECT 1/0", "22012"}}) {
    try {
      db->query(c.sql);
      ADD_FAILURE() << c.sql << " did not fail";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate, c.state) << c.sql << ": " << e.what();
    }
  }
  // A failed statement leaves the connection usable, and a transaction that failed is
  // reported as still open until it is rolled back.
  EXPECT_EQ(db->query("SELECT count(*) FROM u").i64(0, 0), 1);
  db->exec("BEGIN");
  EXPECT_THROW(db->query("INSERT INTO u VALUES ('a')"), Error);
  EXPECT_TRUE(db->in_transaction());
  db->exec("ROLLBACK");
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(PgTest, ALostConnectionReconnectsAndPreparesAgain) {
  EXPECT_EQ(db->query("SELECT $1::bigint * 2", Params().add(21)).i64(0, 0), 42);
  Conn other(url);
  other.query("SELECT pg_terminate_backend(CAST($1 AS INTEGER))", Params().add(db->backend_pid()));
  EXPECT_THROW(db->query("SELECT $1::bigint * 2", Params().add(21)), Error);
  EXPECT_FALSE(db->ok());
  db->reconnect();
  EXPECT_TRUE(db->ok());
  // The new session has no prepared statements: the cache must have been dropped.
  EXPECT_EQ(db->query("SELECT $1::bigint * 2", Params().add(4)).i64(0, 0), 8);
}

TEST_F(PgTest, PipelinedStatementsAnswerInOrderEachInItsOwnTransaction) {
  db->exec("CREATE TEMP TABLE p (k TEXT PRIMARY KEY)");
  db->enter_pipeline();
  const char* insert = "INSERT INTO p VALUES ($1) RETURNING k";
  db->send(insert, Params().add("a"));
  db->send(insert, Params().add("a"));
  db->send(insert, Params().add("b"));
  db->send("SELECT 1 / $1", Params().add(0));
  db->send("SELECT count(*) FROM p", Params());
  std::vector<Outcome> got;
  while (got.size() < 5) {
    short events = db->flush() ? POLLIN : POLLIN | POLLOUT;
    pollfd p{db->socket(), events, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0) << "no answer from the server";
    db->consume();
    while (auto o = db->next()) got.push_back(std::move(*o));
  }
  EXPECT_FALSE(db->next()) << "nothing is out any more";
  EXPECT_FALSE(got[0].error);
  EXPECT_EQ(got[0].rows.text(0, 0), "a");
  ASSERT_TRUE(got[1].error);
  EXPECT_EQ(got[1].error->sqlstate, "23505");
  EXPECT_FALSE(got[2].error) << "a failure ends its own statement only: " << got[2].error->what();
  EXPECT_EQ(got[2].rows.text(0, 0), "b");
  ASSERT_TRUE(got[3].error);
  EXPECT_EQ(got[3].error->sqlstate, "22012");
  EXPECT_EQ(got[4].rows.i64(0, 0), 2);
}

TEST_F(PgTest, APipelineFailsWhatWasOutWhenItsConnectionDiesThenConnectsAgain) {
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);  // as the service's contexts have
  PgPipeline pipe(ioc, url, "SET application_name TO 'qv-pipeline-test'");
  std::vector<std::string> got;
  auto record = [&](Outcome o) {
    got.push_back(o.error ? "failed:" + o.error->sqlstate : o.rows.text(0, 0));
  };
  // Runs the loop until `n` answers are in.
  auto until = [&](size_t n) {
    for (int i = 0; i < 100 && got.size() < n; ++i) ioc.run_one_for(std::chrono::milliseconds(100));
    ASSERT_EQ(got.size(), n) << "no answer";
  };
  const char* echo = "SELECT CAST($1 AS TEXT)";
  pipe.query(echo, Params().add("one"), record);
  pipe.query("SELECT CAST(pg_backend_pid() AS TEXT)", Params(), record);
  pipe.query(echo, Params().add("three"), record);
  EXPECT_TRUE(got.empty()) << "handlers run from the loop, never inside query()";
  until(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[2], "three");
  std::string pid = got[1];

  got.clear();
  pipe.query("SELECT CAST(pg_sleep(30) AS TEXT)", Params(), record);
  pipe.query(echo, Params().add("behind it"), record);
  ioc.poll();  // sends them
  db->query("SELECT pg_terminate_backend(CAST($1 AS INTEGER))", Params().add(pid));
  until(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "failed:") << "a lost connection has no sqlstate";
  EXPECT_EQ(got[1], "failed:");

  got.clear();
  pipe.query(echo, Params().add("again"), record);
  until(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "again");
}

TEST_F(PgTest, NotificationsArriveOnTheListenersSocketInOrder) {
  const std::string channel = "room \"events\"";  // quoted as an identifier, never spliced raw
  db->listen(channel);
  Conn sender(url);
  sender.exec("BEGIN");
  sender.notify(channel, "one");
  sender.notify(channel, "two");
  sender.notify("elsewhere", "not for us");
  sender.exec("COMMIT");

  std::vector<Notification> got;
  for (int i = 0; i < 50 && got.size() < 2; ++i) {
    pollfd p{db->socket(), POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, 5000), 0);
    db->consume();
    for (auto& n : db->notifications()) got.push_back(n);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "one");
  EXPECT_EQ(got[1].payload, "two");
  EXPECT_EQ(got[0].channel, channel);
  EXPECT_EQ(got[0].pid, sender.backend_pid());

  db->unlisten(channel);
  sender.notify(channel, "after");
  db->query("SELECT 1");  // a round trip, so anything sent before it has been read
  db->consume();
  EXPECT_TRUE(db->notifications().empty());
}

TEST_F(PgTest, PasswordsNeverAppearInMessages) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"postgresql://qv:s3cret@db.local:5432/qv", "postgresql://qv:***@db.local:5432/qv"},
           {"postgres://qv:p@ss@w0rd@h/db?sslmode=require",
            "postgres://qv:***@h/db?sslmode=require"},
           {"postgresql://qv@h/db", "postgresql://qv@h/db"},
           {"postgresql://h/db?user=qv&password=s3cret&x=1",
            "postgresql://h/db?user=qv&password=***&x=1"},
           {"host=h password = 's3 cr\\'et' dbname=qv", "host=h password = *** dbname=qv"},
           {"host=h password=s3cret", "host=h password=***"},
       })
    EXPECT_EQ(redact(c.in), c.out) << c.in;

  auto at = url.find('@');
  auto colon = url.rfind(':', at);
  ASSERT_NE(at, std::string::npos);
  std::string wrong = url.substr(0, colon + 1) + "not-the-password-42" + url.substr(at);
  try {
    Conn bad(wrong);
    ADD_FAILURE() << "connected with a wrong password";
  } catch (const Error& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.find("not-the-password-42"), std::string::npos) << msg;
    EXPECT_NE(msg.find("***"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace qv::pg

namespace qv::sql {
namespace {

// The same behaviour from both engines, through the interface the store uses.
class EngineTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::sqlite) {
      db = std::make_unique<Db>(":memory:");
      db->exec("CREATE TABLE t (i INTEGER, s TEXT UNIQUE, b BLOB)");
    } else {
      const char* u = std::getenv("QV_PG_URL");
      ASSERT_TRUE(u && *u) << "QV_PG_URL is not set: run this through scripts/pg run";
      url = u;
      db = std::make_unique<Db>(url);
      db->exec("CREATE TEMP TABLE t (i BIGINT, s TEXT UNIQUE, b BYTEA)");
    }
  }
  int64_t count() {
    auto st = db->prepare("SELECT count(*) FROM t");
    st.step();
    return st.i64(0);
  }
  std::string url;
  std::unique_ptr<Db> db;
};

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(Kind::sqlite, Kind::postgresql),
                         [](const auto& p) {
                           return p.param == Kind::sqlite ? "sqlite" : "postgresql";
                         });

TEST_P(EngineTest, BindsAndReadsEveryKindOfValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const std::string odd = "a '?' \"b\" é";
  db->prepare("INSERT INTO t (i, s, b) VALUES (?, ?, ?)").with(INT64_MIN, odd, nullptr).run();
  db->prepare("INSERT INTO t (i, s, b) VALUES (?, ?, ?)")
      .bind(1, INT64_MAX)
      .bind(2, "x")
      .blob(3, bytes)
      .run();
  db->prepare("INSERT INTO t (i, s, b) VALUES (?, ?, ?)")
      .with(std::optional<int64_t>(), std::optional<std::string>(), nullptr)
      .run();

  auto st = db->prepare(
      "SELECT i, s, b, '?' FROM t WHERE i = ? OR s = ? OR i IS NULL ORDER BY COALESCE(s, '')");
  st.with(INT64_MAX, odd);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.opt_i64(0), std::nullopt);
  EXPECT_EQ(st.opt_text(1), std::nullopt);
  EXPECT_EQ(st.text(3), "?") << "a quoted ? is text, not a placeholder";
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.i64(0), INT64_MIN);
  EXPECT_EQ(st.text(1), odd);
  EXPECT_TRUE(st.null(2));
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.i64(0), INT64_MAX);
  EXPECT_EQ(st.text(2), bytes);
  EXPECT_FALSE(st.step());
}

TEST_P(EngineTest, CachedStatementsStartAfreshOnEachUse) {
  const char* names[] = {"s1", "s2", "s3"};
  for (int64_t i = 1; i <= 3; ++i)
    db->prepare("INSERT INTO t (i, s) VALUES (?, ?)").with(i, names[i - 1]).run();
  for (int64_t i = 1; i <= 3; ++i) {
    auto st = db->prepare("SELECT s FROM t WHERE i >= ? ORDER BY i");
    st.with(i);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), names[i - 1]);
    // Left half-read: the next use must not see these rows or bindings.
  }
  // A statement bound with a value once and run without it again sees NULL, as SQLite does.
  db->prepare("UPDATE t SET b = ? WHERE i = 1").blob(1, "z").run();
  EXPECT_EQ(db->changes(), 1);
  db->prepare("UPDATE t SET b = ? WHERE i = 1").run();
  auto st = db->prepare("SELECT b FROM t WHERE i = 1");
  ASSERT_TRUE(st.step());
  EXPECT_TRUE(st.null(0));
}

TEST_P(EngineTest, ChangesCountsTheLastWriteOnly) {
  for (const char* s : {"s1", "s2", "s3"})
    db->prepare("INSERT INTO t (i, s) VALUES (?, ?)").with(int64_t{s[1] - '0'}, s).run();
  db->prepare("UPDATE t SET i = i + 10 WHERE i >= ?").with(2).run();
  EXPECT_EQ(db->changes(), 2);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(db->changes(), 2) << "a read leaves the count of the last write";
  db->prepare("DELETE FROM t WHERE i = ?").with(99).run();
  EXPECT_EQ(db->changes(), 0);
}

TEST_P(EngineTest, TransactionsCommitOrRollBack) {
  {
    Txn t(*db);
    db->prepare("INSERT INTO t (i, s) VALUES (?, ?)").with(1, "kept").run();
    t.commit();
  }
  {
    Txn t(*db);
    db->prepare("INSERT INTO t (i, s) VALUES (?, ?)").with(2, "dropped").run();
  }
  EXPECT_EQ(count(), 1);
  try {
    Txn t(*db);
    db->prepare("INSERT INTO t (i, s) VALUES (?, ?)").with(3, "dropped too").run();
    db->prepare("INSERT INTO t (i, s) VALUES (?, ?)").with(4, "kept").run();
    t.commit();
    ADD_FAILURE() << "a duplicate was accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.constraint()) << e.what();
  }
  EXPECT_EQ(count(), 1);
  // The connection is usable and outside any transaction afterwards.
  Txn t(*db);
  db->prepare("INSERT INTO t (i, s) VALUES (?, ?)").with(5, "after").run();
  t.commit();
  EXPECT_EQ(count(), 2);
}

TEST(PgEngine, ACommitAfterAFailedStatementThrowsAndKeepsNothing) {
  const char* u = std::getenv("QV_PG_URL");
  ASSERT_TRUE(u && *u);
  Db db{std::string(u)};
  db.exec("CREATE TEMP TABLE t (s TEXT PRIMARY KEY)");
  Txn t(db);
  db.prepare("INSERT INTO t (s) VALUES (?)").with("a").run();
  EXPECT_THROW(db.prepare("INSERT INTO t (s) VALUES (?)").with("a").run(), Error);
  EXPECT_THROW(t.commit(), Error);
  auto st = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.i64(0), 0);
}

TEST(PgEngine, ALostConnectionFailsOneStatementThenComesBack) {
  const char* u = std::getenv("QV_PG_URL");
  ASSERT_TRUE(u && *u);
  Db db{std::string(u)};
  auto pid = [&] {
    auto st = db.prepare("SELECT pg_backend_pid()");
    st.step();
    return st.i64(0);
  };
  int64_t first = pid();
  pg::Conn other(u);
  other.query("SELECT pg_terminate_backend(CAST($1 AS INTEGER))", pg::Params().add(first));
  EXPECT_THROW(pid(), Error);
  EXPECT_NE(pid(), first);
  // Lost inside a transaction: nothing reconnects until the transaction is over.
  {
    Txn t(db);
    other.query("SELECT pg_terminate_backend(CAST($1 AS INTEGER))", pg::Params().add(pid()));
    EXPECT_THROW(pid(), Error);
    EXPECT_THROW(pid(), Error);
  }
  EXPECT_GT(pid(), 0);
}

}  // namespace
}  // namespace qv::sql

namespace qv::schema {
namespace {

// A database of its own on the test server, dropped afterwards.
struct FreshDb {
  explicit FreshDb(const std::string& name) : name(name) {
    const char* u = std::getenv("QV_PG_URL");
    if (!u || !*u) throw std::runtime_error("QV_PG_URL is not set: run through scripts/pg run");
    admin = std::make_unique<pg::Conn>(u);
    admin->exec(("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str());
    admin->exec(("CREATE DATABASE " + name).c_str());
    std::string s = u;
    url = s.substr(0, s.rfind('/') + 1) + name;
  }
  ~FreshDb() { admin->exec(("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str()); }
  std::string name, url;
  std::unique_ptr<pg::Conn> admin;
};

int64_t one(sql::Db& db, const std::string& q) {
  auto st = db.prepare(q);
  return st.step() ? st.i64(0) : -1;
}

TEST(Migrations, InstancesStartingTogetherApplyEachStepOnce) {
  FreshDb fresh("qv_migrate_together");
  std::vector<std::thread> starts;
  std::vector<std::string> errors(4);
  for (size_t i = 0; i < errors.size(); ++i)
    starts.emplace_back([&, i] {
      try {
        sql::Db db(fresh.url);
        migrate(db);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : starts) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  sql::Db db(fresh.url);
  EXPECT_EQ(one(db, "SELECT count(*) FROM schema_migrations"),
            static_cast<int64_t>(migrations().size()));
  EXPECT_EQ(one(db, "SELECT MAX(number) FROM schema_migrations"), migrations().back().number);
  migrate(db);  // again: nothing to do
  EXPECT_EQ(one(db, "SELECT count(*) FROM schema_migrations"),
            static_cast<int64_t>(migrations().size()));
}

TEST(Migrations, ADatabaseFromANewerServiceIsRefused) {
  for (auto kind : {sql::Kind::sqlite, sql::Kind::postgresql}) {
    std::unique_ptr<FreshDb> fresh;
    std::unique_ptr<sql::Db> db;
    if (kind == sql::Kind::sqlite) {
      db = std::make_unique<sql::Db>(":memory:");
    } else {
      fresh = std::make_unique<FreshDb>("qv_migrate_newer");
      db = std::make_unique<sql::Db>(fresh->url);
    }
    migrate(*db);
    db->prepare("INSERT INTO schema_migrations(number, name, applied_at) VALUES(?, 'later', 0)")
        .with(migrations().back().number + 1)
        .run();
    try {
      migrate(*db);
      ADD_FAILURE() << "a newer schema was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("newer service"), std::string::npos) << e.what();
    }
  }
}

// The usage triggers count the same bytes on both engines: keys and values in UTF-8 bytes.
TEST(Migrations, UsageIsCountedAlikeOnBothEngines) {
  FreshDb fresh("qv_usage");
  for (auto kind : {sql::Kind::sqlite, sql::Kind::postgresql}) {
    sql::Db db(kind == sql::Kind::sqlite ? std::string(":memory:") : fresh.url);
    migrate(db);
    SCOPED_TRACE(kind == sql::Kind::sqlite ? "sqlite" : "postgresql");
    for (const char* p : {"p1", "p2"})
      db.prepare("INSERT INTO people(id, created_at) VALUES(?, 0)").with(p).run();
    db.prepare("INSERT INTO carts(id, owner, name, created_at) VALUES('c', 'p1', 'C', 0)").run();
    db.prepare(
          "INSERT INTO rooms(id, cart_id, owner, name, created_at) VALUES('r', 'c', 'p1', 'R', 0)")
        .run();
    auto usage = [&](const char* who) {
      auto st = db.prepare("SELECT bytes FROM usage WHERE person_id = ?");
      st.with(who);
      return st.step() ? st.i64(0) : -1;
    };
    auto room = [&] { return one(db, "SELECT bytes FROM room_usage WHERE room_id = 'r'"); };
    auto put = db.prepare(
        "INSERT INTO store(person_id, cart_key, key, value, seq, updated_at) VALUES(?, 'k', ?, ?, "
        "0, 0)");
    put.with("p1", "é", "abc").run();  // 2 + 3
    EXPECT_EQ(usage("p1"), 5);
    db.prepare("UPDATE store SET value = ? WHERE key = ?").with(nullptr, "é").run();
    EXPECT_EQ(usage("p1"), 2);
    db.prepare("INSERT INTO items(room_id, key, value, v, by, at) VALUES('r', ?, ?, 1, ?, 0)")
        .with("k", "✓✓", "p2")
        .run();  // 1 + 6
    EXPECT_EQ(usage("p2"), 7);
    EXPECT_EQ(room(), 7);
    db.prepare("UPDATE items SET value = ? WHERE key = 'k'").with("x").run();
    EXPECT_EQ(usage("p2"), 2);
    EXPECT_EQ(room(), 2);
    db.prepare("DELETE FROM items WHERE key = 'k'").run();
    EXPECT_EQ(usage("p2"), 0);
    EXPECT_EQ(room(), 0);
    db.prepare("DELETE FROM people WHERE id = 'p1'").run();
    EXPECT_EQ(usage("p1"), -1);
    EXPECT_EQ(room(), -1) << "the room went with its owner";
  }
}

}  // namespace
}  // namespace qv::schema
