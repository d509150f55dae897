// People and their devices: who signs, linking a device to a person, blocks, and a person's
// export and deletion.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "store_core.hpp"
#include "store_sync.hpp"

namespace qv {

class People {
 public:
  People(StoreCore& core, Sync& sync);

  Actor authenticate(const std::string& key, int64_t now);
  std::string profile(const Actor& a);  // JSON text
  json set_display_name(const Actor& a, const std::string& name);
  // As JSON text: synced and room values appear exactly as they were sent.
  std::string export_person(const Actor& a, int64_t now);
  void delete_person(const Actor& a, int64_t now);
  void remove_device(const Actor& a, const std::string& key, int64_t now);
  std::string display_name(const std::string& person);

  // Linking.
  json create_link(const Actor& a, int64_t now);
  json pending_links(const Actor& a, int64_t now);
  json claim_link(const Actor& a, const json& body, int64_t now);
  json link_status(const Actor& a, const std::string& id, int64_t now);
  LinkMove approve_link(const Actor& a, const std::string& id, int64_t now);
  void deny_link(const Actor& a, const std::string& id, int64_t now);

  // Blocks.
  json blocks(const Actor& a);
  void block(const Actor& a, const std::string& person, int64_t now);
  void unblock(const Actor& a, const std::string& person);
  std::unordered_set<std::string> blockers_of(const std::string& person);

  // Link codes answered or lapsed a day ago go.
  void sweep(int64_t now);

 private:
  struct KnownDevice {
    Actor actor;
    int64_t last_seen;
  };
  StoreCore& core_;
  Sync& sync_;
  sql::Db& db_;
  const Settings& s_;
  // Signed requests are checked against this; cleared under the lock by every change to devices.
  std::unordered_map<std::string, KnownDevice> devices_;
};

}  // namespace qv
