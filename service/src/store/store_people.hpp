// People and their devices: who signs, linking a device to a person, blocks, and a person's
// export and deletion.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "db/pg.hpp"
#include "store/store_core.hpp"
#include "store/store_sync.hpp"

namespace qv {

// What the admission statement found for one signed request (PostgreSQL).
struct AdmitRow {
  bool fresh = false;  // its nonce was not seen before
  bool known = false;  // its key is a device; then the rest says whose
  std::string person, role, name;
  int64_t rev = 0;    // the person's revision
  bool seen = false;  // it wrote "last seen", which changed that revision
};

class People {
 public:
  People(StoreCore& core, Sync& sync);

  Actor authenticate(const std::string& key, int64_t now);
  // On PostgreSQL: records a signed request's nonce (kept until `expires_s`) and finds its
  // device in one statement; refuses a nonce seen before.
  Actor admit(const std::string& key, const std::string& nonce, int64_t expires_s, int64_t now);
  // That statement, for a caller that runs it itself, and its parameters; its one row has
  // AdmitRow's members in order.
  static const char* const kAdmitSql;
  static pg::Params admit_params(const std::string& key, const std::string& nonce,
                                 int64_t expires_s, int64_t now);
  // Its row as run through a connection of one's own (none: an empty row).
  static AdmitRow admit_row(const pg::Result& r);
  // The signer once the statement has run: refuses a replay; a new or removed key goes on to
  // authenticate().
  Actor admitted(const std::string& key, const AdmitRow& found, int64_t now);
  std::string profile(const Actor& a);  // JSON text
  json set_display_name(const Actor& a, const std::string& name);
  // Names the signing device, as a claim names a linked one.
  void set_device_name(const Actor& a, const std::string& name);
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
  // SQLite only: on PostgreSQL other instances change devices too.
  std::unordered_map<std::string, KnownDevice> devices_;
  // PostgreSQL only: each person's profile as of a revision; a request that found another
  // revision reads it again.
  struct KnownProfile {
    int64_t rev = -1;
    std::string person;   // the "person" object
    std::string devices;  // the "devices" array's members
  };
  std::mutex profiles_mu_;
  std::unordered_map<std::string, KnownProfile> profiles_;
};

}  // namespace qv
