// quorvane-service: the reference remote service, and its operator commands.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "ai/ai_client.hpp"
#include "ai/ai_worker.hpp"
#include "api/app.hpp"
#include "api/auth.hpp"
#include "base/crypto.hpp"
#include "base/util.hpp"
#include "db/db_copy.hpp"
#include "db/pg.hpp"
#include "db/schema.hpp"
#include "net/server.hpp"
#include "ops/backup.hpp"
#include "ops/health.hpp"
#include "ops/listener.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"
#include "rooms/bus.hpp"
#include "rooms/bus_pg.hpp"
#include "rooms/hub.hpp"
#include "settings.hpp"
#include "store/store.hpp"

namespace {

// Raises the open-file limit to its hard limit and answers how many connections fit below it,
// leaving room for the database, logs and the listener.
size_t connection_room() {
  // If the limit cannot be read, 1000 connections are assumed.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1000;
  // The soft limit is raised to the hard one. If that fails, the old soft limit is kept.
  if (r.rlim_cur < r.rlim_max) {
    rlimit up = r;
    up.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) r = up;
  }
  const rlim_t kReserved = 64;
  // Large or unlimited limits are capped at one million. Otherwise 64 descriptors are kept back: a
  // limit of 1024 gives 960. A limit of 128 or less gives half, so 100 gives 50.
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1'000'000) return 1'000'000;
  return r.rlim_cur > 2 * kReserved ? static_cast<size_t>(r.rlim_cur - kReserved)
                                    : static_cast<size_t>(r.rlim_cur / 2);
}

// Each operator command prints what it did and returns 0. A kind not handled here returns 2.
int run_operator(const qv::Command& cmd, qv::Store& store) {
  int64_t now = qv::now_ms();
  switch (cmd.kind) {
    case qv::Command::kTakedown: {
      auto ids = store.operator_log().takedown(cmd.target, cmd.reason, now);
      std::cout << "took down " << ids.size() << " cartridge" << (ids.size() == 1 ? "" : "s")
                << ":";
      for (const auto& id : ids) std::cout << " " << id;
      std::cout << std::endl;
      return 0;
    }
    case qv::Command::kRestore:
      store.operator_log().restore_cart(cmd.target);
      std::cout << "restored " << cmd.target << std::endl;
      return 0;
    case qv::Command::kFreeze:
      store.operator_log().freeze(cmd.target, now);
      std::cout << "froze " << cmd.target << std::endl;
      return 0;
    case qv::Command::kUnfreeze:
      store.operator_log().unfreeze(cmd.target);
      std::cout << "unfroze " << cmd.target << std::endl;
      return 0;
    default:
      return 2;
  }
}

// The model server's key from --ai-key-file, without surrounding white space.
std::string read_key_file(const std::string& path) {
  // Trailing white space is cut by isspace and leading white space by space, tab, CR or LF. The
  // key must be 1 to 4096 bytes with no line break left inside, so "abc\n" gives "abc" and "a\nb"
  // is refused.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the --ai-key-file");
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string key = buf.str();
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  size_t start = key.find_first_not_of(" \t\r\n");
  key = start == std::string::npos ? "" : key.substr(start);
  if (key.empty() || key.size() > 4096 || key.find_first_of("\r\n") != std::string::npos)
    throw std::runtime_error("the --ai-key-file should hold one key on one line");
  return key;
}

