#include "ops/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace qv::ops {

namespace fs = std::filesystem;

namespace {

struct Conn {
  sqlite3* db = nullptr;
  ~Conn() { sqlite3_close_v2(db); }
  std::string err() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

void open(Conn& c, const std::string& path, int flags) {
  if (sqlite3_open_v2(path.c_str(), &c.db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + path + ": " + c.err());
  // A writer may hold the database for a moment; wait for it rather than fail.
  sqlite3_busy_timeout(c.db, 30'000);
}

void exec(Conn& c, const char* sql, const std::string& what) {
  char* msg = nullptr;
  if (sqlite3_exec(c.db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : c.err();
    sqlite3_free(msg);
    throw std::runtime_error(what + ": " + m);
  }
}

// Flushes a file, or a folder's entries, to the disk.
void sync_path(const std::string& path, bool dir) {
  int fd = ::open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string utc_stamp() {
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  tm u{};
  ::gmtime_r(&t, &u);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &u);
  return buf;
}

// Copies `from` (a live database) into the new file at `tmp` in one step, so that writes
// meanwhile cannot restart it, then makes the copy a single file of its own.
void copy_once(const std::string& from, const std::string& tmp) {
  Conn src, dst;
  open(src, from, SQLITE_OPEN_READWRITE);
  open(dst, tmp, SQLITE_OPEN_READWRITE);
  sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (!b) throw std::runtime_error("cannot start the copy: " + dst.err());
  int rc;
  // All pages in one step: a stepwise copy starts again after every write and, under a steady
  // load, never ends. Busy or locked means a writer held it: try again after a moment.
  for (int tries = 0;; ++tries) {
    rc = sqlite3_backup_step(b, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 300) {
      sqlite3_sleep(100);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw std::runtime_error("the copy failed: " + std::string(sqlite3_errstr(rc)));
  exec(dst, "PRAGMA journal_mode=DELETE", "making the copy one file");
}

}  // namespace

std::string integrity(const std::string& path) {
  Conn c;
  open(c, path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK)
    return "cannot check: " + c.err();
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    if (!out.empty()) out += "; ";
    out += t ? reinterpret_cast<const char*>(t) : "";
  }
  if (rc != SQLITE_DONE) out = "cannot check: " + c.err();
  sqlite3_finalize(st);
  return out;
}

std::vector<std::string> series_of(const std::string& copy) {
  fs::path p(copy);
  std::string name = p.filename().string();
  std::string ext = p.extension().string();
  size_t digit = 0;
  while (digit < name.size() && !std::isdigit(static_cast<unsigned char>(name[digit]))) ++digit;
  std::string stem = name.substr(0, digit);
  struct Found {
    fs::file_time_type at;
    std::string path;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // Only finished copies: not a temporary name, and a name with a digit after the stem.
    if (!e.is_regular_file(ec) || n.size() <= stem.size() || n.compare(0, stem.size(), stem) != 0 ||
        !std::isdigit(static_cast<unsigned char>(n[stem.size()])) || e.path().extension() != ext)
      continue;
    found.push_back({e.last_write_time(ec), e.path().string()});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.at != b.at ? a.at < b.at : a.path < b.path;
  });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

BackupDone backup_sqlite(const std::string& db_path, const std::string& to, int keep) {
  if (!fs::exists(db_path))
    throw std::runtime_error(db_path + " does not exist: there is nothing to back up");
  std::string target = to;
  std::error_code ec;
  if (fs::is_directory(to, ec)) target = (fs::path(to) / ("service-" + utc_stamp() + ".db")).string();
  if (fs::exists(target, ec)) throw std::runtime_error(target + " already exists");
  fs::path parent = fs::path(target).has_parent_path() ? fs::path(target).parent_path() : ".";
  if (!fs::is_directory(parent, ec))
    throw std::runtime_error("the folder " + parent.string() + " does not exist");

  // The copy holds every person's data and the service's keys: nobody else may read it, not
  // even for a moment, so the file is made 0600 before anything is written to it.
  std::string tmp_name = ".";
  tmp_name += fs::path(target).filename().string();
  tmp_name += ".partial-" + std::to_string(::getpid());
  std::string tmp = (parent / tmp_name).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write in " + parent.string());
  ::fchmod(fd, 0600);
  ::close(fd);
  try {
    copy_once(db_path, tmp);
    std::string check = integrity(tmp);
    if (check != "ok") throw std::runtime_error("the copy failed its integrity check: " + check);
    ::chmod(tmp.c_str(), 0600);
    sync_path(tmp, false);
    fs::rename(tmp, target);
    sync_path(parent.string(), true);
  } catch (...) {
    fs::remove(tmp, ec);
    fs::remove(tmp + "-journal", ec);
    throw;
  }
  BackupDone done;
  done.path = target;
  done.bytes = static_cast<int64_t>(fs::file_size(target, ec));
  if (keep > 0) {
    auto series = series_of(target);
    for (size_t i = 0; i + keep < series.size(); ++i) {
      if (series[i] == target) continue;
      if (fs::remove(series[i], ec)) done.removed.push_back(series[i]);
    }
  }
  return done;
}

RestoreDone restore_sqlite(const std::string& from, const std::string& data_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) throw std::runtime_error(from + " is not a file");
  std::string check = integrity(from);
  if (check != "ok") throw std::runtime_error(from + " is not a sound database: " + check);
  fs::path dir(data_dir);
  std::string db = (dir / "service.db").string();
  std::string tmp = (dir / (".service.db.restoring-" + std::to_string(::getpid()))).string();
  RestoreDone done;
  done.path = db;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write in " + data_dir);
  ::close(fd);
  try {
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    ::chmod(tmp.c_str(), 0600);
    sync_path(tmp, false);
    if (fs::exists(db, ec)) {
      // The folder's own database goes aside with its log, never lost.
      done.set_aside = db + ".before-restore-" + utc_stamp();
      fs::rename(db, done.set_aside);
      for (const char* side : {"-wal", "-shm"})
        if (fs::exists(db + side, ec)) fs::rename(db + side, done.set_aside + side);
    }
    fs::rename(tmp, db);
    sync_path(data_dir, true);
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  return done;
}

}  // namespace qv::ops
