// The room object with fake participants, and the hub over a store in memory.
#include "rooms/room.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "rooms/hub.hpp"
#include "rooms/room_socket.hpp"
#include "test_util.hpp"

namespace qv {
namespace {

using namespace qv::testing;

// Stands in for a socket: it keeps every delivered frame and the last close code, so tests can
// read what the hub sent without a network.
struct Fake : Participant {
  using Participant::Participant;
  // Raw text of each frame in the order delivered; `*m` is the payload string that the message
  // points to.
  std::vector<std::string> got;
  // Empty until close is called; after that it holds the code it was given.
  std::optional<uint16_t> closed;
  void deliver(const Message& m) override { got.push_back(*m); }
  void close(uint16_t code, const std::string&) override { closed = code; }
  // Parses every frame, so call it only when all frames are JSON. DeliversToEachSocketInTurn reads
  // `got` directly because "only b" would not parse.
  std::vector<json> all() const {
    std::vector<json> out;
    for (const auto& g : got) out.push_back(json::parse(g));
    return out;
  }
  // Frames without an "ev" field, such as replies carrying a rid, fall to the "" default and are
  // skipped.
  std::vector<json> of(const std::string& ev) const {
    std::vector<json> out;
    for (auto& j : all())
      if (j.value("ev", "") == ev) out.push_back(j);
    return out;
  }
};

// The random suffix gives each fake its own device key, so two fakes for one person count as two
// devices.
std::shared_ptr<Fake> fake(const std::string& person, const std::string& name = "") {
  return std::make_shared<Fake>(person, name, "key-" + person + random_id("", 4));
}

// join reports true only for a person's first socket, and leave reports true only for their last.
TEST(Room, PresenceChangesOnlyWithAPersonsFirstAndLastSocket) {
  Room room;
  auto a1 = fake("a", "Ana"), a2 = fake("a", "Ana"), b = fake("b", "Ben");
  EXPECT_TRUE(room.join(a1));
  // a2 is person a's second socket, so the people list does not change.
  EXPECT_FALSE(room.join(a2));
  EXPECT_TRUE(room.join(b));
  // One entry per person, not per socket, even though a has two sockets.
  EXPECT_EQ(room.people(), json::parse(R"([{"id":"a","name":"Ana"},{"id":"b","name":"Ben"}])"));
  // a2 still holds person a in the room.
  EXPECT_FALSE(room.leave(a1.get()));
  EXPECT_TRUE(room.leave(a2.get()));
  EXPECT_FALSE(room.leave(a2.get()));  // not there any more
  EXPECT_EQ(room.people(), json::parse(R"([{"id":"b","name":"Ben"}])"));
}

TEST(Room, DeliversToEachSocketInTurn) {
  Room room;
  auto a = fake("a"), b = fake("b");
  room.join(a);
  room.join(b);
  // Each message is a shared, immutable string, so one payload is handed to every socket.
  for (int i = 0; i < 3; ++i) room.deliver(std::make_shared<const std::string>(std::to_string(i)));
  // The predicate is checked against each participant; only b matches.
  room.deliver_if(std::make_shared<const std::string>("only b"),
                  [](const Participant& p) { return p.person() == "b"; });
  // a received the three broadcasts in send order and nothing of the filtered one.
  EXPECT_EQ(a->got, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(b->got, (std::vector<std::string>{"0", "1", "2", "only b"}));
}

// Three devices with names; a creates the room over a published cart, and b and c join with one
// invite code.
class Hub : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initialised before any device key is made.
    crypto::init();
    now = now_ms();
    a = new_device(store, now);
    b = new_device(store, now);
    c = new_device(store, now);
    store.people().set_display_name(a, "Ana");
    store.people().set_display_name(b, "Ben");
    store.people().set_display_name(c, "Cy");
    cart = published(store, a, now);
    room = store.rooms().create_room(a, cart, now)["id"];
    std::string code = store.rooms().invite(a, room, now)["code"];
    store.rooms().join_room(b, code, now);
    store.rooms().join_room(c, code, now);
  }
  // Builds a fake carrying the person's stored display name and attaches it through that person's
  // seat; a refusal fails the test.
  std::shared_ptr<Fake> seat(const Actor& who) {
    auto p = std::make_shared<Fake>(who.person, store.people().display_name(who.person), who.key);
    EXPECT_TRUE(hub.attach(store.rooms().seat(who, room), p));
    return p;
  }
  // After send, the last frame is the reply, because the changes a request causes arrive before
  // it.
  json reply(Fake& p) { return json::parse(p.got.back()); }
  // Every request uses the fixture's fixed `now`; time moves only where a test passes another
  // value.
  void send(Fake& p, const json& req) { hub.handle(room, p, req.dump(), now); }