// Holds the data folder's lock: one service (or migration) per folder at a time.
int lock_folder(const std::string& dir) {
  // flock with LOCK_NB fails at once if another process holds the lock. The lock lasts as long as
  // the returned descriptor stays open, and O_CLOEXEC keeps child processes from inheriting it.
  // Any failure closes the descriptor and gives -1.
  int fd = ::open((dir + "/service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies the data folder's SQLite database into an empty PostgreSQL database.
int run_migrate(const qv::Settings& s) {
  std::string path = s.data_dir + "/service.db";
  if (!std::filesystem::exists(path)) {
    std::cerr << "quorvane-service: " << s.data_dir << " holds no service.db to copy" << std::endl;
    return 1;
  }
  // The folder lock is held for the whole copy, so no service can write to service.db while it is
  // read.
  int lock_fd = lock_folder(s.data_dir);
  if (lock_fd < 0) {
    std::cerr << "quorvane-service: a service is using " << s.data_dir << ": stop it first"
              << std::endl;
    return 1;
  }
  std::string url = qv::database_address(s);
  qv::sql::Db from(path);
  // The source is brought up to the current schema first, so the copy reads the tables in their
  // current shape.
  qv::schema::migrate(from);
  qv::sql::Db to(url);
  std::cout << "copying " << path << " to " << qv::pg::redact(url) << std::endl;
  int64_t rows = 0;
  // The callback prints each table as it is copied and adds its rows to the total.
  auto tables = qv::copy_database(from, to, [&](const qv::CopiedTable& t) {
    rows += t.rows;
    std::cout << "  " << t.name << ": " << t.rows << (t.rows == 1 ? " row" : " rows") << std::endl;
  });
  std::cout << "copied " << rows << (rows == 1 ? " row" : " rows") << " in " << tables.size()
            << " tables; start the service with --db (or --db-file) naming that database"
            << std::endl;
  ::close(lock_fd);
  return 0;
}

// A consistent copy of the SQLite database, taken while a service may run and write.
int run_backup(const qv::Command& cmd) {
  const qv::Settings& s = cmd.settings;
  if (!s.db.empty() || !s.db_file.empty()) {
    // A service.db left in the folder from before a migrate is stale: never copy it.
    std::cerr << "quorvane-service: this service keeps its data in PostgreSQL; back it up with "
                 "pg_dump (see the README), not with backup"
              << std::endl;
    return 1;
  }
  // No folder lock is taken here, because the copy is meant to run next to a live service.
  auto done = qv::ops::backup_sqlite(s.data_dir + "/service.db", cmd.backup_to, cmd.backup_keep);
  for (const auto& old : done.removed) std::cout << "removed the older copy " << old << std::endl;
  std::cout << "backed up " << done.bytes << " bytes to " << done.path << std::endl;
  return 0;
}

// Fills a data folder that no service holds from a copy made by backup.
int run_restore_backup(const qv::Command& cmd) {
  const qv::Settings& s = cmd.settings;
  if (!s.db.empty() || !s.db_file.empty()) {
    std::cerr << "quorvane-service: this service keeps its data in PostgreSQL; restore it with "
                 "pg_restore (see the README)"
              << std::endl;
    return 1;
  }
  // Restoring replaces the folder's database, so, unlike backup, it needs the folder lock.
  int lock_fd = lock_folder(s.data_dir);
  if (lock_fd < 0) {
    std::cerr << "quorvane-service: a service is using " << s.data_dir << ": stop it first"
              << std::endl;
    return 1;
  }
  auto done = qv::ops::restore_sqlite(cmd.backup_from, s.data_dir);
  if (!done.set_aside.empty())
    std::cout << "the database that was there is now " << done.set_aside << std::endl;
  std::cout << "restored " << cmd.backup_from << " into " << done.path << std::endl;
  ::close(lock_fd);
  return 0;
}

std::string host_name() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps a terminating zero even if the name is truncated.
  // A failure gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Exit codes: 2 for a bad command line, 0 for help or success, and 1 for any error after parsing.
int main(int argc, char** argv) {
  qv::Command cmd;
  try {
    cmd = qv::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "quorvane-service: " << e.what() << std::endl;
    return 2;
  }
  if (cmd.kind == qv::Command::kHelp) {
    std::cout << qv::help_text();
    return 0;
  }
  try {
    qv::crypto::init();
    qv::ai::init_http();
    qv::Settings& s = cmd.settings;
    std::error_code ec;
    // The data folder is created if needed and then set to owner-only access.
    std::filesystem::create_directories(s.data_dir, ec);
    if (ec) {
      std::cerr << "quorvane-service: cannot make " << s.data_dir << ": " << ec.message()
                << std::endl;
      return 1;
    }
    std::filesystem::permissions(s.data_dir, std::filesystem::perms::owner_all, ec);
    // These three commands return before the Store is opened.
    if (cmd.kind == qv::Command::kMigrate) return run_migrate(s);
    if (cmd.kind == qv::Command::kBackup) return run_backup(cmd);
    if (cmd.kind == qv::Command::kRestoreBackup) return run_restore_backup(cmd);
    if (cmd.kind == qv::Command::kServe) {
      qv::log::configure(s.log_json ? qv::log::Format::kJson : qv::log::Format::kText,
                         host_name() + ":" + std::to_string(s.port));
      // Before any route is made: each finds its figures once.
      if (!s.metrics_host.empty()) qv::ops::enable_metrics();
    }
    // An empty address means the SQLite file in the data folder.
    std::string db = qv::database_address(s);
    if (!db.empty() && cmd.kind == qv::Command::kServe)
      qv::log::info("storage: PostgreSQL", {{"database", qv::pg::redact(db)}});
    qv::Store store(db.empty() ? s.data_dir + "/service.db" : db, s);
    // Operator commands act on the store and return without taking the folder lock.
    if (cmd.kind != qv::Command::kServe) return run_operator(cmd, store);
    // The store brought the schema up to date as it opened.
    qv::ops::health().migrated();

    // One service per data folder (on SQLite, replay protection lives in its memory).
    int lock_fd = lock_folder(s.data_dir);
    if (lock_fd < 0) {
      qv::log::error("another service is using " + s.data_dir);
      return 1;
    }
    // A max_connections of 0, or one above what the descriptor limit allows, is set to that
    // allowance.
    size_t room = connection_room();
    if (s.max_connections == 0 || s.max_connections > room) s.max_connections = room;
    std::unique_ptr<qv::Bus> bus;
    std::unique_ptr<qv::Nonces> nonces;
    std::unique_ptr<qv::Guesses> guesses;
    // On SQLite, the bus is local and nonces live in a NonceBook in the data folder, with no guess
    // counter. On PostgreSQL, nonces stays null and App gets null.
    if (db.empty()) {
      bus = std::make_unique<qv::LocalBus>();
      nonces = std::make_unique<qv::NonceBook>(s.data_dir, s.time_window_s);
    } else {
      // Instances on one database hear each other and share guess counts; nonces are the
      // store's, recorded with each request's device.
      auto pg = std::make_unique<qv::PgBus>(db, s.instance_lease);
      guesses = std::make_unique<qv::PgGuesses>(*pg, s.guesses_per_person, s.guesses_per_address,
                                                s.guess_window);
      // PgGuesses was built from a reference to *pg. Moving the unique_ptr into bus keeps the same
      // object, so that reference stays valid.
      bus = std::move(pg);
    }
    qv::RoomHub hub(
        store, *bus,
        {s.room_sockets, s.sockets_per_device, s.sockets_per_person, s.sockets_per_address});
    qv::App app(s, store, nonces.get(), hub);
    if (guesses) app.count_guesses_in(*guesses);
    // Runs before any AI worker is made.
    store.edits().ai_recover(qv::now_ms());
    std::unique_ptr<qv::AiWorker> ai;
    if (s.ai_enabled()) {
      ai = std::make_unique<qv::AiWorker>(
          s, store, s.ai_key_file.empty() ? "" : read_key_file(s.ai_key_file));
      app.attach_ai(*ai);
    }
    std::unique_ptr<qv::ops::OpsListener> ops_listener;
    if (!s.metrics_host.empty()) {
      auto& m = *qv::ops::metrics();
      // Both gauges read the hub when metrics are scraped. They capture hub by reference, and hub
      // outlives ops_listener because ops_listener is reset before this scope ends.
      m.read_at_scrape("quorvane_room_sockets", "Room sockets open on this instance.",
                       [&hub] { return static_cast<double>(hub.counts().sockets); });
      m.read_at_scrape("quorvane_rooms_live", "Rooms with a socket open on this instance.",
                       [&hub] { return static_cast<double>(hub.counts().rooms); });
      ops_listener = std::make_unique<qv::ops::OpsListener>(s.metrics_host, s.metrics_port, s.prefix);
      ops_listener->start();
      std::cout << "metrics on http://" << s.metrics_host << ":" << ops_listener->port()
                << "/metrics" << std::endl;
    }
    // Blocks until the service stops. The AI worker is stopped first, then the metrics listener,
    // and the folder lock is let go last.
    int rc = qv::serve(s, app, hub);
    ai.reset();
    ops_listener.reset();  // up until the very end of a drain
    ::close(lock_fd);
    return rc;
  } catch (const std::exception& e) {
    // Once serving, errors go to the configured log. Other commands write to stderr.
    if (cmd.kind == qv::Command::kServe)
      qv::log::error(e.what());
    else
      std::cerr << "quorvane-service: " << e.what() << std::endl;
    return 1;
  }
}
