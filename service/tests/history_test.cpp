// Data history in the store, with a clock of its own: folding, thinning, the budget, marks,
// restores and reverts. Built twice: on SQLite in memory, and (QV_HISTORY_PG) on PostgreSQL.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_util.hpp"
#ifdef QV_HISTORY_PG
#include "db/pg.hpp"
#endif

namespace qv {
namespace {

using namespace qv::testing;

const int64_t kMin = 60'000;
const int64_t kHourMs = 60 * kMin;
const int64_t kDayMs = 24 * kHourMs;

struct changes_of {
  JsonDoc doc;
  explicit changes_of(const json& list) : doc(std::move(*read_json(list.dump()).doc)) {}
  operator JsonValue() const { return doc.root(); }
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::init();
#ifdef QV_HISTORY_PG
    const char* u = std::getenv("QV_PG_URL");
    ASSERT_TRUE(u && *u) << "QV_PG_URL is not set: run this through scripts/pg run";
    admin = std::make_unique<pg::Conn>(u);
    name = "qv_hist_" + random_id("", 10);
    admin->exec(("CREATE DATABASE " + name).c_str());
    std::string base = u;
    where = base.substr(0, base.rfind('/') + 1) + name;
#endif
  }
  void TearDown() override {
    store.reset();
#ifdef QV_HISTORY_PG
    if (admin) admin->exec(("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str());
#endif
  }
  Store& s() {
    if (!store) store = std::make_unique<Store>(where, settings);
    return *store;
  }
  void set(const Actor& a, const std::string& key, const json& value, int64_t at) {
    s().sync().push(a, "notes", changes_of(json::array({{{"key", key}, {"value", value}}})), at);
  }
  void remove(const Actor& a, const std::string& key, int64_t at) {
    s().sync().push(a, "notes", changes_of(json::array({{{"key", key}, {"removed", true}}})), at);
  }
  // key → value (null for a removal) as a fresh device would pull them.
  json values(const Actor& a) {
    json out = json::object();
    json page = json::parse(s().sync().pull(a, "notes", 0));
    for (auto& i : page["items"])
      out[i["key"].get<std::string>()] = i.contains("removed") ? json(nullptr) : i["value"];
    return out;
  }
  json points(const Actor& a) { return s().history().personal(a, "notes", {}, {})["points"]; }

  Settings settings;
  std::string where = ":memory:";
  std::unique_ptr<Store> store;
#ifdef QV_HISTORY_PG
  std::unique_ptr<pg::Conn> admin;
  std::string name;
#endif
  int64_t now = 1'800'000'000'000;
};

TEST_F(HistoryTest, AWritersPointsFoldFor10MinutesAndKeepTheValuesFromBeforeTheFirst) {
  Actor a = new_device(s(), now), b = new_device(s(), now);
  s().people().approve_link(a, s().people().claim_link(b, {{"code", s().people().create_link(a, now)["code"]}}, now)["id"], now);
  b = s().people().authenticate(b.key, now);
  set(a, "k1", "one", now);
  set(a, "k1", "two", now + 2 * kMin);
  set(a, "k2", "x", now + 9 * kMin);
  json p = points(a);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["keys"], json::array({"k1", "k2"}));
  EXPECT_TRUE(p[0]["mine"]);
  // 10 minutes after the point began, a new one starts, even while typing goes on.
  set(a, "k1", "three", now + 10 * kMin);
  // Another device's write between two of a's breaks the run.
  set(b, "k2", "y", now + 11 * kMin);
  set(a, "k2", "z", now + 12 * kMin);
  p = points(a);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_FALSE(p[1]["mine"]);
  // Going back to the first point: k1 as before it (absent), k2 absent too.
  s().history().restore(a, "notes", p[3]["id"], std::nullopt, now + 13 * kMin);
  EXPECT_EQ(values(a), json({{"k1", nullptr}, {"k2", nullptr}}));
  // Going back to the second: the state after the whole first point.
  set(a, "k1", "four", now + 30 * kMin);
  int64_t second = p[2]["id"];
  s().history().restore(a, "notes", second, std::nullopt, now + 31 * kMin);
  EXPECT_EQ(values(a), json({{"k1", "two"}, {"k2", "x"}}));
}

TEST_F(HistoryTest, OldPointsThinToOnePerHourThenPerDayButMarksStayAndStayExact) {
  Actor a = new_device(s(), now);
  // A point every 11 minutes for two hours: 11 points.
  int64_t t = now;
  for (int i = 0; i < 11; ++i, t += 11 * kMin) set(a, "k", i, t);
  int64_t mark = s().history().mark(a, "notes", "Before draft 3", t)["id"];
  for (int i = 11; i < 15; ++i, t += 11 * kMin) set(a, "k", i, t);
  ASSERT_EQ(points(a).size(), 16u);
  // Two days on, a new point thins everything older than a day to one per hour.
  t = now + 2 * kDayMs;
  set(a, "k", 100, t);
  json p = points(a);
  std::set<int64_t> hours;
  size_t marks = 0;
  for (auto& x : p) {
    if (x.contains("label")) {
      ++marks;
      continue;
    }
    hours.insert(std::stoll(x["id"].dump()));
  }
  EXPECT_EQ(marks, 1u);
  // 2h40m of points span at most 4 clock hours; each side of the mark is thinned on its own.
  EXPECT_LE(p.size(), 4u + 1 + 1 + 1);
  EXPECT_LT(p.size(), 16u);
  // The mark still gives back exactly the value it marked.
  s().history().restore(a, "notes", mark, std::nullopt, t + 1);
  EXPECT_EQ(values(a)["k"], 10);
  // And the oldest point gives back what was there before anything.
  int64_t oldest = p.back()["id"];
  s().history().restore(a, "notes", oldest, std::nullopt, t + 2);
  EXPECT_EQ(values(a)["k"], nullptr);
  // Past a week: one per day.
  t = now + 9 * kDayMs;
  set(a, "k", 200, t);
  size_t unmarked = 0;
  // The first day's points, a week old now: one on each side of the mark.
  for (auto& x : points(a))
    if (!x.contains("label") && x["at"].get<std::string>() < iso_time(now + kDayMs)) ++unmarked;
  EXPECT_EQ(unmarked, 2u);
}

TEST_F(HistoryTest, UnderBudgetPressureTheOldestGoFirstButEachKeyKeepsItsNewestPoint) {
  settings.quota_bytes = 256 * 1024;
  Actor a = new_device(s(), now);
  // Values that don't compress: 20 kB each.
  auto noise = [](int seed) {
    std::string v;
    uint32_t x = 2463534242u + seed;
    for (int i = 0; i < 20000; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v += static_cast<char>('a' + x % 26);
    }
    return v;
  };
  set(a, "still", noise(999), now);  // written once: its one point must stay
  int64_t t = now + 11 * kMin;
  for (int i = 0; i < 30; ++i, t += 11 * kMin) set(a, "k", noise(i), t);
  int64_t kept = s().history().bytes({a.person, false});
  int64_t used = 2 * 20000 + 2 * 2 + 6;  // the two keys' values as JSON text, and their names
  EXPECT_LE(kept, settings.quota_bytes - used);
  EXPECT_GT(kept, 0);
  json p = points(a);
  EXPECT_LT(p.size(), 31u);
  bool still = false;
  for (auto& x : p)
    for (auto& k : x["keys"]) still = still || k == "still";
  EXPECT_TRUE(still) << "a key's only point was dropped";
  // The newest point still gives back the value before the last write.
  s().history().restore(a, "notes", p[0]["id"], std::vector<std::string>{"k"}, t);
  EXPECT_EQ(values(a)["k"], noise(28));
}

TEST_F(HistoryTest, ARestoreBringsBackRemovedKeysRemovesNewOnesAndCanBeUndone) {
  Actor a = new_device(s(), now);
  set(a, "k1", 1, now);
  set(a, "k2", json({{"n", 2}}), now);
  int64_t mark = s().history().mark(a, "notes", "Before draft 1", now + kMin)["id"];
  remove(a, "k1", now + 2 * kMin);
  set(a, "k2", "changed", now + 2 * kMin);
  set(a, "k3", "new", now + 2 * kMin);
  json r = s().history().restore(a, "notes", mark, std::nullopt, now + 3 * kMin);
  EXPECT_EQ(r["keys"], json::array({"k1", "k2", "k3"}));
  EXPECT_EQ(values(a), json({{"k1", 1}, {"k2", {{"n", 2}}}, {"k3", nullptr}}));
  json page = json::parse(s().sync().pull(a, "notes", 0));
  for (auto& i : page["items"]) EXPECT_EQ(i.value("restored", false), true) << i.dump();
  // Undo: back to the mark the restore made.
  s().history().restore(a, "notes", r["mark"]["id"], std::nullopt, now + 4 * kMin);
  EXPECT_EQ(values(a), json({{"k1", nullptr}, {"k2", "changed"}, {"k3", "new"}}));
  // An ordinary write is no longer marked as restored.
  set(a, "k2", "typed", now + 5 * kMin);
  page = json::parse(s().sync().pull(a, "notes", 0));
  for (auto& i : page["items"]) {
    if (i["key"] == "k2") EXPECT_FALSE(i.contains("restored"));
  }
  // Only some keys.
  s().history().restore(a, "notes", mark, std::vector<std::string>{"k3"}, now + 6 * kMin);
  EXPECT_EQ(values(a), json({{"k1", nullptr}, {"k2", "typed"}, {"k3", nullptr}}));
}

TEST_F(HistoryTest, HistoryIsEachPersonsOwnAndGoesWithDeleteEverything) {
  Actor a = new_device(s(), now), b = new_device(s(), now);
  set(a, "k", 1, now);
  set(a, "k", 2, now + 11 * kMin);
  int64_t p = points(a)[0]["id"];
  EXPECT_TRUE(points(b).empty());
  std::string code;
  EXPECT_EQ(status_of([&] { s().history().restore(b, "notes", p, std::nullopt, now); }, &code),
            404);
  EXPECT_EQ(status_of([&] { s().history().restore(a, "other", p, std::nullopt, now); }), 404);
  EXPECT_EQ(status_of([&] { s().history().mark(a, "notes", "  ", now); }), 400);
  json exported = json::parse(s().history().export_text(a.person));
  ASSERT_EQ(exported["points"].size(), 2u);
  EXPECT_EQ(exported["points"][1]["before"][0], json({{"key", "k"}, {"value", 1}}));
  EXPECT_EQ(exported["points"][0]["before"][0], json({{"key", "k"}, {"absent", true}}));
  EXPECT_EQ(exported["log"].size(), 1u);
  EXPECT_GT(s().history().bytes({a.person, false}), 0);
  s().people().delete_person(a, now);
  EXPECT_EQ(s().history().bytes({a.person, false}), 0);
}

TEST_F(HistoryTest, MarksAreAtMost100PerCartridgeAndHistoryEndsWithItsKeeping) {
  Actor a = new_device(s(), now);
  set(a, "k", 1, now);
  for (int i = 0; i < 105; ++i) s().history().mark(a, "notes", "m" + std::to_string(i), now + i);
  size_t marks = 0;
  json page = s().history().personal(a, "notes", {}, {});
  for (int64_t before = 0;;) {
    for (auto& x : page["points"]) marks += x.contains("label");
    if (!page["more"]) break;
    before = page["points"].back()["id"];
    page = s().history().personal(a, "notes", before, {});
  }
  EXPECT_EQ(marks, 100u);
  s().sweep(now + 31 * kDayMs);
  EXPECT_TRUE(points(a).empty());
}

class RoomHistoryTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    owner = new_device(s(), now);
    m = new_device(s(), now);
    n = new_device(s(), now);
    s().people().set_display_name(m, "Mia");
    room = s().rooms().create_room(owner, published(s(), owner, now), now)["id"];
    for (auto* who : {&m, &n}) s().rooms().join_room(*who, s().rooms().invite(owner, room, now)["code"], now);
  }
  json items() {
    json out = json::object();
    for (auto& e : s().rooms().room_items(room)) out[e.key] = json::parse(e.value);
    return out;
  }
  Actor owner, m, n;
  std::string room;
};