  // Members are built in declaration order: the store reads settings and the hub holds the store,
  // so this order must stay.
  Settings settings;
  // The store is in memory and fresh for each test.
  Store store{":memory:", settings};
  RoomHub hub{store};
  int64_t now;
  Actor a, b, c;
  std::string cart, room;
};

// The newcomer's first frame is "hello" with the current items, itself and the people. Only those
// already present get a "presence" list.
TEST_F(Hub, GreetsWithTheFullStateFirstAndTellsTheOthers) {
  auto pa = seat(a);
  // The write happens before b arrives, so b's hello must carry state written earlier.
  send(*pa, {{"op", "set"}, {"key", "milk"}, {"value", {{"qty", 2}}}, {"rid", 1}});
  auto pb = seat(b);
  json hello = pb->all().front();
  EXPECT_EQ(hello["ev"], "hello");
  EXPECT_EQ(hello["items"]["milk"]["value"], json({{"qty", 2}}));
  EXPECT_EQ(hello["items"]["milk"]["by"], a.person);
  EXPECT_EQ(hello["me"], json({{"id", b.person}, {"name", "Ben"}}));
  // a and b only; c is never seated here.
  EXPECT_EQ(hello["people"].size(), 2u);
  ASSERT_EQ(pa->of("presence").size(), 1u);
  // Ben comes second, after Ana, who was seated first.
  EXPECT_EQ(pa->of("presence")[0]["people"][1]["name"], "Ben");
  // The arriving socket learns who is present from hello alone.
  EXPECT_TRUE(pb->of("presence").empty());
}

TEST_F(Hub, EveryChangeReachesEverySocketInOneOrderBeforeTheReply) {
  auto pa = seat(a), pb = seat(b), pc = seat(c);
  // Versions are numbered across the whole room: this set is v 1, c's set is v 2 and the delete is
  // v 3.
  send(*pb, {{"op", "set"}, {"key", "k"}, {"value", 1}, {"rid", 7}});
  send(*pc, {{"op", "set"}, {"key", "k"}, {"value", 2}, {"rid", 8}});
  send(*pb, {{"op", "del"}, {"key", "k"}, {"rid", 9}});
  for (auto* p : {pa.get(), pb.get(), pc.get()}) {
    auto changes = p->of("change");
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0]["v"], 1);
    EXPECT_EQ(changes[1]["value"], 2);
    EXPECT_EQ(changes[1]["by"], c.person);
    // A delete takes a version of its own, just as a set does.
    EXPECT_EQ(changes[2]["deleted"], true);
    EXPECT_EQ(changes[2]["v"], 3);
  }
  // The writer sees its change, then its reply.
  auto got = pb->all();
  // Gives the index of the frame with that rid, or got.size() if there is none, so a missing reply
  // makes the ordering check fail.
  auto at = [&](int rid) {
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].value("rid", 0) == rid) return i;
    return got.size();
  };
  auto first_change = std::find_if(got.begin(), got.end(),
                                   [](const json& j) { return j.value("ev", "") == "change"; });
  // b's own change to k came before the reply to request 7.
  EXPECT_LT(static_cast<size_t>(first_change - got.begin()), at(7));
  EXPECT_EQ(got[at(7)]["ok"], true);
  EXPECT_EQ(got[at(7)]["result"]["v"], 1);
  // The final delete leaves the room with no items.
  EXPECT_TRUE(store.rooms().room_items(room).empty());
}

