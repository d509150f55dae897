/*
 * Tests the schedule book of pending notifications. It turns RFC 3339 times into epoch
 * milliseconds, replaces its list from a page's JSON array, and hands out entries as they fall
 * due. It also catches up on entries missed while no host ran, and writes and reads its state as
 * JSON. replace keeps one entry per id and remembers what has already rung, so an older list
 * cannot ring an entry twice. A list the book can't read throws and leaves the book unchanged.
 */
#include "schedule.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using nlohmann::json;

// One minute in milliseconds; the times below are multiples of it from kNow.
constexpr EpochMs kMin = 60'000;
const EpochMs kNow = *parse_rfc3339_ms("2026-12-14T12:00:00.000Z");

// Builds one entry in the JSON shape replace reads, with its time written by iso_ms.
json entry(const std::string& id, EpochMs at, const std::string& title = "Time's up") {
  return {{"id", id}, {"at", iso_ms(at)}, {"title", title}, {"body", ""}, {"cart", "builtin:timer"}};
}

std::vector<std::string> ids(const std::vector<Scheduled>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(ScheduleTimes, ReadAndWriteRfc3339) {
  EXPECT_EQ(iso_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_ms(kNow + 1234), "2026-12-14T12:00:01.234Z");
  // 13:30 at +01:30 is 12:00 UTC, the same instant as kNow.
  EXPECT_EQ(parse_rfc3339_ms("2026-12-14T13:30:00+01:30"), kNow);
  EXPECT_EQ(parse_rfc3339_ms("2026-12-14T12:00:00.5Z"), kNow + 500);
  // 2024 is a leap year, so 28 February to 1 March spans two whole days.
  EXPECT_EQ(parse_rfc3339_ms("2024-03-01T00:00:00Z").value() - *parse_rfc3339_ms("2024-02-28T00:00:00Z"),
            2 * 24 * 60 * kMin);
  for (const char* bad : {"", "2026-12-14", "2026-12-14T12:00:00", "2026-13-01T00:00:00Z",
                          "2026-12-14T12:00:00.Z", "2026-12-14T12:00:00Zjunk", "tomorrow"}) {
    EXPECT_FALSE(parse_rfc3339_ms(bad)) << bad;
  }
}

TEST(ScheduleBook, RingsEachOnceAtItsTime) {
  ScheduleBook book;
  book.replace(json::array({entry("b", kNow + 2 * kMin), entry("a", kNow + kMin),
                            entry("a", kNow + 3 * kMin)}),
               kNow);
  // One entry per id, the later one in the list; kept by time.
  EXPECT_EQ(ids(book.pending()), (std::vector<std::string>{"b", "a"}));
  // b at two minutes comes first, since a's earlier time was replaced by three minutes.
  EXPECT_EQ(book.next_due(), kNow + 2 * kMin);
  EXPECT_TRUE(book.take_due(kNow + kMin).empty());
  // A little early counts as on time; much earlier waits.
  EXPECT_EQ(ids(book.take_due(kNow + 2 * kMin - 900)), (std::vector<std::string>{"b"}));
  // b left the book when it was taken, so a second call at the same time returns nothing.
  EXPECT_TRUE(book.take_due(kNow + 2 * kMin).empty());
  // The page's list from before "b" rang hands it over again: it doesn't ring twice, and a new
  // time for the same id is a new notification.
  book.replace(json::array({entry("b", kNow + 2 * kMin), entry("a", kNow + 3 * kMin)}),
               kNow + 2 * kMin + 10);
  EXPECT_EQ(ids(book.pending()), (std::vector<std::string>{"a"}));
  book.replace(json::array({entry("b", kNow + 4 * kMin), entry("a", kNow + 3 * kMin)}),
               kNow + 2 * kMin + 10);
  EXPECT_EQ(ids(book.pending()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(book.take_due(kNow + 5 * kMin)), (std::vector<std::string>{"a", "b"}));
  // Once every entry has been taken, next_due is empty.
  EXPECT_FALSE(book.next_due());
}

TEST(ScheduleBook, CatchesUpWhatWasMissedByUnderAnHour) {
  ScheduleBook book;
  book.replace(json::array({entry("59", kNow - 59 * kMin), entry("future", kNow + kMin)}), kNow);
  book.put({"61", kNow - 50 * kMin, "t", "", ""}, kNow);
  // Ten minutes pass with no host running.
  auto shown = book.catch_up(kNow + 10 * kMin);
  // At kNow plus ten minutes, "59" is 69 minutes late and "61" is 60 minutes late, both outside
  // the hour. Only "future", nine minutes late, is shown, and every entry leaves the book.
  EXPECT_EQ(ids(shown), (std::vector<std::string>{"future"}));
  EXPECT_TRUE(book.pending().empty());
  ScheduleBook fresh;
  fresh.replace(json::array({entry("59", kNow - 59 * kMin), entry("61", kNow - 61 * kMin)}), kNow);
  // At kNow itself, "59" is 59 minutes late and is shown, while "61" is 61 minutes late and
  // dropped.
  EXPECT_EQ(ids(fresh.catch_up(kNow)), (std::vector<std::string>{"59"}));
}

TEST(ScheduleBook, StaysOnlyForWhatRingsWithinTheDeadline) {
  ScheduleBook book;
  EXPECT_FALSE(book.due_by(kNow + kLingerMs));
  book.replace(json::array({entry("later", kNow + kLingerMs + kMin)}), kNow);
  // "later" falls one minute past the window, so it does not count.
  EXPECT_FALSE(book.due_by(kNow + kLingerMs));
  book.put({"soon", kNow + kMin, "t", "", ""}, kNow);
  EXPECT_TRUE(book.due_by(kNow + kLingerMs));
  book.take_due(kNow + kMin);
  EXPECT_FALSE(book.due_by(kNow + kLingerMs));
}

TEST(ScheduleBook, SurvivesARestart) {
  ScheduleBook book;
  EXPECT_FALSE(book.stored());
  book.replace(json::array({entry("x", kNow + kMin, "Tea <ready>"), entry("y", kNow + 2 * kMin)}),
               kNow);
  book.take_due(kNow + kMin);
  // The first call reports true; after that it stays false.
  EXPECT_TRUE(book.first_linger());
  EXPECT_FALSE(book.first_linger());
  ScheduleBook again = ScheduleBook::read(book.write());
  EXPECT_TRUE(again.stored());
  EXPECT_EQ(again.pending(), book.pending());
  // A book read back reports false at once, so that flag is not carried through write and read.
  EXPECT_FALSE(again.first_linger());
  // What rang before the restart stays rung.
  again.replace(json::array({entry("x", kNow + kMin), entry("y", kNow + 2 * kMin)}), kNow + kMin);
  EXPECT_EQ(ids(again.pending()), (std::vector<std::string>{"y"}));
  for (const char* bad : {"", "[]", "{", "null"}) {
    // Empty text, a bare array, broken JSON and null all read as a book with nothing stored.
    EXPECT_FALSE(ScheduleBook::read(bad).stored()) << bad;
    EXPECT_TRUE(ScheduleBook::read(bad).pending().empty()) << bad;
  }
  // An unreadable entry is dropped, the rest kept.
  auto mixed = ScheduleBook::read(
      R"({"pending":[{"id":"ok","at":"2026-12-14T12:01:00.000Z","title":"t"},{"id":"bad","at":"soon"}]})");
  EXPECT_EQ(ids(mixed.pending()), (std::vector<std::string>{"ok"}));
}

TEST(ScheduleBook, RefusesAListItCannotRead) {
  ScheduleBook book;
  book.replace(json::array({entry("keep", kNow + kMin)}), kNow);
  for (const json& bad : {json("x"), json::array({{{"id", "a"}, {"at", "soon"}}}),
                          json::array({{{"at", iso_ms(kNow)}}}), json::array({42})}) {
    // The cases are a non-array, an unreadable time, a missing id and a non-object entry. Each
    // throws before anything changes, so "keep" survives all four.
    EXPECT_THROW(book.replace(bad, kNow), std::invalid_argument) << bad.dump();
  }
  EXPECT_EQ(ids(book.pending()), (std::vector<std::string>{"keep"}));
}

}  // namespace
}  // namespace qv
