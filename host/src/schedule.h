// The notifications the page scheduled, held by the host so that they ring with the window
// closed: the list, what already rang, and when the host may go.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Milliseconds since the Unix epoch.
using EpochMs = std::int64_t;

struct Scheduled {
  std::string id;
  EpochMs at = 0;
  std::string title;
  std::string body;
  std::string cart;
  bool operator==(const Scheduled&) const = default;
};

// How late a notification may still be shown; one later than this is dropped unseen.
constexpr EpochMs kLateLimitMs = 3'600'000;
// How long a host stays with its window closed.
constexpr EpochMs kLingerMs = 24 * 3'600'000;
// A notification rings when it is at most this early.
constexpr EpochMs kEarlyMs = 1000;

class ScheduleBook {
 public:
  // The stored form; text that doesn't read as one gives an empty book.
  static ScheduleBook read(std::string_view text);
  std::string write() const;
  // Whether `read` found a stored book (a first start of this host has none).
  bool stored() const { return stored_; }

  // The page's list, whole: it replaces what is held. Entries that already rang (same id and
  // time) and entries that are too late to show are left out. Throws std::invalid_argument
  // for a list that isn't one of entries with an id, a time, a title.
  void replace(const nlohmann::json& list, EpochMs now);
  // Adds or replaces one entry.
  void put(Scheduled entry, EpochMs now);

  // Takes out what is due at `now` and remembers it as rung.
  std::vector<Scheduled> take_due(EpochMs now);
  // At start: what rang while nobody was here, at most an hour late, comes out to be shown;
  // older ones are dropped.
  std::vector<Scheduled> catch_up(EpochMs now) { return take_due(now); }

  const std::vector<Scheduled>& pending() const { return pending_; }
  std::optional<EpochMs> next_due() const;
  // Whether something rings by `deadline`.
  bool due_by(EpochMs deadline) const;

  // True the first time only: the person is told once that the host stays in the background.
  bool first_linger();

  static nlohmann::json to_json(const Scheduled& s);

 private:
  void remember_rung(const Scheduled& s, EpochMs now);
  bool rang(const std::string& id, EpochMs at) const;

  std::vector<Scheduled> pending_;               // by time
  std::vector<std::pair<std::string, EpochMs>> rung_;  // id and time of what rang lately
  bool told_linger_ = false;
  bool stored_ = false;
};

// An RFC 3339 time as milliseconds since the epoch; nullopt when it isn't one.
std::optional<EpochMs> parse_rfc3339_ms(std::string_view text);
// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string iso_ms(EpochMs t);

}  // namespace qv