TEST_F(Hub, NotifiesOthersOrAllButNeverWhoBlockedTheSender) {
  auto pa = seat(a), pb = seat(b), pc = seat(c);
  // c blocks b, so nothing b sends reaches c.
  store.people().block(c, b.person, now);
  send(*pb, {{"op", "notify"},
             {"title", "At the shop"},
             {"body", "2 left"},
             {"to", "others"},
             {"rid", 1}});
  // "others" leaves out the sender and c, who blocked b, so only a is counted.
  EXPECT_EQ(reply(*pb)["result"]["sent"], 1);
  EXPECT_EQ(pa->of("notify").size(), 1u);
  EXPECT_EQ(pa->of("notify")[0]["from"]["name"], "Ben");
  EXPECT_TRUE(pb->of("notify").empty());
  EXPECT_TRUE(pc->of("notify").empty());
  // "all" includes the sender, but c still gets nothing.
  send(*pb, {{"op", "notify"}, {"title", "All"}, {"to", "all"}, {"rid", 2}});
  EXPECT_EQ(pb->of("notify").size(), 1u);
  EXPECT_TRUE(pc->of("notify").empty());
  // "everyone" is not an accepted target, so the request fails.
  send(*pb, {{"op", "notify"}, {"title", "x"}, {"to", "everyone"}, {"rid", 3}});
  EXPECT_EQ(reply(*pb)["ok"], false);
}

