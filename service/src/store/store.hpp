// Everything the service keeps, one domain at a time over one shared core.
#pragma once

#include <string>

#include "store/store_carts.hpp"
#include "store/store_core.hpp"
#include "store/store_edits.hpp"
#include "store/store_history.hpp"
#include "store/store_operator.hpp"
#include "store/store_people.hpp"
#include "store/store_rooms.hpp"
#include "store/store_sync.hpp"
#include "store/store_types.hpp"

namespace qv {

class Store {
 public:
  Store(const std::string& path, const Settings& settings);

  People& people() { return people_; }
  Carts& carts() { return carts_; }
  Edits& edits() { return edits_; }
  Rooms& rooms() { return rooms_; }
  Sync& sync() { return sync_; }
  History& history() { return history_; }
  OperatorLog& operator_log() { return operator_log_; }

  // What has outlived its time goes: idle cartridges, frozen rooms past their keeping, lapsed
  // codes and stalled edits.
  Sweep sweep(int64_t now);

  // The secret that signs cartridge addresses; made once per data folder.
  std::string file_key() { return core_.file_key(); }
  // On PostgreSQL: a connection for signed requests' admissions that `ioc` watches.
  std::unique_ptr<PgPipeline> quick_pipeline(boost::asio::io_context& ioc);

 private:
  StoreCore core_;
  Sync sync_;
  People people_;
  Carts carts_;
  Edits edits_;
  Rooms rooms_;
  History history_;
  OperatorLog operator_log_;
};

}  // namespace qv
