// Room order across instances: the version sequencer, and two hubs over one store joined by a
// wire that delivers late, out of order, or not at all.
#include "rooms/bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "rooms/hub.hpp"
#include "test_util.hpp"

namespace qv {
namespace {

using namespace qv::testing;

// Wraps text in the shared, immutable string form that `take` and `deliver` receive, so one
// message can be handed to many sockets.
Message msg(const std::string& s) { return std::make_shared<const std::string>(s); }

// Keeps only the version numbers from what `take` hands out, so cases compare order and count
// without the message bodies.
std::vector<int64_t> versions(const std::vector<std::pair<int64_t, Message>>& due) {
  std::vector<int64_t> out;
  for (const auto& d : due) out.push_back(d.first);
  return out;
}

// Each case uses a fresh `RoomOrder`, feeds the arrivals one by one and joins everything handed
// out. For "repeats and old ones", starting after 4: 5 comes out, the second 5, then 3 and 4 give
// nothing, 6 follows, and the last 5 gives nothing, so the result is {5, 6}.
TEST(RoomOrder, HandsOutEachVersionOnceInOrder) {
  struct Case {
    const char* what;
    int64_t after;
    std::vector<int64_t> arrive;
    std::vector<int64_t> out;
  };
  const Case cases[] = {
      {"in order", 0, {1, 2, 3}, {1, 2, 3}},
      {"reversed", 0, {3, 2, 1}, {1, 2, 3}},
      {"repeats and old ones", 4, {5, 5, 3, 4, 6, 5}, {5, 6}},
      {"a hole holds what follows", 0, {1, 3, 4}, {1}},
      {"the first arrival starts it", -1, {7, 8, 9}, {7, 8, 9}},
  };
  for (const auto& c : cases) {
    RoomOrder o;
    // A negative `after` skips `start_after`, so the first arrival (7 in the last case) sets where
    // the sequence begins.
    if (c.after >= 0) o.start_after(c.after);
    std::vector<int64_t> out;
    for (int64_t v : c.arrive) {
      auto got = versions(o.take(v, msg(std::to_string(v))));
      out.insert(out.end(), got.begin(), got.end());
    }
    EXPECT_EQ(out, c.out) << c.what;
  }
}

// Starting after 10, 13 is held and `gap` names 11 as the first missing version. 11 comes out
// alone and the gap moves to 12. `skip_gap` gives 12 up and releases 13. When 12 arrives
// afterwards it is ignored.
TEST(RoomOrder, AGapIsFilledOrGivenUp) {
  RoomOrder o;
  o.start_after(10);
  EXPECT_TRUE(o.take(13, msg("13")).empty());
  EXPECT_EQ(o.gap(), 11);
  EXPECT_EQ(versions(o.take(11, msg("11"))), (std::vector<int64_t>{11}));
  EXPECT_EQ(o.gap(), 12);
  EXPECT_EQ(versions(o.skip_gap()), (std::vector<int64_t>{13}));
  EXPECT_FALSE(o.gap());
  EXPECT_TRUE(o.take(12, msg("12")).empty());  // too late: given up
  // A hole that nothing fills is given up once too much waits behind it.
  for (int64_t v = 16; v < 16 + static_cast<int64_t>(RoomOrder::kMaxHeld); ++v)
    EXPECT_TRUE(o.take(v, msg("")).empty());
  // Next expected is 14, so 16 onward wait behind the hole at 14 and 15. This arrival makes
  // kMaxHeld + 1 held versions, which gives the hole up and releases all of them, the first being
  // 16.
  auto due = o.take(16 + RoomOrder::kMaxHeld, msg(""));
  ASSERT_EQ(due.size(), RoomOrder::kMaxHeld + 1);
  EXPECT_EQ(due.front().first, 16);
}

// The fakes only need an identity (person id, name, device key); delivery and closing do nothing
// here.
TEST(CloseOrder, TravelsAsTextAndMatchesItsSockets) {
  struct Fake : Participant {
    using Participant::Participant;
    void deliver(const Message&) override {}
    void close(uint16_t, const std::string&) override {}
  };
  Fake ana("p_ana", "Ana", "key-1"), ben("p_ben", "Ben", "key-2");
  using W = CloseOrder::Who;
  const CloseOrder orders[] = {{W::kRoom, "r1", "", 4003, "room removed"},
                               {W::kPerson, "", "p_ana", 4003, "deleted"},
                               {W::kDevice, "", "key-2", 4003, "linked"},
                               {W::kMember, "r1", "p_ben", 4003, "left"}};
  // Which of (ana in r1, ana in r2, ben in r1) each closes.
  const bool hits[][3] = {
      {true, false, true}, {true, true, false}, {false, false, true}, {false, false, true}};
  for (size_t i = 0; i < std::size(orders); ++i) {
    // Encoding, decoding and encoding again must give the same text, so every field survives the
    // trip. Expected hits: the room order closes both sockets in r1; the person order closes Ana
    // anywhere; the device order closes key-2, which is Ben; the member order closes Ben only in
    // r1.
    auto back = CloseOrder::decode(orders[i].encode());
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->encode(), orders[i].encode());
    EXPECT_EQ(back->matches("r1", ana), hits[i][0]) << i;
    EXPECT_EQ(back->matches("r2", ana), hits[i][1]) << i;
    EXPECT_EQ(back->matches("r1", ben), hits[i][2]) << i;
  }
  // Empty text, a non-object, an unknown or empty "w" and cut-off text all decode to nothing.
  for (const char* bad : {"", "[]", R"({"w":"x"})", R"({"w":""})", "{"})
    EXPECT_FALSE(CloseOrder::decode(bad)) << bad;
}

// Instances joined in memory: what one records or sends waits on the wire for the test to
// hand it to the others, in any order, or lose it; `missed` reads everything ever recorded.
struct Wire {
  // Room → version → text: the record every line reads back through `missed`, standing for what
  // all instances share.
  std::map<std::string, std::map<int64_t, Message>> log;
  struct Line;
  // Each `Line` adds itself on construction and nothing removes it, so the wire must outlive every
  // line that uses it.
  std::vector<Line*> lines;
};

struct Wire::Line : Bus {
  explicit Line(Wire& w) : wire(w) { wire.lines.push_back(this); }
  bool shared() const override { return true; }
  // The log is written at once, so `missed` sees the event immediately. Delivery is only queued on
  // every line, the recorder's own included, until the test pumps or clears it.
  void record(sql::Db&, const RoomEvent& e) override {
    wire.log[e.room][e.v] = e.text;
    for (auto* l : wire.lines) l->waiting.push_back(e);
  }
  // Returns every logged event of the room from version `from` upward, in version order because
  // the map is sorted. Only room, version and text are filled.
  std::vector<RoomEvent> missed(const std::string& room, int64_t from) override {
    std::vector<RoomEvent> out;
    for (auto it = wire.log[room].lower_bound(from); it != wire.log[room].end(); ++it)
      out.push_back({room, it->first, it->second, {}, ""});
    return out;
  }
  // Unlike `record`, this reaches every line at once, the sender's own included.
  void send(const RoomEvent& e) override {
    for (auto* l : wire.lines) l->hand(e);
  }
  void close(const CloseOrder& c) override {
    for (auto* l : wire.lines) l->hear([&](Handlers& h) { h.close(c); });
  }
  // Keeps this line's list for the room and tells the other lines only when it changed. The result
  // is this list followed by the other lines' people not already in it: with Ana on line1 and Ben
  // on line2, either line answers with both.
  nlohmann::json people(const std::string& room, const nlohmann::json& here) override {
    if (present[room] != here) {
      present[room] = here;
      for (auto* l : wire.lines)
        if (l != this) l->hear([&](Handlers& h) { h.presence(room); });
    }
    nlohmann::json all = here;
    for (auto* l : wire.lines)
      if (l != this)
        for (const auto& x : l->present[room])
          if (std::find(all.begin(), all.end(), x) == all.end()) all.push_back(x);
    return all;
  }
  // Passes one event to the room handler the hub gave this line through `hear`.
  void hand(const RoomEvent& e) {
    hear([&](Handlers& h) { h.room(e); });
  }
  // The queue is moved out before handling, so events recorded while handling land in the fresh
  // queue for a later pump instead of this loop. The `clear` makes the moved-from deque certainly
  // empty. `reversed` makes arrival out of order.
  void pump(bool reversed) {
    auto all = std::move(waiting);
    waiting.clear();
    if (reversed) std::reverse(all.begin(), all.end());
    for (auto& e : all) hand(e);
  }

