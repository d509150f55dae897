// Two buses on one PostgreSQL, as two instances would hold them: run through `scripts/pg run`.
#include "rooms/bus_pg.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

#include "base/util.hpp"
#include "db/db.hpp"

namespace qv {
namespace {

// What one instance hears, with a wait for the next of it.
struct Ear {
  // `mu` guards every field below; each handler appends under it and then notifies `cv`.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RoomEvent> rooms;
  std::vector<CloseOrder> closes;
  std::vector<std::string> presence;
  int resyncs = 0;
  int operator_logs = 0;

  // One handler per kind the bus delivers, in the order Bus::Handlers takes them: room events,
  // close orders, presence changes, resyncs and operator log notices.
  Bus::Handlers handlers() {
    auto note = [this](auto f) {
      std::lock_guard lock(mu);
      f();
      cv.notify_all();
    };
    return {[this, note](const RoomEvent& e) { note([&] { rooms.push_back(e); }); },
            [this, note](const CloseOrder& c) { note([&] { closes.push_back(c); }); },
            [this, note](const std::string& r) { note([&] { presence.push_back(r); }); },
            [this, note] { note([&] { ++resyncs; }); },
            [this, note] { note([&] { ++operator_logs; }); }};
  }
  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    // Gives up after ten seconds and returns the predicate's value, so a lost message fails an
    // assertion instead of hanging the run.
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

class PgBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* u = std::getenv("QV_PG_URL");
    ASSERT_TRUE(u && *u) << "QV_PG_URL is not set: run this through scripts/pg run";
    // Two buses on one database URL stand for two instances; `db` is a plain connection for
    // writing rows and ending sessions directly.
    one = std::make_unique<PgBus>(u);
    two = std::make_unique<PgBus>(u);
    one->listen(ear1.handlers());
    two->listen(ear2.handlers());
    db = std::make_unique<pg::Conn>(u);
  }
  void TearDown() override {
    // Empty handlers stop further deliveries into the ears.
    if (one) one->listen({});
    if (two) two->listen({});
  }
  Ear ear1, ear2;
  std::unique_ptr<PgBus> one, two;
  std::unique_ptr<pg::Conn> db;
};

TEST_F(PgBusTest, NoticesAndClosesReachTheOtherInstanceAndTheSenderAtOnce) {
  std::string big(PgBus::kMaxPayload * 2, 'x');  // travels as a stored row
  for (const std::string& body : {std::string("hi"), big}) {
    RoomEvent e{"r_1", 0, std::make_shared<const std::string>(body), {"p_a", "p_b"}, "n_1"};
    // The count is taken before sending, so the wait below looks for this event alone.
    size_t before = ear2.rooms.size();
    one->send(e);
    {
      std::lock_guard lock(ear1.mu);
      // The sender's own handler runs inside send, so no wait is needed here.
      ASSERT_FALSE(ear1.rooms.empty());  // heard here before send returned
      EXPECT_EQ(*ear1.rooms.back().text, body);
    }
    ASSERT_TRUE(ear2.wait([&] { return ear2.rooms.size() > before; }));
    std::lock_guard lock(ear2.mu);
    EXPECT_EQ(*ear2.rooms.back().text, body);
    EXPECT_EQ(ear2.rooms.back().people, (std::vector<std::string>{"p_a", "p_b"}));
    EXPECT_EQ(ear2.rooms.back().notice, "n_1");
  }
  // A close order travels the other way, from `two` to `one`, and must arrive equal once encoded.
  two->close({CloseOrder::Who::kDevice, "", "ed25519:k", 4003, "device removed"});
  ASSERT_TRUE(ear1.wait([&] { return !ear1.closes.empty(); }));
  EXPECT_EQ(
      ear1.closes[0].encode(),
      (CloseOrder{CloseOrder::Who::kDevice, "", "ed25519:k", 4003, "device removed"}).encode());
  std::lock_guard lock(ear1.mu);
  EXPECT_EQ(ear1.rooms.size(), 2u);  // its own notices once each, not again from the wire
}

TEST_F(PgBusTest, AnOperatorCommandIsHeardEverywhereOnceItCommits) {
  sql::Db op(std::getenv("QV_PG_URL"));  // the command's own process
  {
    sql::Txn t(op);
    // The transaction ends without commit, so the announcement goes with it.
    PgBus::announce_operator(op);
    // Rolled back: nobody hears of it.
  }
  {
    sql::Txn t(op);
    PgBus::announce_operator(op);
    t.commit();
  }
  ASSERT_TRUE(ear1.wait([&] { return ear1.operator_logs > 0; }));
  ASSERT_TRUE(ear2.wait([&] { return ear2.operator_logs > 0; }));
  // Heard once each, the rolled-back one never: a close sent after is heard after it.
  two->close({CloseOrder::Who::kRoom, "r_9", "", 4003, "room removed"});
  ASSERT_TRUE(ear1.wait([&] { return !ear1.closes.empty(); }));
  std::lock_guard lock(ear1.mu);
  // Exactly one operator notice by the time the later close has arrived shows the rolled-back one
  // never went out.
  EXPECT_EQ(ear1.operator_logs, 1);
}

TEST_F(PgBusTest, PeopleAreEveryInstancesAndChangesAreTold) {
  nlohmann::json ana = {{"id", "p_a"}, {"name", "Ana"}}, ben = {{"id", "p_b"}, {"name", "Ben"}};
  using J = nlohmann::json;
  // people(room, local) merges this instance's list with the others' and tells them. Here `one`
  // holds the first person; `two` sending both gets both, the first once; `two` emptying still
  // sees the first from `one`; once `one` empties, both lists are empty.
  EXPECT_EQ(one->people("r_2", J::array({ana})), J::array({ana}));
  ASSERT_TRUE(ear2.wait([&] { return !ear2.presence.empty(); }));
  EXPECT_EQ(two->people("r_2", J::array({ben, ana})), J::array({ben, ana}));  // each person once
  EXPECT_EQ(two->people("r_2", J::array()), J::array({ana}));
  EXPECT_EQ(one->people("r_2", J::array()), J::array());
  EXPECT_EQ(two->people("r_2", J::array()), J::array());
}

TEST_F(PgBusTest, GuessesCountAcrossInstances) {
  PgGuesses g1(*one, 2, 100, 60'000), g2(*two, 2, 100, 60'000);
  int64_t now = 1'000'000;
  // Wrong guesses are shared by person and address. One leaves no wait; after a second on the
  // other instance at now+1000, the wait at now+2000 is 58,000 ms, ending 60,000 ms after the
  // first, and at now+60,000 it is gone.
  g1.wrong("p_x", "10.0.0.1", now);
  EXPECT_EQ(g2.wait("p_x", "10.0.0.1", now), 0);
  g2.wrong("p_x", "10.0.0.1", now + 1000);
  EXPECT_EQ(g1.wait("p_x", "10.0.0.1", now + 2000), 58'000);
  EXPECT_EQ(g1.wait("p_y", "10.0.0.1", now + 2000), 0);    // another person, same address
  EXPECT_EQ(g2.wait("p_x", "10.0.0.1", now + 60'000), 0);  // the window ended
}

TEST_F(PgBusTest, MissedEventsComeFromTheTableInOrderAndALostListenerResyncs) {
  // Rows go in out of order; missed returns those from v 2 up, sorted by v.
  for (int v : {3, 1, 2}) {
    std::string text = "e";
    text += std::to_string(v);
    db->query("INSERT INTO bus_room_events(room_id, v, text, at) VALUES($1, $2, $3, $4)",
              pg::Params().add("r_3").add(v).add(text).add(now_ms()));
  }
  auto got = two->missed("r_3", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].v, 2);
  EXPECT_EQ(*got[1].text, "e3");
  // Ends every other session running LISTEN, so both buses lose their listener and must report a
  // resync.
  db->exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'LISTEN%' AND "
      "pid <> pg_backend_pid()");
  ASSERT_TRUE(ear1.wait([&] { return ear1.resyncs > 0; }));
  ASSERT_TRUE(ear2.wait([&] { return ear2.resyncs > 0; }));
  // And it hears again.
  two->close({CloseOrder::Who::kRoom, "r_3", "", 4003, "room removed"});
  EXPECT_TRUE(ear1.wait([&] { return !ear1.closes.empty(); }));
}

}  // namespace
}  // namespace qv
