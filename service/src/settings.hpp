// The service's settings and its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct Settings {
  std::string host = "127.0.0.1";
  uint16_t port = 8790;
  std::string data_dir;     // default: $XDG_DATA_HOME/quorvane-service
  std::string db;           // "" keeps the data in SQLite in data_dir; else a postgresql:// address
  std::string db_file;      // a file holding that address (read at start, never logged)
  std::string prefix;       // "" or "/path" with no trailing "/"
  std::string updates_dir;  // release documents; "" answers 204 to every check
  int threads = 0;          // 0: one per core

  // Lifetimes, in milliseconds.
  int64_t link_ttl = 5 * 60 * 1000LL;
  int64_t invite_ttl = 7 * 86400 * 1000LL;
  int64_t cart_idle = 183 * 86400 * 1000LL;  // about six months without a use
  int64_t frozen_keep = 30 * 86400 * 1000LL;
  int64_t file_url_ttl = 12 * 3600 * 1000LL;
  int64_t edit_stall = 30 * 60 * 1000LL;
  int64_t time_window_s = 300;               // accepted clock difference of a signed request
  int64_t notice_keep = 7 * 86400 * 1000LL;  // room notices wait this long for a device
  int64_t history_keep = 30 * 86400 * 1000LL;  // overwritten values stay restorable this long

  // The service's own AI: an OpenAI-compatible chat-completions server. Off while ai_url is "".
  std::string ai_url;                    // the API base, e.g. http://127.0.0.1:8080/v1
  std::string ai_model;                  // sent as `model` when set
  std::string ai_key_file;               // a file holding the key; the key itself is never logged
  int ai_steps = 40;                     // model calls per edit
  int64_t ai_tokens = 400'000;           // tokens per edit, as the server counts them
  int ai_running = 2;                    // edits running at once
  int ai_per_day = 40;                   // edits per person per day
  int64_t ai_wait = 3 * 60 * 1000LL;     // how long an edit waits for a silent model server
  int64_t ai_timeout = 5 * 60 * 1000LL;  // one model call
  int64_t ai_context = 1024 * 1024;      // bytes of the conversation sent to the model at once
  bool ai_enabled() const { return !ai_url.empty(); }

  // Bounds that hold against strangers.
  size_t room_sockets = 1000;        // sockets in one room, the owner's not counted
  size_t sockets_per_device = 4;     // in one room
  size_t sockets_per_person = 8;     // in one room
  size_t sockets_per_address = 16;   // in one room, per IPv4 address or IPv6 /64
  size_t guesses_per_person = 20;    // wrong link or invite codes per guess window
  size_t guesses_per_address = 100;  // the same, per IPv4 address or IPv6 /64
  int64_t guess_window = 15 * 60 * 1000LL;
  bool trust_proxy = false;    // take the client's address from X-Forwarded-For
  size_t max_connections = 0;  // 0: from the open-file limit
  int64_t header_timeout = 10 * 1000LL;
  int64_t drain_timeout = 10 * 1000LL;  // how long a SIGTERM's drain may take

  // Operating it.
  std::string metrics_host;  // "" while there is no metrics listener
  uint16_t metrics_port = 0;
  bool log_json = false;   // --log-format json
  bool access_log = false;
  int64_t quota_bytes = 1024LL * 1024 * 1024;  // versions, synced and room values per person
  size_t cart_keys = 200;                      // cartKeys with synced data per person
  int64_t room_bytes = 64LL * 1024 * 1024;     // values in one room
  size_t notify_per_minute = 6;                // room notifications one member sends per minute

  // Several instances on one database.
  int64_t instance_lease = 30'000;  // an instance silent this long is gone, with its sockets
  int64_t operator_poll = 0;        // 0: every 500 ms alone, every 30 s beside the database bus

  // For the legal pages.
  std::string operator_name = "the operator of this Quorvane service";
  std::string contact;
  std::string get_app_url;  // where people get the app, for share pages
  std::string stored_by;    // where the data is stored, as people should read it ("" names nothing)
};

// What the command line asks for.
struct Command {
  enum Kind {
    kServe,
    kHelp,
    kTakedown,
    kFreeze,
    kUnfreeze,
    kRestore,
    kMigrate,
    kBackup,
    kRestoreBackup
  } kind = kServe;
  Settings settings;
  std::string target;  // cartridge or room id for operator commands
  std::string reason;
  std::string backup_to;    // backup --to
  int backup_keep = 0;      // backup --keep (0 keeps all)
  std::string backup_from;  // restore-backup --from
};

// Parses argv; throws std::invalid_argument with a message for the person at the terminal.
Command parse_command_line(const std::vector<std::string>& args);

// The database address from --db or --db-file ("" for SQLite in the data folder); throws
// std::invalid_argument when the file cannot be read or holds no postgresql:// address.
std::string database_address(const Settings& s);

// Durations: a number with a unit ("90s", "5m", "12h", "7d", "250ms"); a bare number is seconds.
std::optional<int64_t> parse_duration_ms(const std::string& text);

std::string help_text();

}  // namespace qv