TEST_F(RoomHistoryTest, ARevertPutsBackOneMembersKeysAndLeavesThoseSomeoneWroteAfter) {
  s().rooms().set_item(room, "milk", R"({"done":false})", owner.person, now);
  s().rooms().set_item(room, "eggs", R"({"done":false})", owner.person, now);
  int64_t since = now + kMin;
  s().rooms().delete_item(room, "milk", m.person, since);
  s().rooms().delete_item(room, "eggs", m.person, since);
  s().rooms().set_item(room, "junk", "1", m.person, since);
  s().rooms().set_item(room, "eggs", R"({"done":true})", n.person, since + kMin);
  std::vector<RoomEntry> written;
  json r = s().history().room_revert(owner, room, m.person, since, since + 2 * kMin, written);
  EXPECT_EQ(r["left"], json::array({"eggs"}));
  EXPECT_EQ(r["keys"], json::array({"junk", "milk"}));
  EXPECT_EQ(items(), json({{"milk", {{"done", false}}}, {"eggs", {{"done", true}}}}));
  for (auto& e : written) EXPECT_TRUE(e.restored);
  // Undone by going back to its mark.
  s().history().room_restore(owner, room, r["mark"]["id"], since + 3 * kMin, written);
  EXPECT_EQ(items(), json({{"junk", 1}, {"eggs", {{"done", true}}}}));
  // The member's name shows on their points.
  bool named = false;
  json h = s().history().room_history(owner, room, {});
  for (auto& p : h["points"]) named = named || (p["member"] == m.person && p["name"] == "Mia");
  EXPECT_TRUE(named) << h.dump();
}

