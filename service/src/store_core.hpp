// What every storage domain shares: the connection and its lock, the settings, and the one
// quota that a person's cartridges, synced data and room data count against together.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "settings.hpp"
#include "db.hpp"
#include "store_types.hpp"

namespace qv {

class StoreCore {
 public:
  // Opens the database and brings its tables up to date.
  StoreCore(const std::string& path, const Settings& settings);

  // Every domain method holds this for its whole use of the connection.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  sql::Db& db() { return db_; }
  const Settings& settings() const { return s_; }

  // Under the lock. Bytes a person keeps: cartridge versions, synced values and room values.
  int64_t used_bytes(const std::string& person);
  // Under the lock; refuses with "quota" when `adding` more bytes would pass the person's bound.
  void check_quota(const std::string& person, int64_t adding);
  // "250 MB", as a bound is shown in a refusal.
  static std::string size_text(int64_t bytes);

  json ai_status() const;
  // The secret that signs cartridge addresses; made once per data folder.
  std::string file_key();

 private:
  std::mutex mu_;
  sql::Db db_;
  Settings s_;
};

}  // namespace qv
