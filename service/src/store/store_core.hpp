// What every storage domain shares: the connection and its lock, the settings, and the one
// quota that a person's cartridges, synced data and room data count against together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "settings.hpp"
#include "store/store_types.hpp"

namespace boost::asio {
class io_context;
}

namespace qv {

class PgPipeline;

// Connections to one PostgreSQL database, each lent to one caller at a time and kept for the
// next; there are as many as callers ever used at once.
class DbPool {
 public:
  // `session` (fixed SQL) runs on every connection as it is made.
  DbPool(std::string url, std::string session) : url_(std::move(url)), session_(std::move(session)) {}

  class Lease {
   public:
    Lease(DbPool& pool, std::unique_ptr<sql::Db> db) : pool_(pool), db_(std::move(db)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (db_) pool_.give_back(std::move(db_));
    }
    sql::Db& operator*() { return *db_; }
    sql::Db* operator->() { return db_.get(); }

   private:
    DbPool& pool_;
    std::unique_ptr<sql::Db> db_;
  };
  Lease take();

 private:
  void give_back(std::unique_ptr<sql::Db> db);
  std::string url_, session_;
  std::mutex mu_;
  std::vector<std::unique_ptr<sql::Db>> idle_;
};

class StoreCore {
 public:
  // Opens the database and brings its tables up to date.
  StoreCore(const std::string& path, const Settings& settings);

  // Every domain method holds this for its whole use of the connection.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  sql::Db& db() { return db_; }
  const Settings& settings() const { return s_; }
  bool shared() const { return db_.kind() == sql::Kind::postgresql; }
  // On PostgreSQL: a connection for a signed request's own bookkeeping (its nonce, when its
  // device was last seen), outside the lock. Its commits reach the database without waiting for
  // the disk, as the SQLite nonce log reaches its file unsynced: a killed service loses none.
  DbPool::Lease quick() { return quick_->take(); }
  // The same on a connection that `ioc` watches, so its thread need not wait for the answer;
  // null on SQLite.
  std::unique_ptr<PgPipeline> quick_pipeline(boost::asio::io_context& ioc);

  // Under the lock. Bytes a person keeps: cartridge versions, synced values and room values.
  int64_t used_bytes(const std::string& person);
  // Under the lock; refuses with "quota" when `adding` more bytes would pass the person's bound.
  void check_quota(const std::string& person, int64_t adding);
  // First in a transaction that checks and then adds to what a person keeps: on PostgreSQL,
  // writers for the same person on any connection or instance wait here for each other until
  // the transaction ends. (On SQLite the store's lock already does this.)
  void hold_person(const std::string& person);
  // "250 MB", as a bound is shown in a refusal.
  static std::string size_text(int64_t bytes);

  json ai_status() const;
  // The secret that signs cartridge addresses; made once per data folder.
  std::string file_key();

 private:
  std::mutex mu_;
  sql::Db db_;
  Settings s_;
  std::string where_;
  std::unique_ptr<DbPool> quick_;
};

}  // namespace qv
