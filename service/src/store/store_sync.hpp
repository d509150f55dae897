// Personal sync: each person's keys per cartridge, in one sequence that devices pull by.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.hpp"
#include "store/store_core.hpp"

namespace qv {

class History;
struct HistWrite;

class Sync {
 public:
  explicit Sync(StoreCore& core);

  // `changes` as the body sent it; each value is kept as its exact text.
  json push(const Actor& a, const std::string& cart_key, const JsonValue& changes, int64_t now);
  // A page of changes as JSON text, values exactly as they were sent.
  std::string pull(const Actor& a, const std::string& cart_key, int64_t since);

  // Under the caller's lock and transaction: gives every key of the person a fresh, higher
  // place in the sequence, so a newly linked device's first pulls see everything.
  void restamp(const std::string& person);

  // Pushes keep what they overwrite in `history`.
  void keep_history(History* history) { history_ = history; }
  // Under the caller's lock and transaction: a restore's keys as ordinary changes, marked as
  // restored for the devices that pull them; answers the newest place in the sequence.
  int64_t write_restored(const std::string& person, const std::string& cart_key,
                         const std::vector<HistWrite>& writes, int64_t now);

 private:
  int64_t next_seq(int64_t n);
  // cartKeys per person and the person's quota, before `writes` (key, value bytes) are stored.
  void check_sync_quota(const std::string& person, const std::string& cart_key,
                        const std::vector<std::pair<std::string, int64_t>>& writes);

  void keep_before(const Actor& a, const std::string& cart_key,
                   const std::vector<HistWrite>& writes, int64_t now);

  StoreCore& core_;
  History* history_ = nullptr;
  sql::Db& db_;
  const Settings& s_;
};

}  // namespace qv