TEST_F(Hub, RemindersFireAtTheirTimeToMembersOnly) {
  auto pa = seat(a), pb = seat(b), pc = seat(c);
  // c blocks the reminder's author, so the reminder must skip c.
  store.people().block(c, a.person, now);
  send(*pa, {{"op", "remind"},
             {"at", iso_time(now + 60'000)},
             {"title", "Shop"},
             {"body", ""},
             {"rid", 1}});
  std::string id = reply(*pa)["result"]["id"];
  // A member other than the author can list the room's reminders.
  send(*pb, {{"op", "reminders"}, {"rid", 2}});
  EXPECT_EQ(reply(*pb)["result"][0]["id"], id);
  // One second before the due time nothing fires.
  hub.fire_due(now + 59'000);
  EXPECT_TRUE(pb->of("notify").empty());
  // A reminder fires when the given time equals its due time.
  hub.fire_due(now + 60'000);
  ASSERT_EQ(pb->of("notify").size(), 1u);
  EXPECT_EQ(pb->of("notify")[0]["reminder"], id);
  // The author gets the reminder as well.
  EXPECT_EQ(pa->of("notify").size(), 1u);
  EXPECT_TRUE(pc->of("notify").empty());
  // A reminder already fired is not sent again at a later tick.
  hub.fire_due(now + 120'000);
  EXPECT_EQ(pb->of("notify").size(), 1u);  // fired once
  // A time that is not in RFC 3339 form is refused with this exact message.
  send(*pa, {{"op", "remind"}, {"at", "6pm"}, {"title", "x"}, {"rid", 3}});
  EXPECT_EQ(reply(*pa)["error"], "`at` must be an RFC 3339 time.");
}

TEST_F(Hub, BadFramesAreDroppedAndUnknownRequestsAnswered) {
  auto pa = seat(a);
  size_t before = pa->got.size();
  // Bad JSON, a frame with no rid and a frame with a negative rid are all dropped with no answer,
  // because there is no usable rid to reply to.
  hub.handle(room, *pa, "{not json", now);
  hub.handle(room, *pa, R"({"op":"set","key":"x","value":1})", now);  // no rid
  hub.handle(room, *pa, R"({"op":"set","key":"x","value":1,"rid":-1})", now);
  EXPECT_EQ(pa->got.size(), before);
  // An unknown op still gets a reply, marked failed and tagged with its rid.
  send(*pa, {{"op", "fly"}, {"rid", 4}});
  EXPECT_EQ(reply(*pa)["ok"], false);
  EXPECT_EQ(reply(*pa)["rid"], 4);
  // A 300-character key is refused and nothing is stored.
  send(*pa, {{"op", "set"}, {"key", std::string(300, 'k')}, {"value", 1}, {"rid", 5}});
  EXPECT_EQ(reply(*pa)["ok"], false);
  EXPECT_TRUE(store.rooms().room_items(room).empty());
}

TEST(HubFrames, FramesOfOneReadAreAnsweredEachAndARefusalStopsNoOther) {
  crypto::init();
  Settings settings;
  // Two 120-character values together exceed 200 bytes, so only one of them can be held at a time.
  settings.room_bytes = 200;
  Store store{":memory:", settings};
  RoomHub hub{store};
  int64_t now = now_ms();
  Actor a = new_device(store, now);
  std::string room = store.rooms().create_room(a, published(store, a, now), now)["id"];
  auto p = std::make_shared<Fake>(a.person, "Ana", a.key);
  ASSERT_TRUE(hub.attach(store.rooms().seat(a, room), p));
  // Each helper returns one frame of text, so a batch is a list of strings as read from one
  // socket.
  auto set = [](const std::string& key, const std::string& value, int rid) {
    return json{{"op", "set"}, {"key", key}, {"value", value}, {"rid", rid}}.dump();
  };
  auto del = [](const std::string& key, int rid) {
    return json{{"op", "del"}, {"key", key}, {"rid", rid}}.dump();
  };
  std::string half(120, 'x');
  // Maps each rid to its reply across everything delivered so far; the check fails if any rid is
  // answered twice.
  auto replies = [&] {
    std::map<int, json> out;
    for (auto& j : p->all()) {
      if (j.contains("rid")) {
        EXPECT_TRUE(out.emplace(j["rid"].get<int>(), j).second);
      }
    }
    return out;
  };
  // The third write passes the room's bytes: it alone is refused.
  hub.handle(room, *p,
             {set("k", "1", 1), set("big", half, 2), set("big2", half, 3), "{not json", del("k", 4),
              del("none", 5), set(std::string(300, 'k'), "1", 6)},
             now);
  auto r = replies();
  // Seven frames give six replies: the malformed frame has no rid and gets no answer.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[1]["result"]["v"], 1);
  EXPECT_EQ(r[2]["result"]["v"], 2);
  // The refused write stops nothing: rid 4 after it still runs.
  EXPECT_EQ(r[3]["ok"], false);
  // The refused write used no version, so this delete takes 3.
  EXPECT_EQ(r[4]["result"], json({{"key", "k"}, {"v", 3}, {"deleted", true}}));
  // Deleting a missing key reports false and takes no version.
  EXPECT_EQ(r[5]["result"], json({{"key", "none"}, {"deleted", false}}));
  EXPECT_EQ(r[6]["ok"], false);
  // Writes that all fit go in together, in order, with a request between them.
  hub.handle(room, *p,
             {set("a", "1", 7), del("big", 8), json{{"op", "reminders"}, {"rid", 9}}.dump(),
              set("a", "2", 10)},
             now);
  r = replies();
  // Versions continue from the first batch.
  EXPECT_EQ(r[7]["result"]["v"], 4);
  // Deleting "big" frees room's bytes, and the delete takes v 5.
  EXPECT_EQ(r[8]["result"]["v"], 5);
  // The reminders request between writes is answered, and the writes around it keep their order.
  EXPECT_EQ(r[9]["ok"], true);
  EXPECT_EQ(r[10]["result"]["v"], 6);
  std::vector<std::pair<int64_t, std::string>> changes;
  for (auto& c : p->of("change")) changes.emplace_back(c["v"], c["key"]);
  EXPECT_EQ(changes, (std::vector<std::pair<int64_t, std::string>>{
                         {1, "k"}, {2, "big"}, {3, "k"}, {4, "a"}, {5, "big"}, {6, "a"}}));
  // k and big were deleted and big2 never stored, so only "a" remains. Its value is kept as JSON
  // text, hence the quotes.
  auto items = store.rooms().room_items(room);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value, "\"2\"");
}

TEST_F(Hub, ACrowdArrivingHearsOneListPerMomentAndEveryoneEndsWithTheWholeList) {
  std::string code = store.rooms().invite(a, room, now)["code"];
  std::vector<std::shared_ptr<Fake>> crowd{seat(a), seat(b), seat(c)};
  // With a, b and c this makes 120 sockets.
  const int more = 117;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < more; ++i) {
    Actor x = new_device(store, now);
    store.rooms().join_room(x, code, now);
    crowd.push_back(seat(x));
  }
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  // Each list only to the sockets already there while the room is small; then one per moment.
  size_t bound =
      RoomHub::kPresenceCrowd + static_cast<size_t>(took.count() / RoomHub::kPresenceQuiet) + 2;
  EXPECT_LE(crowd[0]->of("presence").size(), bound) << took.count() << " ms";
  // Fewer lists than later arrivals shows that arrivals were batched.
  EXPECT_LT(crowd[0]->of("presence").size(), crowd.size() - 1);
  // Sends any presence list still owed.
  hub.flush_presence();
  for (auto& p : crowd) {
    auto lists = p->of("presence");
    // A socket that got no later list knows the people only from its hello.
    json last = lists.empty() ? p->of("hello").at(0)["people"] : lists.back()["people"];
    EXPECT_EQ(last.size(), crowd.size());
  }
  size_t got = crowd[0]->got.size();
  hub.flush_presence();  // nothing more is owed
  EXPECT_EQ(crowd[0]->got.size(), got);
}

TEST_F(Hub, AFrozenRoomGreetsThenClosesAsPausedAndRefusesWrites) {
  auto pa = seat(a);
  send(*pa, {{"op", "set"}, {"key", "k"}, {"value", 1}, {"rid", 1}});
  // The freeze is recorded in the store; close_here then closes this hub's sockets in the room
  // with the given code.
  store.operator_log().freeze(room, now);
  hub.close_here(room, kClosePaused, "paused");
  EXPECT_EQ(pa->closed, kClosePaused);
  auto late = std::make_shared<Fake>(b.person, "Ben", b.key);
  // A socket attached after the freeze is still greeted with hello and the current items, then
  // closed at once.
  hub.attach(store.rooms().seat(b, room), late);
  EXPECT_EQ(late->all().front()["items"]["k"]["value"], 1);
  EXPECT_EQ(late->closed, kClosePaused);
  // No socket stays attached to a frozen room.
  EXPECT_EQ(hub.sockets(room), 0u);
  // Writes to a frozen room are refused.
  send(*late, {{"op", "set"}, {"key", "k"}, {"value", 2}, {"rid", 2}});
  EXPECT_EQ(reply(*late)["ok"], false);
}

TEST_F(Hub, ClosingAPersonsSocketsTellsTheRest) {
  auto pa = seat(a), pb = seat(b), pb2 = seat(b);
  // Targets person b; both of b's sockets close, and a is sent a presence list without b.
  hub.close({CloseOrder::Who::kPerson, "", b.person, kCloseGone, "gone"});
  EXPECT_EQ(pb->closed, kCloseGone);
  EXPECT_EQ(pb2->closed, kCloseGone);
  EXPECT_FALSE(pa->closed);
  EXPECT_EQ(pa->of("presence").back()["people"].size(), 1u);
}

TEST(Room, AdmitsSocketsWithinEachBoundAndAlwaysTheOwner) {
  // The two m1 sockets joined below fill the device bound and the address bound for 10.0.0.1.
  SocketLimits lim{3, 2, 3, 2};  // room, device, person, address
  auto sock = [](const std::string& person, const std::string& key, const std::string& address,
                 bool owner = false) {
    // This constructor also takes an address and an owner flag.
    return std::make_shared<Fake>(person, "", key, address, owner);
  };
  Room room;
  room.join(sock("m", "m1", "10.0.0.1"));
  room.join(sock("m", "m1", "10.0.0.1"));
  struct Case {
    const char* what;
    std::shared_ptr<Fake> p;
    Admission want;
  } first[] = {
      {"the same device a third time", sock("m", "m1", "10.0.0.9"), Admission::kDeviceFull},
      {"another device of that person, same address", sock("m", "m2", "10.0.0.1"),
       Admission::kAddressFull},
      {"another device of that person elsewhere", sock("m", "m2", "10.0.0.2"), Admission::kIn},
      {"a fresh key from the same address", sock("x", "x1", "10.0.0.1"), Admission::kAddressFull},
      {"the owner from the same address", sock("o", "o1", "10.0.0.1", true), Admission::kIn},
  };
  // admit only checks and never joins, so every case is judged against the same two sockets.
  for (const auto& c : first) EXPECT_EQ(room.admit(*c.p, lim), c.want) << c.what;
  // Person m now has 3 sockets and the room has 3, reaching both the person and the room bound.
  room.join(sock("m", "m2", "10.0.0.2"));
  // Both the person and the room bound are reached, yet the answer is kPersonFull, so the person
  // bound is checked first.
  EXPECT_EQ(room.admit(*sock("m", "m3", "10.0.0.3"), lim), Admission::kPersonFull);
  EXPECT_EQ(room.admit(*sock("y", "y1", "10.0.0.4"), lim), Admission::kRoomFull);
  // However full the room, the owner's own sockets come in, each device within its bound.
  room.join(sock("o", "o1", "10.0.0.1", true));
  room.join(sock("o", "o1", "10.0.0.1", true));
  EXPECT_EQ(room.admit(*sock("o", "o2", "10.0.0.1", true), lim), Admission::kIn);
  // A third socket on device o1 passes the device bound of 2, even for the owner.
  EXPECT_EQ(room.admit(*sock("o", "o1", "10.0.0.5", true), lim), Admission::kDeviceFull);
}

TEST_F(Hub, ASocketThatDoesntFitIsToldNothing) {
  // Limits in the order room, device, person, address, so this hub admits one socket before the
  // room is full.
  RoomHub small{store, {1, 4, 8, 16}};
  auto p1 = std::make_shared<Fake>(b.person, "", b.key, "10.0.0.1");
  auto p2 = std::make_shared<Fake>(c.person, "", c.key, "10.0.0.2");
  auto owner = std::make_shared<Fake>(a.person, "", a.key, "10.0.0.3", true);
  EXPECT_TRUE(small.attach(store.rooms().seat(b, room), p1));
  EXPECT_FALSE(small.attach(store.rooms().seat(c, room), p2));
  // A refused socket receives no frames at all.
  EXPECT_TRUE(p2->got.empty());
  // The owner is admitted past the room bound.
  EXPECT_TRUE(small.attach(store.rooms().seat(a, room), owner));
  EXPECT_TRUE(store.rooms().seat(a, room).owner);
  EXPECT_FALSE(store.rooms().seat(b, room).owner);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Framing, HandshakeAnswerAndHeaders) {
  // The example of the WebSocket standard.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Turns the header into unsigned bytes so it compares with the literals.
  auto bytes = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
  // 0x81 is FIN plus opcode 1 (text); 125 still fits in the 7-bit length.
  EXPECT_EQ(bytes(ws::frame_header(1, 125)), (std::vector<unsigned char>{0x81, 125}));
  // 126 marks a 16-bit big-endian length that follows.
  EXPECT_EQ(bytes(ws::frame_header(1, 126)), (std::vector<unsigned char>{0x81, 126, 0, 126}));
  // 65535 is the largest 16-bit length; opcode 8 (close) gives 0x88.
  EXPECT_EQ(bytes(ws::frame_header(8, 65535)), (std::vector<unsigned char>{0x88, 126, 0xFF, 0xFF}));
  // 65536 needs marker 127 and an 8-byte big-endian length.
  EXPECT_EQ(bytes(ws::frame_header(1, 65536)),
            (std::vector<unsigned char>{0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
}

}  // namespace
}  // namespace qv
