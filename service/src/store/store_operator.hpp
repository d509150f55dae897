// The operator's side: takedowns and freezes with the log every instance follows, and the
// reports and signals people send in.
#pragma once

#include <string>
#include <vector>

#include "store/store_core.hpp"

namespace qv {

class OperatorLog {
 public:
  explicit OperatorLog(StoreCore& core);

  // Commands, also run from a second process on the same folder.
  std::vector<std::string> takedown(const std::string& cart, const std::string& reason,
                                    int64_t now);
  void restore_cart(const std::string& cart);
  void freeze(const std::string& room, int64_t now);
  void unfreeze(const std::string& room);
  std::vector<OperatorEvent> operator_events_since(int64_t id);
  int64_t last_operator_event();

  // What people send in.
  void report(const Actor& a, const json& body, int64_t now);
  void signal(const std::string& kind, const std::string& detail, int64_t now);

 private:
  StoreCore& core_;
  sql::Db& db_;
  const Settings& s_;
};

}  // namespace qv