  Wire& wire;
  // Events recorded by any line and not yet delivered to this one; a test clears it to lose them.
  std::deque<RoomEvent> waiting;
  // This line's last reported people per room, merged by the other lines in `people`.
  std::map<std::string, nlohmann::json> present;
};

struct Fake : Participant {
  using Participant::Participant;
  std::vector<std::string> got;
  std::optional<uint16_t> closed;
  void deliver(const Message& m) override { got.push_back(*m); }
  void close(uint16_t code, const std::string&) override { closed = code; }
  // Parses each delivered text and keeps those whose "ev" matches, in delivery order.
  std::vector<json> of(const std::string& ev) const {
    std::vector<json> out;
    for (const auto& g : got)
      if (auto j = json::parse(g); j.value("ev", "") == ev) out.push_back(j);
    return out;
  }
};

class TwoHubs : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::init();
    now = now_ms();
    a = new_device(store, now);
    b = new_device(store, now);
    store.people().set_display_name(a, "Ana");
    store.people().set_display_name(b, "Ben");
    room = store.rooms().create_room(a, published(store, a, now), now)["id"];
    store.rooms().join_room(b, store.rooms().invite(a, room, now)["code"], now);
  }
  // Builds the socket from the person's id, stored display name and device key; the expectation
  // checks the hub accepted it.
  std::shared_ptr<Fake> seat(RoomHub& hub, const Actor& who) {
    auto p = std::make_shared<Fake>(who.person, store.people().display_name(who.person), who.key);
    EXPECT_TRUE(hub.attach(store.rooms().seat(who, room), p));
    return p;
  }
  void set(RoomHub& hub, Fake& p, const std::string& key, int value) {
    hub.handle(room, p, json{{"op", "set"}, {"key", key}, {"value", value}, {"rid", 1}}.dump(),
               now);
  }
  // (version, value) of each "change" event in the order the socket got them.
  static std::vector<std::pair<int64_t, json>> changes(const Fake& p) {
    std::vector<std::pair<int64_t, json>> out;
    for (const auto& c : p.of("change")) out.emplace_back(c["v"], c["value"]);
    return out;
  }

  Settings settings;
  Store store{":memory:", settings};
  Wire wire;
  // Members are built in declaration order: store, then wire, then these lines (which register on
  // the finished wire), then the hubs that take them. They are destroyed in the reverse order.
  Wire::Line line1{wire}, line2{wire};
  // Two instances over one store (the hook goes to whichever hub came last: both record to
  // the same wire).
  RoomHub hub1{store, line1}, hub2{store, line2};
  int64_t now;
  Actor a, b;
  std::string room;
};

