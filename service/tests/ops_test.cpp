// The operators' pieces that need no server: log lines, request ids, readiness, backups.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "ops/backup.hpp"
#include "ops/health.hpp"
#include "ops/listener.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"

namespace qv::ops {
namespace {

namespace fs = std::filesystem;

TEST(LogLines, JsonLinesAreOneObjectWithEveryField) {
  std::string line = log::format_line(log::Format::kJson, 1767323045678, log::Level::kWarn,
                                      "say \"hi\"\n\tand\x01 go",
                                      {{"route", "/v1/rooms/:id"}, {"status", 503}, {"ms", 1.25}},
                                      "host-1");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["time"], "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["msg"], "say \"hi\"\n\tand\x01 go");
  EXPECT_EQ(j["route"], "/v1/rooms/:id");
  EXPECT_EQ(j["status"], 503);
  EXPECT_DOUBLE_EQ(j["ms"].get<double>(), 1.25);
  EXPECT_EQ(j["instance"], "host-1");
}

TEST(LogLines, TextLinesStayOnOneLine) {
  std::string line = log::format_line(log::Format::kText, 0, log::Level::kError, "broke\nhere",
                                      {{"why", "a b\nc"}, {"n", 3}}, "");
  EXPECT_EQ(line, "error: broke here why=\"a b c\" n=3");
}

TEST(LogLines, RequestIdsAndPaths) {
  std::string id = log::new_request_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(log::valid_request_id(id));
  EXPECT_NE(id, log::new_request_id());
  for (const char* ok : {"a", "0f3c-11aa_bb.cc:9", "7b1e0c2d9f7a4a53a0b1c2d3e4f50617"})
    EXPECT_TRUE(log::valid_request_id(ok)) << ok;
  for (const char* bad : {"", "a b", "a\nb", "<script>", "x=1", "é"})
    EXPECT_FALSE(log::valid_request_id(bad)) << bad;
  EXPECT_FALSE(log::valid_request_id(std::string(65, 'a')));
  EXPECT_EQ(log::without_query("/v1/rooms/r1/ws?qv_sig=abc"), "/v1/rooms/r1/ws");
  EXPECT_EQ(log::without_query("/s/c_1"), "/s/c_1");
}

TEST(Readiness, DrainingMigrationsAndASilentDatabase) {
  Health h;
  EXPECT_EQ(h.readyz(10'000).status, 503);
  EXPECT_EQ(h.readyz(10'000).body, "migrations not done\n");
  h.migrated();
  EXPECT_EQ(h.readyz(10'000).status, 200);
  int64_t last = 0;
  h.database([&] { return last; });
  EXPECT_EQ(h.readyz(10'000).body, "database not answering\n");
  last = 9'500;
  EXPECT_EQ(h.readyz(10'000).status, 200);
  last = 7'500;
  EXPECT_EQ(h.readyz(10'000).status, 503);
  EXPECT_EQ(h.readyz(10'000).body, "database silent for 2.5 s\n");
  last = 10'000;
  h.draining();
  EXPECT_EQ(h.readyz(10'000).status, 503);
  EXPECT_EQ(h.readyz(10'000).body, "draining\n");
  EXPECT_EQ(Health::healthz().status, 200);
}

TEST(OpsAnswers, PathsAtTheRootAndUnderThePrefix) {
  enable_metrics();
  health().migrated();
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/healthz", 200},
                                         {"GET", "/quorvane/healthz", 200},
                                         {"GET", "/readyz?x=1", 200},
                                         {"GET", "/quorvane/metrics", 200},
                                         {"GET", "/metrics", 200},
                                         {"POST", "/metrics", 405},
                                         {"GET", "/other/metrics", 404},
                                         {"GET", "/quorvane", 404},
                                         {"GET", "/v1/me", 404}})
    EXPECT_EQ(OpsListener::answer(c.method, c.target, "/quorvane").status, c.status) << c.target;
  auto m = OpsListener::answer("GET", "/metrics", "");
  EXPECT_NE(m.body.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_NE(m.body.find("# TYPE quorvane_room_sockets_dropped_total counter"), std::string::npos);
}

TEST(Metrics, RoutesCountByTemplateAndClass) {
  Metrics& m = enable_metrics();
  const auto* r = m.route("GET", "/v1/rooms/:id/snapshot");
  r->done(200, 0.003);
  r->done(503, 0.2);
  r->done(503, 0.2);
  m.refused("bad_signature");
  std::string text = m.render();
  EXPECT_NE(text.find(R"(quorvane_http_requests_total{method="GET",route="/v1/rooms/:id/snapshot",status_class="5xx"} 2)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(quorvane_signed_request_refusals_total{code="bad_signature"} 1)"),
            std::string::npos);
  EXPECT_EQ(status_class(204), "2xx");
  EXPECT_EQ(status_class(42), "other");
}

// A scratch folder removed afterwards.
struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/qv-ops-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir); }
};

void sql(sqlite3* db, const std::string& s) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

int64_t count(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr);
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST(Backup, OnePassCopyUnderWritesIsPrivateAndSound) {
  Scratch s;
  std::string db_path = (s.dir / "service.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x BLOB)");
  sql(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000) "
          "INSERT INTO t SELECT randomblob(2000) FROM n");
  // Writes never stop while the copy runs: a stepwise copy would start over at each.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{2000};
  std::thread writer([&] {
    while (!stop) {
      sqlite3_exec(db, "INSERT INTO t VALUES (randomblob(2000))", nullptr, nullptr, nullptr);
      ++written;
    }
  });
  int64_t before = written;
  BackupDone done;
  try {
    done = backup_sqlite(db_path, s.dir.string(), 0);
  } catch (...) {
    stop = true;
    writer.join();
    throw;
  }
  stop = true;
  writer.join();
  sqlite3_close(db);
  EXPECT_EQ(fs::path(done.path).parent_path(), s.dir);
  EXPECT_EQ(integrity(done.path), "ok");
  EXPECT_GE(count(done.path), before);
  struct stat st {};
  ASSERT_EQ(::stat(done.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One file of its own, with nothing left beside it.
  for (const auto& e : fs::directory_iterator(s.dir)) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n.rfind("service.db", 0) == 0 || e.path() == done.path) << n;
  }
  EXPECT_THROW(backup_sqlite(db_path, done.path, 0), std::runtime_error);  // never overwrites
  EXPECT_THROW(backup_sqlite((s.dir / "none.db").string(), s.dir.string(), 0), std::runtime_error);
}

TEST(Backup, KeepRemovesTheOldestOfItsSeriesOnly) {
  Scratch s;
  std::string db_path = (s.dir / "service.db").string();
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sql(db, "CREATE TABLE t(x)");
  sqlite3_close(db);
  fs::create_directory(s.dir / "b");
  auto touch = [&](const std::string& name, int age_s) {
    std::ofstream(s.dir / "b" / name) << "x";
    fs::last_write_time(s.dir / "b" / name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  };
  touch("service-20260101T000000Z.db", 400);
  touch("service-20260102T000000Z.db", 300);
  touch("service-20260103T000000Z.db", 200);
  touch("service-notes.db", 900);         // no digit after the stem: not a copy
  touch("other-20250101T000000Z.db", 900);  // another series
  touch(".service-20260104T000000Z.db.partial-1", 900);
  auto done = backup_sqlite(db_path, (s.dir / "b" / "service-20260104T000000Z.db").string(), 2);
  ASSERT_EQ(done.removed.size(), 2u);
  for (const char* gone : {"service-20260101T000000Z.db", "service-20260102T000000Z.db"})
    EXPECT_FALSE(fs::exists(s.dir / "b" / gone)) << gone;
  for (const char* kept : {"service-20260103T000000Z.db", "service-20260104T000000Z.db",
                           "service-notes.db", "other-20250101T000000Z.db"})
    EXPECT_TRUE(fs::exists(s.dir / "b" / kept)) << kept;
}

TEST(Backup, RestoreSetsTheOldDatabaseAsideAndRefusesABrokenCopy) {
  Scratch s;
  std::string copy = (s.dir / "copy.db").string();
  sqlite3* db = nullptr;
  sqlite3_open(copy.c_str(), &db);
  sql(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)");
  sqlite3_close(db);
  fs::create_directory(s.dir / "data");
  std::string old = (s.dir / "data" / "service.db").string();
  sqlite3_open(old.c_str(), &db);
  sql(db, "CREATE TABLE t(x); INSERT INTO t VALUES (9)");
  sqlite3_close(db);
  std::ofstream(old + "-wal") << "stale";

  auto done = restore_sqlite(copy, (s.dir / "data").string());
  EXPECT_EQ(count(done.path), 2);
  ASSERT_FALSE(done.set_aside.empty());
  EXPECT_EQ(count(done.set_aside), 1);
  EXPECT_FALSE(fs::exists(old + "-wal"));
  EXPECT_TRUE(fs::exists(done.set_aside + "-wal"));

  std::string junk = (s.dir / "junk.db").string();
  std::ofstream(junk) << std::string(4096, 'j');
  EXPECT_THROW(restore_sqlite(junk, (s.dir / "data").string()), std::runtime_error);
  EXPECT_EQ(count(done.path), 2);
}

}  // namespace
}  // namespace qv::ops
