// Backups of the SQLite database: a consistent copy taken while the service runs and writes,
// and the way back into a data folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::ops {

struct BackupDone {
  std::string path;                  // the finished copy
  int64_t bytes = 0;
  std::vector<std::string> removed;  // older copies beyond --keep
};

// Copies the database at `db_path` to `to` (a file, or a folder that gets
// "service-<UTC time>.db") in one pass, checks the copy, gives it mode 0600 and only then
// renames it into place. With `keep` > 0, the oldest copies beside it beyond `keep` go.
// Throws std::runtime_error with a sentence for the operator.
BackupDone backup_sqlite(const std::string& db_path, const std::string& to, int keep);

// Which files beside `copy` are copies of the same series, oldest first: the same folder, the
// same name up to its first digit and the same extension.
std::vector<std::string> series_of(const std::string& copy);

struct RestoreDone {
  std::string path;      // the data folder's database now
  std::string set_aside;  // where a database that was there went ("" when none was)
};

// Puts the copy `from` in `data_dir` as its database, after checking it. The caller holds the
// folder's lock, so no service runs on it. A database already there is set aside, not removed.
RestoreDone restore_sqlite(const std::string& from, const std::string& data_dir);

// "ok", or what SQLite's integrity_check found, for the database at `path`.
std::string integrity(const std::string& path);

}  // namespace qv::ops