TEST_F(TwoHubs, EverySocketSeesEveryChangeInOneOrderWhateverTheWireDoes) {
  auto a1 = seat(hub1, a), b2 = seat(hub2, b), b1 = seat(hub1, b);
  set(hub1, *a1, "x", 1);
  set(hub2, *b2, "x", 2);  // hub2 hasn't heard of 1: it fetches it first
  set(hub2, *b2, "y", 3);
  // Delivers versions 1 to 3 to hub1 in reverse.
  line1.pump(true);  // late and reversed
  set(hub1, *b1, "x", 4);
  hub2.handle(room, *b2, R"({"op":"del","key":"y","rid":5})", now);
  line1.waiting.clear();  // lost: the next change shows hub1 the hole
  set(hub2, *b2, "z", 6);
  // Only 6 reaches hub1 through the wire; 4 and 5 are still in the log that `missed` reads.
  line1.pump(false);
  line2.pump(true);
  // Every socket sees versions 1 to 6 in this order. The del of y at 5 shows as a null value.
  std::vector<std::pair<int64_t, json>> want = {{1, 1}, {2, 2},       {3, 3},
                                                {4, 4}, {5, nullptr}, {6, 6}};
  for (auto* p : {a1.get(), b1.get(), b2.get()}) EXPECT_EQ(changes(*p), want);
}

TEST_F(TwoHubs, ALateSocketIsNotSentWhatItsGreetingShowed) {
  auto a1 = seat(hub1, a), early = seat(hub2, b);
  set(hub1, *a1, "x", 1);
  set(hub1, *a1, "x", 2);
  auto late = seat(hub2, b);  // hub2 hasn't heard either change yet
  // The greeting reads the store, so it already holds the second value.
  EXPECT_EQ(late->of("hello")[0]["items"]["x"]["value"], 2);
  // Versions 2 then 1 reach hub2 after the late socket's greeting already covered them, so the
  // late socket's only change is 3.
  line2.pump(true);
  set(hub1, *a1, "x", 3);
  line2.pump(false);
  EXPECT_EQ(changes(*late), (std::vector<std::pair<int64_t, json>>{{3, 3}}));
  EXPECT_EQ(changes(*early), (std::vector<std::pair<int64_t, json>>{{1, 1}, {2, 2}, {3, 3}}));
}

TEST_F(TwoHubs, PresenceNotesAndClosesReachTheOtherInstance) {
  auto a1 = seat(hub1, a);
  auto b2 = seat(hub2, b);
  // Ben's greeting merges Ana's presence, which line1 reported, with his own.
  EXPECT_EQ(b2->of("hello")[0]["people"].size(), 2u);
  ASSERT_EQ(a1->of("presence").size(), 1u);
  EXPECT_EQ(a1->of("presence")[0]["people"].size(), 2u);
  hub1.handle(room, *a1, R"({"op":"notify","title":"Hi","to":"others","rid":2})", now);
  ASSERT_EQ(b2->of("notify").size(), 1u);
  EXPECT_TRUE(a1->of("notify").empty());
  // The last text Ana got is the reply to rid 2, counting one recipient.
  EXPECT_EQ(json::parse(a1->got.back())["result"]["sent"], 1);
  // Issued on hub1 though Ben's socket is on hub2; Ana stays open and her last presence shows only
  // herself.
  hub1.close({CloseOrder::Who::kMember, room, b.person, kCloseGone, "removed"});
  EXPECT_EQ(b2->closed, kCloseGone);
  EXPECT_FALSE(a1->closed);
  EXPECT_EQ(hub2.sockets(room), 0u);
  EXPECT_EQ(a1->of("presence").back()["people"].size(), 1u);
}

}  // namespace
}  // namespace qv
