// Notices on a database in memory: who waits for them, and when they go.
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace qv {
namespace {

using namespace qv::testing;

Settings keep_a_minute() {
  crypto::init();
  Settings s;
  s.notice_keep = 60'000;
  s.notify_per_minute = 1000;  // the floods below would pass the usual rate
  return s;
}

class NoticesTest : public ::testing::Test {
 protected:
  NoticesTest() {
    owner = new_device(store, now);
    member = new_device(store, now);
    room = store.rooms().create_room(owner, published(store, owner, now), now)["id"];
    store.rooms().join_room(member, store.rooms().invite(owner, room, now)["code"], now);
  }

  // Links a new device of `role` to the person of `a`.
  Actor linked(const Actor& a, const std::string& role) {
    Actor d = new_device(store, now);
    json link = store.people().create_link(a, now);
    json claim = store.people().claim_link(d, {{"code", link["code"]}, {"role", role}}, now);
    store.people().approve_link(a, claim["id"], now);
    return store.people().authenticate(d.key, now);
  }

  std::vector<std::string> ids(const Actor& a, int64_t at) {
    std::vector<std::string> out;
    json waiting = store.rooms().waiting_notices(a, at);
    for (const auto& n : waiting["notices"]) out.push_back(n["id"]);
    return out;
  }

  Settings settings = keep_a_minute();
  Store store{":memory:", settings};
  int64_t now = 1'800'000'000'000;
  Actor owner, member;
  std::string room;
};

TEST_F(NoticesTest, AnAgentNeverWaitsAndTheKeepingTimeEndsWhatStillWaits) {
  Actor agent = linked(owner, "agent");
  ASSERT_TRUE(agent.agent());
  Notice had = store.rooms().add_notice(room, "notify", "A", "", member.person, false, now);
  Notice kept = store.rooms().add_notice(room, "notify", "B", "", member.person, false, now + 1);
  EXPECT_EQ(had.people, std::unordered_set<std::string>{owner.person});
  EXPECT_TRUE(store.rooms().waiting_notices(agent, now)["notices"].empty());
  store.rooms().notices_seen(owner, {had.id});
  EXPECT_EQ(ids(owner, now), std::vector<std::string>{kept.id});
  // The first went when the owner's one full device had it; the second goes with the time.
  EXPECT_EQ(store.rooms().prune_notices(now + settings.notice_keep), 0u);
  EXPECT_EQ(ids(owner, now + settings.notice_keep + 1), std::vector<std::string>{});
  EXPECT_EQ(store.rooms().prune_notices(now + settings.notice_keep + 1), 1u);
  EXPECT_EQ(ids(owner, now), std::vector<std::string>{});
}

TEST_F(NoticesTest, EachFullDeviceWaitsOnItsOwn) {
  Actor laptop = linked(member, "full");
  store.rooms().add_reminder(room, now + 10, "Groceries", "Anything to add?", owner.person, now);
  EXPECT_TRUE(store.rooms().fire_reminders(now + 9).empty());
  auto fired = store.rooms().fire_reminders(now + 10);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_TRUE(store.rooms().fire_reminders(now + 10).empty());
  const Notice& n = fired[0];
  EXPECT_EQ(n.at, now + 10);
  EXPECT_EQ(n.people, (std::unordered_set<std::string>{owner.person, member.person}));
  // The phone had it live; the laptop and the owner still wait.
  store.rooms().notice_had(n.id, {member.key});
  EXPECT_EQ(ids(member, now + 20), std::vector<std::string>{});
  EXPECT_EQ(ids(laptop, now + 20), std::vector<std::string>{n.id});
  EXPECT_EQ(ids(owner, now + 20), std::vector<std::string>{n.id});
  // A removed device no longer keeps it: once the owner had it, it is gone before its time.
  store.people().remove_device(member, laptop.key, now + 20);
  store.rooms().notices_seen(owner, {n.id});
  EXPECT_EQ(store.rooms().prune_notices(now + 10 * settings.notice_keep), 0u);
}

TEST_F(NoticesTest, ADeviceKeepsItsNewestFiveHundredAsEachIsMade) {
  Actor laptop = linked(owner, "full");
  std::vector<std::string> made;
  for (int i = 0; i < 502; ++i)
    made.push_back(
        store.rooms().add_notice(room, "notify", "n", "", member.person, false, now + i).id);
  // Before any sweep: the two oldest are gone for both devices, and with them their notices.
  for (const Actor& d : {owner, laptop}) {
    auto first = ids(d, now + 502);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], made[2]);
  }
  EXPECT_EQ(store.rooms().prune_notices(now + 502), 0u);
  // A device that had some makes room only for itself.
  store.rooms().notices_seen(laptop, {made[2], made[3]});
  store.rooms().add_notice(room, "notify", "n", "", member.person, false, now + 502);
  EXPECT_EQ(ids(owner, now + 503)[0], made[3]);
  EXPECT_EQ(ids(laptop, now + 503)[0], made[4]);
}

TEST(NoticeRate, AMemberSendsAFewNotificationsAMinuteInEachRoom) {
  Settings settings = keep_a_minute();
  settings.notify_per_minute = 2;
  Store store{":memory:", settings};
  int64_t now = 1'800'000'000'000;
  Actor owner = new_device(store, now), member = new_device(store, now);
  std::string cart = published(store, owner, now);
  std::string room = store.rooms().create_room(owner, cart, now)["id"];
  std::string other = store.rooms().create_room(owner, cart, now)["id"];
  for (const auto& r : {room, other})
    store.rooms().join_room(member, store.rooms().invite(owner, r, now)["code"], now);
  auto send = [&](const std::string& r, const Actor& from, int64_t at) {
    return status_of(
        [&] { store.rooms().add_notice(r, "notify", "Hi", "", from.person, false, at); });
  };
  EXPECT_EQ(send(room, member, now), 0);
  EXPECT_EQ(send(room, member, now + 30'000), 0);
  std::string code;
  EXPECT_EQ(status_of(
                [&] {
                  store.rooms().add_notice(room, "notify", "Hi", "", member.person, false,
                                           now + 59'999);
                },
                &code),
            429);
  EXPECT_EQ(code, "too_many");
  // Other members, other rooms and reminders count apart; a refused one isn't counted.
  EXPECT_EQ(send(room, owner, now + 59'999), 0);
  EXPECT_EQ(send(other, member, now + 59'999), 0);
  store.rooms().add_notice(room, "reminder", "Hi", "", member.person, true, now + 59'999);
  // The window slides: one a minute after the first.
  EXPECT_EQ(send(room, member, now + 60'000), 0);
  EXPECT_EQ(send(room, member, now + 60'001), 429);
  EXPECT_EQ(send(room, member, now + 90'000), 0);
}

}  // namespace
}  // namespace qv
