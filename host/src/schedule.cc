/*
 * Keeps the page's scheduled notifications in a ScheduleBook. replace and put fill the pending
 * list and keep it sorted by time. take_due pops what is due and records it in the rung list. read
 * and write carry both lists and the linger flag as JSON between runs. The rung list is what stops
 * an entry from ringing twice when the page hands over its whole list again after the entry fired.
 */
#include "schedule.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace qv {

using nlohmann::json;

namespace {

// What rang is remembered this long, so that a list handed over late can't ring it again.
constexpr EpochMs kRememberMs = kLingerMs + kLateLimitMs;
// Caps the page's list in replace and put, and also the rung list in remember_rung.
constexpr std::size_t kMaxEntries = 1000;
constexpr std::size_t kMaxText = 4096;

// Counts days from 1970-01-01 with years starting in March, so the leap day falls last; for
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468
// gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool number(std::string_view s, std::size_t at, std::size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Cuts at a byte count, so a multibyte UTF-8 character can be split; write's dump uses the replace
// handler so such text doesn't make it throw.
std::string clipped(std::string s) {
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

// Throws std::invalid_argument on the first problem; id and at are required, while title, body and
// cart become empty when missing or null.
Scheduled entry_of(const json& v) {
  if (!v.is_object()) throw std::invalid_argument("a scheduled notification must be an object");
  auto text = [&](const char* name, bool required) -> std::string {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) {
      if (required) throw std::invalid_argument(std::string("a scheduled notification needs `") + name + "`");
      return {};
    }
    if (!it->is_string()) throw std::invalid_argument(std::string("`") + name + "` must be text");
    return clipped(it->get<std::string>());
  };
  Scheduled s;
  s.id = text("id", true);
  if (s.id.empty()) throw std::invalid_argument("a scheduled notification needs `id`");
  auto at = parse_rfc3339_ms(text("at", true));
  if (!at) throw std::invalid_argument("`at` must be an RFC 3339 time.");
  s.at = *at;
  s.title = text("title", false);
  s.body = text("body", false);
  s.cart = text("cart", false);
  return s;
}

}  // namespace