TEST_F(RoomHistoryTest, OnlyTheOwnerReadsOrRestoresAndTheRoomsHistoryIsNotAPersonsQuota) {
  s().rooms().set_item(room, "a", "1", m.person, now);
  s().rooms().set_item(room, "a", "2", m.person, now + 11 * kMin);
  std::vector<RoomEntry> w;
  for (const Actor* who : {&m, &n}) {
    EXPECT_EQ(status_of([&] { s().history().room_history(*who, room, {}); }), 403);
    EXPECT_EQ(status_of([&] { s().history().room_restore(*who, room, 1, now, w); }), 403);
    EXPECT_EQ(status_of([&] { s().history().room_revert(*who, room, m.person, 0, now, w); }), 403);
  }
  Actor stranger = new_device(s(), now);
  EXPECT_EQ(status_of([&] { s().history().room_history(stranger, room, {}); }), 403);
  EXPECT_GT(s().history().bytes({room, true}), 0);
  EXPECT_EQ(s().history().bytes({m.person, false}), 0);
  // A member who leaves takes nothing of the room's history with them.
  int64_t before = s().history().bytes({room, true});
  s().rooms().leave_room(m, room);
  EXPECT_EQ(s().history().bytes({room, true}), before);
  EXPECT_FALSE(s().history().room_history(owner, room, {})["points"].empty());
}

class SmallRoomTest : public RoomHistoryTest {
 protected:
  void SetUp() override {
    settings.room_bytes = 64 * 1024;
    RoomHistoryTest::SetUp();
  }
};

TEST_F(SmallRoomTest, ARoomsHistoryStaysWithinRoomBytes) {
  std::string big(8000, 'x');
  for (int i = 0; i < 40; ++i) {
    big[i] = 'y';
    s().rooms().set_item(room, "k" + std::to_string(i % 3), json(big).dump(), m.person,
                         now + i * 11 * kMin);
  }
  EXPECT_LE(s().history().bytes({room, true}), settings.room_bytes);
  EXPECT_GT(s().history().bytes({room, true}), 0);
}

}  // namespace
}  // namespace qv
