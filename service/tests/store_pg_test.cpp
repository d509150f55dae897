// Two stores on one PostgreSQL database, as two instances hold them: signed requests and what an
// instance remembers of people. Run through `scripts/pg run`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/crypto.hpp"
#include "base/util.hpp"
#include "db/pg.hpp"
#include "store/store.hpp"
#include "test_util.hpp"

namespace qv {
namespace {

using qv::testing::status_of;

std::string new_key() { return "ed25519:" + crypto::b64url_encode(crypto::random_bytes(32)); }
std::string new_nonce() { return crypto::b64url_encode(crypto::random_bytes(16)); }

// A database of its own for each test, dropped after.
class StorePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::init();
    const char* u = std::getenv("QV_PG_URL");
    ASSERT_TRUE(u && *u) << "QV_PG_URL is not set: run this through scripts/pg run";
    admin = std::make_unique<pg::Conn>(u);
    name = "qv_store_" + random_id("", 10);
    admin->exec(("CREATE DATABASE " + name).c_str());
    std::string base = u;
    url = base.substr(0, base.rfind('/') + 1) + name;
    one = std::make_unique<Store>(url, settings);
    two = std::make_unique<Store>(url, settings);
  }
  void TearDown() override {
    one.reset();
    two.reset();
    if (admin) admin->exec(("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str());
  }

  Actor admit(Store& s, const std::string& key, int64_t at) {
    return s.people().admit(key, new_nonce(), at / 1000 + 300, at);
  }
  json profile(Store& s, const std::string& key, int64_t at) {
    return json::parse(s.people().profile(admit(s, key, at)));
  }

  Settings settings;
  std::unique_ptr<pg::Conn> admin;
  std::string name, url;
  std::unique_ptr<Store> one, two;
  int64_t now = 1'800'000'000'000;
};

TEST_F(StorePgTest, ANonceAcceptedByOneInstanceIsRefusedByEveryInstanceUntilItExpires) {
  std::string key = new_key(), nonce = new_nonce();
  int64_t expires = now / 1000 + 300;
  Actor a = one->people().admit(key, nonce, expires, now);
  std::string code;
  EXPECT_EQ(status_of([&] { two->people().admit(key, nonce, expires, now); }, &code), 401);
  EXPECT_EQ(code, "replayed");
  EXPECT_EQ(status_of([&] { one->people().admit(key, nonce, expires, now); }, &code), 401);
  // The other instance finds the person the first one made for this key.
  EXPECT_EQ(admit(*two, key, now).person, a.person);
  // Forgotten once its window has passed, and not before.
  one->sweep(now + 299'000);
  EXPECT_EQ(status_of([&] { two->people().admit(key, nonce, expires, now); }), 401);
  one->sweep(now + 301'000);
  EXPECT_EQ(two->people().admit(key, nonce, expires, now).person, a.person);
}

TEST_F(StorePgTest, AProfileSeenByOneInstanceFollowsChangesMadeOnTheOther) {
  std::string key = new_key(), other = new_key();
  Actor a = admit(*one, key, now);
  EXPECT_EQ(profile(*one, key, now)["person"]["display_name"], "");
  EXPECT_EQ(profile(*one, key, now)["person"]["display_name"], "");  // as remembered

  two->people().set_display_name(a, "Ana");
  EXPECT_EQ(profile(*one, key, now)["person"]["display_name"], "Ana");

  // A second device linked through the other instance shows on this one's next answer.
  Actor b = admit(*two, other, now);
  json link = two->people().create_link(admit(*two, key, now), now);
  two->people().claim_link(b, {{"secret", link["secret"]}, {"device_name", "Laptop"}}, now);
  two->people().approve_link(admit(*two, key, now), link["id"], now);
  json p = profile(*one, key, now);
  ASSERT_EQ(p["devices"].size(), 2u);
  EXPECT_EQ(p["devices"][p["devices"][0]["key"] == other ? 0 : 1]["name"], "Laptop");
  EXPECT_EQ(p["device"], key);
  EXPECT_EQ(profile(*one, other, now)["device"], other);  // the signer's own, not the remembered

  // Removed on one instance: refused at once on the other, and gone from the list there.
  one->people().remove_device(admit(*one, key, now), other, now);
  std::string code;
  EXPECT_EQ(status_of([&] { admit(*two, other, now); }, &code), 401);
  EXPECT_EQ(code, "device_removed");
  EXPECT_EQ(profile(*two, key, now)["devices"].size(), 1u);
}

TEST_F(StorePgTest, LastSeenIsWrittenOnceAMinuteAndShownAtOnce) {
  std::string key = new_key();
  admit(*one, key, now);
  EXPECT_EQ(profile(*one, key, now)["devices"][0]["last_seen_at"], iso_time(now));
  EXPECT_EQ(profile(*two, key, now + 30'000)["devices"][0]["last_seen_at"], iso_time(now));
  EXPECT_EQ(profile(*one, key, now + 61'000)["devices"][0]["last_seen_at"], iso_time(now + 61'000));
  EXPECT_EQ(profile(*two, key, now + 62'000)["devices"][0]["last_seen_at"], iso_time(now + 61'000));
}

// Writers on two instances, four threads each, race to upload versions while only five fit:
// every check counts what the others have written, so exactly five get in.
TEST_F(StorePgTest, ParallelUploadsOnTwoInstancesNeverPassTheQuota) {
  const std::vector<zip::File> package = {{"index.html", std::string(1000, 'x')},
                                          {"icon.svg", "<svg/>"}};
  const int64_t size = 1006;
  settings.quota_bytes = 5 * size + size / 2;
  auto a = std::make_unique<Store>(url, settings), b = std::make_unique<Store>(url, settings);
  Actor me = testing::new_device(*a, now);
  std::string cart = a->carts().create_cart(me, "Race", now)["id"];
  std::atomic<int> in{0}, refused{0}, other{0};
  std::vector<std::thread> writers;
  for (Store* s : {a.get(), b.get()})
    for (int i = 0; i < 4; ++i)
      writers.emplace_back([&, s] {
        for (int n = 0; n < 3; ++n) {
          std::string code;
          int status = -1;
          try {
            status = status_of([&] { s->carts().add_version(me, cart, package, now); }, &code);
          } catch (const std::exception&) {
            // counted as other below: two versions given one number, say
          }
          if (status == 0)
            ++in;
          else if (status == 413 && code == "quota")
            ++refused;
          else
            ++other;
        }
      });
  for (auto& w : writers) w.join();
  EXPECT_EQ(in, 5);
  EXPECT_EQ(refused, 19);
  EXPECT_EQ(other, 0);
  auto kept = pg::Conn(url).query(
      "SELECT COUNT(*), SUM(size_bytes) FROM versions WHERE cart_id = $1", pg::Params().add(cart));
  EXPECT_EQ(kept.i64(0, 0), 5);
  EXPECT_EQ(kept.i64(0, 1), 5 * size);
}

// A member's notifications count across instances, and a device's waiting notices keep their
// bound whichever instance made them.
TEST_F(StorePgTest, NotificationsKeepTheirRateAndBoundAcrossInstances) {
  settings.notify_per_minute = 3;
  auto a = std::make_unique<Store>(url, settings), b = std::make_unique<Store>(url, settings);
  Actor owner = testing::new_device(*a, now), member = testing::new_device(*a, now);
  std::string room = a->rooms().create_room(owner, testing::published(*a, owner, now), now)["id"];
  a->rooms().join_room(member, a->rooms().invite(owner, room, now)["code"], now);
  std::atomic<int> in{0}, refused{0};
  std::vector<std::thread> senders;
  for (Store* s : {a.get(), b.get()})
    for (int i = 0; i < 4; ++i)
      senders.emplace_back([&, s] {
        std::string code;
        int status = status_of(
            [&] { s->rooms().add_notice(room, "notify", "Hi", "", member.person, false, now); },
            &code);
        if (status == 0) ++in;
        if (status == 429 && code == "too_many") ++refused;
      });
  for (auto& t : senders) t.join();
  EXPECT_EQ(in, 3);
  EXPECT_EQ(refused, 5);

  // Reminders aren't rated: 502 of them, made on either instance.
  std::vector<std::string> made;
  for (int i = 0; i < 502; ++i)
    made.push_back((i % 2 ? *a : *b)
                       .rooms()
                       .add_notice(room, "reminder", "R", "", member.person, false, now + 1 + i)
                       .id);
  auto waits = pg::Conn(url).query(
      "SELECT COUNT(*), COUNT(*) FILTER (WHERE notice_id = $2 OR notice_id = $3) FROM "
      "notice_waits WHERE device_key = $1",
      pg::Params().add(owner.key).add(made[501]).add(made[2]));
  EXPECT_EQ(waits.i64(0, 0), 500);
  EXPECT_EQ(waits.i64(0, 1), 2);
}

// PostgreSQL moves a changed row to the end of its table, so rows that tie on the order asked
// for come back in another order than SQLite's unless the order names a tie-breaker.
TEST_F(StorePgTest, ExportedEditsKeepTheOrderMadeWhenOneChangesLater) {
  Actor a = testing::new_device(*one, now), agent = testing::new_device(*one, now);
  json link = one->people().create_link(a, now);
  json claim =
      one->people().claim_link(agent, {{"secret", link["secret"]}, {"role", "agent"}}, now);
  one->people().approve_link(a, claim["id"], now);
  std::string c1 = testing::published(*one, a, now, "One"),
              c2 = testing::published(*one, a, now, "Two");
  json first = one->edits().create_edit(a, c1, {{"prompt", "first"}, {"brain", "agent"}}, now);
  json second = one->edits().create_edit(a, c2, {{"prompt", "second"}, {"brain", "agent"}}, now);
  one->edits().stop_edit(a, c1, first["id"], now);
  json edits = json::parse(two->people().export_person(a, now))["edits"];
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0]["id"], first["id"]);
  EXPECT_EQ(edits[1]["id"], second["id"]);
}

}  // namespace
}  // namespace qv