// Takes "YYYY-MM-DDTHH:MM:SS" with T, t or a space as separator, an optional fraction, then Z or
// ±HH:MM; any trailing text gives nullopt.
std::optional<EpochMs> parse_rfc3339_ms(std::string_view t) {
  int y, mo, d, h, mi, sec;
  if (!number(t, 0, 4, &y) || t.size() < 20 || t[4] != '-' || !number(t, 5, 2, &mo) ||
      t[7] != '-' || !number(t, 8, 2, &d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !number(t, 11, 2, &h) || t[13] != ':' || !number(t, 14, 2, &mi) || t[16] != ':' ||
      !number(t, 17, 2, &sec)) {
    return std::nullopt;
  }
  // A second of 60 passes here for leap seconds and is counted as 59 in the sum below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t i = 19;
  EpochMs ms = 0;
  // Only the first three fraction digits count and shorter ones are scaled up: ".5" gives 500,
  // ".123456" gives 123.
  if (i < t.size() && t[i] == '.') {
    ++i;
    int digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (digits < 3) ms = ms * 10 + (t[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 3; ++k) ms *= 10;
  }
  EpochMs offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!number(t, i + 1, 2, &oh) || i + 3 >= t.size() || t[i + 3] != ':' ||
        !number(t, i + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted at the end to reach UTC, so "12:00:00+02:00" becomes 10:00Z.
    offset = (t[i] == '+' ? 1 : -1) * (oh * 60 + om) * 60'000LL;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  EpochMs days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return ((days * 24 + h) * 60 + mi) * 60'000LL + std::min(sec, 59) * 1000LL + ms - offset;
}

// Floors the division so times before 1970 land on the right day: t = -1 gives days -1 and rest
// 86399999, printed as 1969-12-31T23:59:59.999Z.
std::string iso_ms(EpochMs t) {
  EpochMs days = t >= 0 ? t / 86'400'000 : (t - 86'399'999) / 86'400'000;
  EpochMs rest = t - days * 86'400'000;
  // civil_from_days
  days += 719468;
  const EpochMs era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const EpochMs y = static_cast<EpochMs>(yoe) + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(rest / 3'600'000),
                static_cast<long long>(rest / 60'000 % 60), static_cast<long long>(rest / 1000 % 60),
                static_cast<long long>(rest % 1000));
  return buf;
}

json ScheduleBook::to_json(const Scheduled& s) {
  return {{"id", s.id}, {"at", iso_ms(s.at)}, {"title", s.title}, {"body", s.body}, {"cart", s.cart}};
}

// Invalid JSON or a non-object gives an empty book with stored() false; any object read sets
// stored() true, even with both lists empty.
ScheduleBook ScheduleBook::read(std::string_view text) {
  ScheduleBook book;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return book;
  book.stored_ = true;
  if (auto p = doc.find("pending"); p != doc.end() && p->is_array()) {
    for (const auto& v : *p) {
      try {
        book.pending_.push_back(entry_of(v));
      } catch (const std::invalid_argument&) {
        // an entry we can't read is dropped, the rest kept
      }
    }
  }
  if (auto r = doc.find("rung"); r != doc.end() && r->is_array()) {
    for (const auto& v : *r) {
      if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_number_integer())
        book.rung_.emplace_back(v[0].get<std::string>(), v[1].get<EpochMs>());
    }
  }
  book.told_linger_ = doc.value("told_linger", false) == true;
  // Re-sorts what was read so take_due and put can rely on the earliest entry being at the front;
  // stable_sort keeps file order among equal times.
  std::stable_sort(book.pending_.begin(), book.pending_.end(),
                   [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
  return book;
}

std::string ScheduleBook::write() const {
  json pending = json::array();
  for (const auto& s : pending_) pending.push_back(to_json(s));
  json rung = json::array();
  for (const auto& [id, at] : rung_) rung.push_back({id, at});
  return json{{"pending", pending}, {"rung", rung}, {"told_linger", told_linger_}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

bool ScheduleBook::rang(const std::string& id, EpochMs at) const {
  return std::any_of(rung_.begin(), rung_.end(),
                     [&](const auto& r) { return r.first == id && r.second == at; });
}

// Drops records older than kRememberMs and any earlier record of the same id, so each id appears
// at most once; past kMaxEntries the oldest inserted record goes.
void ScheduleBook::remember_rung(const Scheduled& s, EpochMs now) {
  std::erase_if(rung_, [&](const auto& r) { return r.second < now - kRememberMs || r.first == s.id; });
  rung_.emplace_back(s.id, s.at);
  if (rung_.size() > kMaxEntries) rung_.erase(rung_.begin());
}

// The new list is built apart from pending_, so a bad entry throws with the held list left
// unchanged.
void ScheduleBook::replace(const json& list, EpochMs now) {
  if (!list.is_array()) throw std::invalid_argument("`notifications` must be a list");
  if (list.size() > kMaxEntries) throw std::invalid_argument("too many scheduled notifications");
  std::vector<Scheduled> next;
  for (const auto& v : list) {
    Scheduled s = entry_of(v);
    if (rang(s.id, s.at) || s.at < now - kLateLimitMs) continue;
    std::erase_if(next, [&](const Scheduled& o) { return o.id == s.id; });
    next.push_back(std::move(s));
  }
  std::stable_sort(next.begin(), next.end(),
                   [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
  pending_ = std::move(next);
  stored_ = true;
}

// The held entry with this id is removed before the checks, so a put that is too late drops it and
// adds nothing.
void ScheduleBook::put(Scheduled entry, EpochMs now) {
  std::erase_if(pending_, [&](const Scheduled& o) { return o.id == entry.id; });
  if (pending_.size() >= kMaxEntries) throw std::invalid_argument("too many scheduled notifications");
  if (entry.at < now - kLateLimitMs) return;
  auto pos = std::upper_bound(pending_.begin(), pending_.end(), entry,
                              [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
  pending_.insert(pos, std::move(entry));
  stored_ = true;
}

std::vector<Scheduled> ScheduleBook::take_due(EpochMs now) {
  std::vector<Scheduled> shown;
  // Takes entries at most kEarlyMs ahead: with now at 10,000, one at 10,800 comes out and one at
  // 11,500 stays.
  while (!pending_.empty() && pending_.front().at - now <= kEarlyMs) {
    Scheduled s = std::move(pending_.front());
    pending_.erase(pending_.begin());
    remember_rung(s, now);
    // Entries an hour or more late are still removed and remembered, just not returned.
    if (now - s.at < kLateLimitMs) shown.push_back(std::move(s));
  }
  return shown;
}

std::optional<EpochMs> ScheduleBook::next_due() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().at;
}

bool ScheduleBook::due_by(EpochMs deadline) const {
  return !pending_.empty() && pending_.front().at <= deadline;
}

// One-shot; write saves told_linger_, so later runs also get false.
bool ScheduleBook::first_linger() {
  if (told_linger_) return false;
  told_linger_ = true;
  return true;
}

}  // namespace qv
