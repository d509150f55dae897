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
  int64_t time_window_s = 300;  // accepted clock difference of a signed request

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
  bool ai_enabled() const { return !ai_url.empty(); }

  // For the legal pages.
  std::string operator_name = "the operator of this Quorvane service";
  std::string contact;
  std::string get_app_url;  // where people get the app, for share pages
  std::string stored_by;    // where the data is stored, as people should read it ("" names nothing)
};

// What the command line asks for.
struct Command {
  enum Kind { kServe, kHelp, kTakedown, kFreeze, kUnfreeze, kRestore } kind = kServe;
  Settings settings;
  std::string target;  // cartridge or room id for operator commands
  std::string reason;
};

// Parses argv; throws std::invalid_argument with a message for the person at the terminal.
Command parse_command_line(const std::vector<std::string>& args);

// Durations: a number with a unit ("90s", "5m", "12h", "7d", "250ms"); a bare number is seconds.
std::optional<int64_t> parse_duration_ms(const std::string& text);

std::string help_text();

}  // namespace qv
