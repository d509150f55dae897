// Storage on a database in memory: people, linking, sync pages, edits, takedowns, the sweep.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

#include "test_util.hpp"

namespace qv {
namespace {

using namespace qv::testing;

// A list of changes as the reader hands it to the store.
struct changes_of {
  // The parsed document is held as a member, so the root handed out by the conversion below comes
  // from an object that lives as long as this changes_of.
  JsonDoc doc;
  // The list is written to text and read back through the same reader the service uses, so the
  // store receives the parsed form a request would produce rather than the nlohmann object.
  explicit changes_of(const json& list) : doc(std::move(*read_json(list.dump()).doc)) {}
  // Implicit conversion lets a changes_of be passed straight into push where a JsonValue is
  // expected.
  operator JsonValue() const { return doc.root(); }
};

// Parses the text page that pull returns; callers read its items, cursor and more fields, and pass
// a cursor back as since.
json pull_of(Store& s, const Actor& a, const std::string& cart, int64_t since) {
  return json::parse(s.sync().pull(a, cart, since));
}

// Shortened lifetimes that the tests below count against: links last 60,000 ms, cartridges go idle
// after ten days (10 × 86,400,000 ms) and an edit stalls after 600,000 ms.
Settings short_lifetimes() {
  // Runs before any device key is drawn with crypto::random_bytes in new_device.
  crypto::init();
  Settings s;
  s.link_ttl = 60'000;
  s.cart_idle = 10 * 86'400'000LL;
  s.edit_stall = 600'000;
  return s;
}

// Each test gets an empty database in memory; members initialise in declaration order, so settings
// is filled before store reads it.
class StoreTest : public ::testing::Test {
 protected:
  Settings settings = short_lifetimes();
  Store store{":memory:", settings};
  // A fixed clock in milliseconds; every lifetime check is written as an offset from it.
  int64_t now = 1'800'000'000'000;
};

// The first authenticate of an unseen key creates a person with role full; after that person is
// deleted, the same key is refused with 401 instead of creating a new person.
TEST_F(StoreTest, AKeyIsOnePersonAndADeletedPersonsKeyStaysRefused) {
  Actor a = new_device(store, now);
  Actor again = store.people().authenticate(a.key, now + 1);
  EXPECT_EQ(again.person, a.person);
  EXPECT_EQ(again.role, "full");
  store.people().delete_person(a, now);
  std::string code;
  EXPECT_EQ(status_of([&] { store.people().authenticate(a.key, now); }, &code), 401);
  EXPECT_EQ(code, "device_removed");
}

// A link can be claimed by its code or its secret; a code claimed once gives 409 link_used to the
// next device.
TEST_F(StoreTest, ALinkCodeWorksOnceAndOnlyWhileItLasts) {
  Actor a = new_device(store, now), b = new_device(store, now), c = new_device(store, now);
  json link = store.people().create_link(a, now);
  json claim =
      store.people().claim_link(b, {{"code", link["code"]}, {"device_name", "Laptop"}}, now);
  std::string code;
  EXPECT_EQ(status_of(
                [&] {
                  store.people().claim_link(c, {{"code", link["code"]}}, now);
                },
                &code),
            409);
  EXPECT_EQ(code, "link_used");
  // A fresh link, so the refusal below comes from its age rather than from an earlier claim.
  json late = store.people().create_link(a, now);
  EXPECT_EQ(status_of(
                [&] {
                  // At now + 60,000, exactly link_ttl after creation, the claim is already refused
                  // with 410, so the lifetime excludes its end point.
                  store.people().claim_link(c, {{"secret", late["secret"]}}, now + 60'000);
                },
                &code),
            410);
  // The claim stays pending until approved, and one millisecond past link_ttl it reads as expired
  // and can no longer be approved (410).
  EXPECT_EQ(store.people().link_status(b, claim["id"], now)["status"], "pending");
  EXPECT_EQ(store.people().link_status(b, claim["id"], now + 60'001)["status"], "expired");
  EXPECT_EQ(status_of([&] { store.people().approve_link(a, claim["id"], now + 60'001); }), 410);
}

// Both devices write the key both: a at now and b five milliseconds later, so after the merge b's
// later value must win.
TEST_F(StoreTest, ApprovingMovesTheDeviceAndMergesWhatItHadLastWriteWinning) {
  Actor a = new_device(store, now), b = new_device(store, now);
  store.sync().push(a, "notes",
                    changes_of(json::array({{{"key", "both"}, {"value", "a early"}},
                                            {{"key", "a-only"}, {"value", 1}}})),
                    now);
  store.sync().push(b, "notes",
                    changes_of(json::array({{{"key", "both"}, {"value", "b later"}},
                                            {{"key", "b-only"}, {"value", 2}}})),
                    now + 5);
  // Taken before the move, to show that the merged rows are numbered after anything this device
  // has already seen.
  int64_t b_cursor = pull_of(store, b, "notes", 0)["cursor"];
  std::string b_cart = store.carts().create_cart(b, "Mine", now)["id"];
  json link = store.people().create_link(a, now);
  // The claim carries the device name and role that the moved device takes on once approved.
  json claim = store.people().claim_link(
      b, {{"secret", link["secret"]}, {"device_name", "Laptop"}, {"role", "agent"}}, now);
  // Approval moves b's key to a's person; the returned LinkMove names the key that moved.
  LinkMove m = store.people().approve_link(a, claim["id"], now + 10);
  EXPECT_EQ(m.key, b.key);
  Actor moved = store.people().authenticate(b.key, now + 20);
  EXPECT_EQ(moved.person, a.person);
  EXPECT_EQ(moved.role, "agent");
  EXPECT_EQ(moved.name, "Laptop");
  // a had no cartridges, so b's cartridge, moved with it, is the only entry.
  EXPECT_EQ(store.carts().list_carts(a, now)["cartridges"][0]["id"], b_cart);
  json items = pull_of(store, a, "notes", 0)["items"];
  std::map<std::string, json> got;
  for (auto& i : items) got[i["key"]] = i["value"];
  EXPECT_EQ(got.size(), 3u);
  // b's value was written at now + 5 and a's at now, so the write time decides, not which person
  // survives.
  EXPECT_EQ(got["both"], "b later");
  // Everything sits above any cursor the moved device may still hold.
  EXPECT_EQ(pull_of(store, moved, "notes", b_cursor)["items"].size(), 3u);
}

// After the merge, memberships and blocks that become duplicates or point at the merged person
// itself must collapse.
TEST_F(StoreTest, AMergeKeepsOnePlacePerRoomAndOneBlockPerPair) {
  Actor a = new_device(store, now), b = new_device(store, now);
  Actor c = new_device(store, now), d = new_device(store, now);
  std::string room = store.rooms().create_room(a, published(store, a, now), now)["id"];
  // b joins a's room, so the merged person would otherwise hold two places in it.
  store.rooms().join_room(b, store.rooms().invite(a, room, now)["code"], now);
  std::string own = store.rooms().create_room(b, published(store, b, now), now)["id"];
  // Both block d, c blocks both, and b blocks a: the pairs meet once the two are one.
  store.people().block(a, d.person, now);
  store.people().block(b, d.person, now);
  store.people().block(c, a.person, now);
  store.people().block(c, b.person, now);
  store.people().block(b, a.person, now);
  json link = store.people().create_link(a, now);
  json claim = store.people().claim_link(b, {{"secret", link["secret"]}}, now);
  store.people().approve_link(a, claim["id"], now);

  json rooms = store.rooms().list_rooms(a)["rooms"];
  std::set<std::string> ids;
  for (auto& r : rooms) ids.insert(r["id"].get<std::string>());
  // Two rooms, not three: b's membership and a's ownership of the same room became one place.
  EXPECT_EQ(rooms.size(), 2u);
  EXPECT_EQ(ids, (std::set<std::string>{room, own}));
  // Ownership of b's own room passes to the merged person.
  EXPECT_EQ(store.rooms().seat(a, own).owner, true);
  json blocks = store.people().blocks(a)["blocks"];
  ASSERT_EQ(blocks.size(), 1u);
  // a→d and b→d become one block, and b→a, now a block on oneself, is gone.
  EXPECT_EQ(blocks[0]["person_id"], d.person);
  // c's two blocks on a and b now name the same person and count once.
  EXPECT_EQ(store.people().blockers_of(a.person), std::unordered_set<std::string>{c.person});
}

// 250 keys go in over three pushes (100, 100, 50), and reading back follows each page's cursor
// until more is false.
TEST_F(StoreTest, SyncPagesHoldAHundredAndTheCursorNeverRepeats) {
  Actor a = new_device(store, now);
  for (int batch = 0; batch < 3; ++batch) {
    json changes = json::array();
    // The bound of 250 makes the third batch run from 200 to 249.
    for (int i = batch * 100; i < std::min(250, batch * 100 + 100); ++i)
      changes.push_back({{"key", std::string("k").append(std::to_string(i))}, {"value", i}});
    store.sync().push(a, "c_x", changes_of(changes), now);
  }
  std::vector<size_t> sizes;
  std::set<std::string> keys;
  int64_t since = 0;
  for (bool more = true; more;) {
    json page = pull_of(store, a, "c_x", since);
    sizes.push_back(page["items"].size());
    // insert(...).second is false on a repeat, so a key delivered on two pages fails here.
    for (auto& i : page["items"]) EXPECT_TRUE(keys.insert(i["key"]).second);
    // Every page, the last one included, must move the cursor strictly forward.
    EXPECT_GT(page["cursor"].get<int64_t>(), since);
    since = page["cursor"];
    more = page["more"];
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  json too_many = json::array();
  for (int i = 0; i < 101; ++i) too_many.push_back({{"key", "x"}, {"value", i}});
  // 101 entries are refused with 413 even though they all share the one key x, so the limit counts
  // entries, not distinct keys.
  EXPECT_EQ(status_of([&] { store.sync().push(a, "c_x", changes_of(too_many), now); }), 413);
  store.sync().push(a, "c_x",
                    changes_of(json::array(
                        {{{"key", "k1"}, {"removed", true}}, {{"key", "k2"}, {"value", nullptr}}})),
                    now);
  // since is the cursor of the last page, so only the two changes pushed after it come back.
  json tail = pull_of(store, a, "c_x", since)["items"];
  // A removal and a value of null come back as two different shapes.
  EXPECT_EQ(tail, json::parse(R"([{"key":"k1","removed":true},{"key":"k2","value":null}])"));
}

// The cartridge is filled one key short of its bound, then one push sends the same new key twice.
TEST_F(StoreTest, AKeySentTwiceInOnePushIsOneKeyOfTheCartridge) {
  Actor a = new_device(store, now);
  for (int batch = 0; batch < 200; ++batch) {
    json changes = json::array();
    // Batch 199 stops at i = 98, so keys k0 to k19998 go in: 19,999 in all.
    for (int i = 0; i < 100 && batch * 100 + i < 19'999; ++i)
      changes.push_back({{"key", "k" + std::to_string(batch * 100 + i)}, {"value", 1}});
    store.sync().push(a, "c_x", changes_of(changes), now);
  }
  // One key left: the same new key twice takes it, and a second new key doesn't fit.
  store.sync().push(
      a, "c_x",
      changes_of(json::array({{{"key", "last"}, {"value", 1}}, {{"key", "last"}, {"value", 2}}})),
      now);
  std::string code;
  EXPECT_EQ(status_of(
                [&] {
                  // A second distinct new key does not fit and is refused with 413 too_many.
                  store.sync().push(
                      a, "c_x", changes_of(json::array({{{"key", "more"}, {"value", 1}}})), now);
                },
                &code),
            413);
  EXPECT_EQ(code, "too_many");
  // Only last comes back after cursor 19,999, with the value of the later entry in that push.
  json tail = pull_of(store, a, "c_x", 19'999)["items"];
  EXPECT_EQ(tail, json::parse(R"([{"key":"last","value":2}])"));
}

// Follows an agent edit from its request through claim, log and draft to being kept, and a second
// edit started on the first one's draft.
TEST_F(StoreTest, AnEditGoesFromWaitingToKeptAndANewerDraftReplacesTheOld) {
  Actor a = new_device(store, now);
  Actor agent = new_device(store, now);
  json link = store.people().create_link(a, now);
  json claim =
      store.people().claim_link(agent, {{"secret", link["secret"]}, {"role", "agent"}}, now);
  store.people().approve_link(a, claim["id"], now);
  // Authenticated again because the Actor made by new_device still carries the device's old person
  // and role.
  agent = store.people().authenticate(agent.key, now);
  std::string cart = published(store, a, now);

  std::string code;
  EXPECT_EQ(status_of(
                [&] {
                  // These settings give no ai_url, and the AI brain is refused with 503 ai_soon;
                  // the StoreAi test below sets one and gets queued instead.
                  store.edits().create_edit(a, cart, {{"prompt", "x"}, {"brain", "ai"}}, now);
                },
                &code),
            503);
  EXPECT_EQ(code, "ai_soon");
  json e1 = store.edits().create_edit(a, cart, {{"prompt", "bigger"}, {"brain", "agent"}}, now);
  EXPECT_EQ(e1["status"], "waiting_for_agent");
  EXPECT_EQ(status_of([&] {
              // While e1 waits for the agent, a second edit on the cartridge is refused with 409.
              store.edits().create_edit(a, cart, {{"prompt", "y"}, {"brain", "agent"}}, now);
            }),
            409);
  EXPECT_EQ(status_of([&] { store.edits().agent_claim(a, e1["id"], now); }),
            403);  // only the agent picks up
  store.edits().agent_claim(agent, e1["id"], now);
  store.edits().agent_log(agent, e1["id"], "step one", now);
  json d1 = store.edits().agent_draft(agent, e1["id"], tiny_package("d1"), "First", now);
  EXPECT_EQ(d1["status"], "draft_ready");
  // The log line written while working is returned with the draft.
  EXPECT_EQ(d1["log"], json::array({"step one"}));

  // e1 is at draft_ready, which unlike waiting_for_agent lets a new edit begin, here starting from
  // e1's draft.
  json e2 = store.edits().create_edit(
      a, cart, {{"prompt", "again"}, {"brain", "agent"}, {"on_draft", d1["draft_version"]}}, now);
  EXPECT_EQ(e2["base_version"], d1["draft_version"]);
  store.edits().agent_claim(agent, e2["id"], now);
  json d2 = store.edits().agent_draft(agent, e2["id"], tiny_package("d2"), "Second", now);
  // A newer draft for the cartridge marks the earlier edit replaced.
  EXPECT_EQ(store.edits().get_edit(a, cart, e1["id"])["status"], "replaced");
  store.carts().keep(a, cart, d2["draft_version"], now);
  EXPECT_EQ(store.edits().get_edit(a, cart, e2["id"])["status"], "kept");
  EXPECT_EQ(store.carts().history(a, cart)["current"], d2["draft_version"]);
  // The kept version serves the files of d2's package.
  EXPECT_EQ(*store.carts().file(cart, d2["draft_version"], "index.html"), "<p>d2</p>");
  // A draft whose edit was replaced can no longer be kept.
  EXPECT_EQ(status_of([&] { store.carts().keep(a, cart, d1["draft_version"], now); }), 409);
}

// agent_claim moves the edit to working, and only the sweep fails it once edit_stall has passed.
TEST_F(StoreTest, AStalledAgentEditFailsInTheSweep) {
  Actor a = new_device(store, now), agent = new_device(store, now);
  json link = store.people().create_link(a, now);
  store.people().approve_link(
      a,
      store.people().claim_link(agent, {{"secret", link["secret"]}, {"role", "agent"}}, now)["id"],
      now);
  agent = store.people().authenticate(agent.key, now);
  std::string cart = published(store, a, now);
  json e = store.edits().create_edit(a, cart, {{"prompt", "slow"}, {"brain", "agent"}}, now);
  store.edits().agent_claim(agent, e["id"], now);
  // 599,000 ms is still inside the 600,000 ms edit_stall, so the edit stays working.
  store.sweep(now + 599'000);
  EXPECT_EQ(store.edits().get_edit(a, cart, e["id"])["status"], "working");
  // 601,000 ms is past edit_stall, so the edit fails with a reason in error.
  store.sweep(now + 601'000);
  json failed = store.edits().get_edit(a, cart, e["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
}

// Setting ai_url makes AI edits queue instead of refusing with 503 ai_soon.
TEST(StoreAi, AStalledAiEditFailsWithItsOwnSentenceAndARestartSortsClaimedOnes) {
  Settings settings = short_lifetimes();
  // Any ai_url is enough here: the store never reaches it in this test.
  settings.ai_url = "http://127.0.0.1:9/v1";
  Store store(":memory:", settings);
  int64_t now = 1'800'000'000'000;
  Actor a = new_device(store, now), b = new_device(store, now), c = new_device(store, now);
  std::string ca = published(store, a, now), cb = published(store, b, now),
              cc = published(store, c, now);
  // Three owners with one cartridge each, created a millisecond apart, so claim order can be
  // checked against creation order.
  json stalled = store.edits().create_edit(a, ca, {{"prompt", "slow"}, {"brain", "ai"}}, now);
  json working = store.edits().create_edit(b, cb, {{"prompt", "busy"}, {"brain", "ai"}}, now + 1);
  json waiting = store.edits().create_edit(c, cc, {{"prompt", "later"}, {"brain", "ai"}}, now + 2);
  EXPECT_EQ(stalled["status"], "queued");
  // ai_claim hands out queued edits oldest first, one per call.
  ASSERT_EQ(store.edits().ai_claim(5, now)->edit, stalled["id"]);
  ASSERT_EQ(store.edits().ai_claim(5, now)->edit, working["id"]);
  ASSERT_EQ(store.edits().ai_claim(5, now)->edit, waiting["id"]);
  // Once all three are claimed, none is offered again and the call returns empty.
  EXPECT_FALSE(store.edits().ai_claim(5, now));
  ASSERT_TRUE(store.edits().ai_start(stalled["id"], now));
  // Only the started edit has been running past edit_stall, and it fails with the AI's own
  // message.
  store.sweep(now + 601'000);
  json failed = store.edits().get_edit(a, ca, stalled["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "The AI stopped answering, so the change stopped.");

  // A restart: the working edit fails, the claimed but queued one is free to claim again.
  ASSERT_TRUE(store.edits().ai_start(working["id"], now + 601'000));
  // ai_recover stands for a restart: started edits fail, claimed but unstarted ones go back to
  // queued.
  store.edits().ai_recover(now + 602'000);
  EXPECT_EQ(store.edits().get_edit(b, cb, working["id"])["status"], "failed");
  EXPECT_EQ(store.edits().get_edit(c, cc, waiting["id"])["status"], "queued");
  // The waiting edit is offered again even with the clock back at now.
  EXPECT_EQ(store.edits().ai_claim(5, now)->edit, waiting["id"]);
}

// A data folder from before files and edits had an order of their own.
const char kOlderFolder[] = R"sql(
CREATE TABLE people(id TEXT PRIMARY KEY, display_name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL);
CREATE TABLE devices(key TEXT PRIMARY KEY,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '', role TEXT NOT NULL DEFAULT 'full', created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL);
CREATE TABLE carts(id TEXT PRIMARY KEY,
  owner TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE, name TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, last_used_at INTEGER,
  copied_from TEXT, taken_down_at INTEGER, takedown_reason TEXT);
CREATE TABLE versions(cart_id TEXT NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  version INTEGER NOT NULL, state TEXT NOT NULL, summary TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL, size_bytes INTEGER NOT NULL, entry TEXT NOT NULL, icon TEXT,
  PRIMARY KEY(cart_id, version));
CREATE TABLE files(cart_id TEXT NOT NULL, version INTEGER NOT NULL, path TEXT NOT NULL,
  data BLOB NOT NULL, PRIMARY KEY(cart_id, version, path),
  FOREIGN KEY(cart_id, version) REFERENCES versions(cart_id, version) ON DELETE CASCADE);
CREATE TABLE edits(id TEXT PRIMARY KEY,
  cart_id TEXT NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE, prompt TEXT NOT NULL,
  brain TEXT NOT NULL, status TEXT NOT NULL, log TEXT NOT NULL DEFAULT '[]', summary TEXT,
  error TEXT, draft_version INTEGER, on_draft INTEGER, base_version INTEGER, agent_key TEXT,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO people VALUES('p_old', 'Old', 1);
INSERT INTO devices VALUES('ed25519:old', 'p_old', '', 'full', 1, 1);
INSERT INTO devices VALUES('ed25519:agent', 'p_old', 'Agent', 'agent', 1, 1);
INSERT INTO carts(id, owner, name, version, created_at) VALUES('c_old', 'p_old', 'Old', 1, 1);
INSERT INTO versions VALUES('c_old', 1, 'published', '', 1, 6, 'z.html', NULL);
INSERT INTO files VALUES('c_old', 1, 'z.html', 'z'), ('c_old', 1, 'a.html', 'a'),
  ('c_old', 1, 'm.html', 'm');
INSERT INTO edits(id, cart_id, person_id, prompt, brain, status, created_at, updated_at)
  VALUES('e_zz', 'c_old', 'p_old', 'first', 'agent', 'kept', 5, 5),
        ('e_aa', 'c_old', 'p_old', 'second', 'agent', 'kept', 5, 5);
)sql";

// Builds an older database file directly with SQLite, then opens it with Store, which must bring
// it up to date while keeping files and edits in their order of insertion.
TEST(StoreUpgrade, AnOlderFolderKeepsItsFilesAndEditsInTheOrderTheyWereMade) {
  // A random part in the name keeps runs from sharing one file.
  std::string path = ::testing::TempDir() + "qv-older-" + random_id("") + ".db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, kOlderFolder, nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before Store opens the same file.
  sqlite3_close(raw);
  {
    Settings settings = short_lifetimes();
    Store store(path, settings);
    // The key already exists in the older data, so this finds p_old rather than creating a person.
    Actor a = store.people().authenticate("ed25519:old", 5);
    std::vector<std::string> paths;
    for (auto& f : store.carts().version_files("c_old", 1)) paths.push_back(f.path);
    // Insertion order, which is neither alphabetical (a, m, z) nor led by the entry file.
    EXPECT_EQ(paths, (std::vector<std::string>{"z.html", "a.html", "m.html"}));
    // Made at time 5, the same as both older edits, so time alone cannot place it last; the older
    // edits are kept, so they do not stand in its way.
    store.edits().create_edit(a, "c_old", {{"prompt", "third"}, {"brain", "agent"}}, 5);
    std::vector<std::string> prompts;
    json edits = store.edits().list_edits(a, "c_old")["edits"];
    for (auto& e : edits) prompts.push_back(e["prompt"]);
    // e_zz comes before e_aa although their ids sort the other way.
    EXPECT_EQ(prompts, (std::vector<std::string>{"first", "second", "third"}));
  }
  // Removes the database and the write-ahead log and shared-memory files SQLite may leave beside
  // it.
  for (const char* end : {"", "-wal", "-shm"}) std::remove((path + end).c_str());
}

// A takedown follows copies through every level, leaves unrelated cartridges of the same owner
// alone and pauses rooms built on what it reached.
TEST_F(StoreTest, ATakedownReachesCopiesOfCopiesAndPausesTheirRooms) {
  Actor a = new_device(store, now), b = new_device(store, now), c = new_device(store, now);
  std::string orig = published(store, a, now);
  std::string copy = store.carts().copy_cart(b, orig, now)["id"];
  std::string copy2 = store.carts().copy_cart(c, copy, now)["id"];
  std::string other = published(store, a, now, "Fine");
  std::string room = store.rooms().create_room(b, copy, now)["id"];
  // The returned ids name every cartridge the takedown reached.
  auto ids = store.operator_log().takedown(orig, "Scam.", now);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{orig, copy, copy2}));
  for (auto& [who, id] :
       std::vector<std::pair<Actor, std::string>>{{a, orig}, {b, copy}, {c, copy2}}) {
    const Actor& w = who;  // clang 14 can't capture a structured binding
    const std::string& i = id;
    // Each owner's open of a taken-down cartridge is refused with 410.
    EXPECT_EQ(status_of([&] { store.carts().open_cart(w, i, std::nullopt, now); }), 410) << id;
  }
  EXPECT_NO_THROW(store.carts().open_cart(a, other, std::nullopt, now));
  // b's room was made on copy, reached at the second level, and is now frozen.
  EXPECT_EQ(store.rooms().list_rooms(b)["rooms"][0]["state"], "frozen");
  // The taken-down cartridge's files are no longer served.
  EXPECT_FALSE(store.carts().file(orig, 1, "index.html"));
}

// A cartridge whose last use is more than cart_idle ago is removed along with its room and synced
// data.
TEST_F(StoreTest, TheSweepDropsCartridgesUnusedForTheIdleTimeWithTheirRoomsAndData) {
  Actor a = new_device(store, now);
  std::string idle = published(store, a, now), used = published(store, a, now);
  std::string room = store.rooms().create_room(a, idle, now)["id"];
  store.sync().push(a, idle, changes_of(json::array({{{"key", "k"}, {"value", 1}}})), now);
  // Using a cartridge resets its idle clock, so this one has been idle only one day at sweep time.
  store.carts().mark_used(a, used, now + 9 * 86'400'000LL);
  // Ten days and 1 ms after now, the unused cartridge is just past cart_idle; the sweep reports
  // the rooms it removed.
  Sweep s = store.sweep(now + 10 * 86'400'000LL + 1);
  EXPECT_EQ(s.rooms, std::vector<std::string>{room});
  json carts = store.carts().list_carts(a, now)["cartridges"];
  ASSERT_EQ(carts.size(), 1u);
  EXPECT_EQ(carts[0]["id"], used);
  // Synced data stored under the removed cartridge's id is gone too.
  EXPECT_TRUE(pull_of(store, a, idle, 0)["items"].empty());
  EXPECT_TRUE(store.rooms().list_rooms(a)["rooms"].empty());
}

// With approve_members on, joining leaves the guest pending and without a seat until the owner
// approves.
TEST_F(StoreTest, RoomsWaitForTheOwnerWhenAsked) {
  Actor owner = new_device(store, now), guest = new_device(store, now);
  std::string room = store.rooms().create_room(owner, published(store, owner, now), now)["id"];
  store.rooms().room_settings(owner, room, {{"approve_members", true}});
  std::string code = store.rooms().invite(owner, room, now)["code"];
  EXPECT_EQ(store.rooms().join_room(guest, code, now)["status"], "pending");
  EXPECT_EQ(status_of([&] { store.rooms().seat(guest, room); }), 403);
  EXPECT_EQ(store.rooms().list_rooms(owner)["rooms"][0]["pending"], 1);
  store.rooms().approve_member(owner, room, guest.person);
  EXPECT_EQ(store.rooms().seat(guest, room).person, guest.person);
  // Two members: the owner and the approved guest.
  EXPECT_EQ(store.rooms().list_rooms(owner)["rooms"][0]["members"], 2);
  // The invite is refused with 410 when used exactly invite_ttl after it was made.
  EXPECT_EQ(status_of([&] { store.rooms().join_room(guest, code, now + settings.invite_ttl); }),
            410);
}

// Denying a member voids every invite made before it, both used and unused, for everyone, while
// later invites still work.
TEST_F(StoreTest, RemovingSomeoneEndsEveryInviteOfTheRoomMadeSoFar) {
  Actor owner = new_device(store, now), member = new_device(store, now),
        fresh = new_device(store, now), friend_ = new_device(store, now);
  std::string room = store.rooms().create_room(owner, published(store, owner, now), now)["id"];
  std::string old = store.rooms().invite(owner, room, now)["code"];
  std::string other = store.rooms().invite(owner, room, now)["code"];
  store.rooms().join_room(member, old, now);
  store.rooms().deny_member(owner, room, member.person);
  std::string code;
  for (const auto& c : {old, other}) {
    // A voided invite reads as never having existed: 404 invite_not_found.
    EXPECT_EQ(status_of([&] { store.rooms().join_room(member, c, now); }, &code), 404) << c;
    EXPECT_EQ(code, "invite_not_found");
    EXPECT_EQ(status_of([&] { store.rooms().join_room(fresh, c, now); }), 404) << c;
  }
  std::string next = store.rooms().invite(owner, room, now)["code"];
  // This room does not ask for approval, so the join is a full membership at once.
  EXPECT_EQ(store.rooms().join_room(friend_, next, now)["status"], "member");
}

// A block in either direction keeps the member out, but the answer differs: 404 when the owner
// blocks, 403 when the member blocks the owner.
TEST_F(StoreTest, ABlockEitherWayKeepsAPersonOutOfTheOwnersRoom) {
  Actor owner = new_device(store, now), member = new_device(store, now);
  std::string room = store.rooms().create_room(owner, published(store, owner, now), now)["id"];
  store.rooms().join_room(member, store.rooms().invite(owner, room, now)["code"], now);
  EXPECT_EQ(store.rooms().seat(member, room).person, member.person);
  store.people().block(owner, member.person, now);
  // Blocked by the owner, the member sees the room as missing for seat, snapshot and invite alike.
  EXPECT_EQ(status_of([&] { store.rooms().seat(member, room); }), 404);
  EXPECT_EQ(status_of([&] { store.rooms().snapshot(member, room, now); }), 404);
  EXPECT_EQ(status_of([&] { store.rooms().invite(member, room, now); }), 404);
  EXPECT_TRUE(store.rooms().list_rooms(member)["rooms"].empty());
  EXPECT_EQ(store.rooms().seat(owner, room).person, owner.person);  // the owner's own place stays
  store.people().unblock(owner, member.person);
  // The membership was only hidden, so unblocking brings the seat back without a new join.
  EXPECT_EQ(store.rooms().seat(member, room).person, member.person);
  store.people().block(member, owner.person, now);
  EXPECT_EQ(status_of([&] { store.rooms().seat(member, room); }), 403);
  EXPECT_EQ(status_of([&] { store.rooms().snapshot(member, room, now); }), 403);
}

// Names are trimmed of surrounding whitespace and have direction-control characters removed.
TEST_F(StoreTest, NamesAreKeptWithoutDirectionOverrides) {
  Actor a = new_device(store, now), b = new_device(store, now);
  // The trailing spaces, newline and U+202E go, leaving Ana.
  EXPECT_EQ(store.people().set_display_name(a, "  Ana\u202E\n ")["display_name"], "Ana");
  json link = store.people().create_link(a, now);
  store.people().claim_link(
      b, {{"code", link["code"]}, {"device_name", "\u2067Bank\u2069 \u202Ekoob"}}, now);
  // The isolate and override characters are removed while the inner space stays.
  EXPECT_EQ(store.people().pending_links(a, now)["pending"][0]["name"], "Bank koob");
}

// A small quota of 10,000 bytes, two cart keys per person and 6,000 bytes per room.
class QuotaTest : public StoreTest {
 protected:
  // The inherited store member is already built from the unchanged settings when this body runs,
  // so each quota test makes its own Store s.
  QuotaTest() {
    settings.quota_bytes = 10'000;
    settings.cart_keys = 2;
    settings.room_bytes = 6'000;
  }
  // The value is bytes − 2 characters, so with its two quotes as JSON text it is exactly bytes
  // long: values("k", 6000) gives 5,998 x's.
  static changes_of values(const std::string& key, size_t bytes) {
    return changes_of(json::array({{{"key", key}, {"value", std::string(bytes - 2, 'x')}}}));
  }
};

TEST_F(QuotaTest, SyncedValuesVersionsAndRoomValuesShareOnePersonsQuota) {
  Store s{":memory:", settings};
  Actor a = new_device(s, now), b = new_device(s, now);
  std::string code;
  // 6,000 bytes used; another 4,000 would reach the 10,000 bound and is refused with quota.
  s.sync().push(a, "one", values("k", 6'000), now);
  EXPECT_EQ(status_of([&] { s.sync().push(a, "one", values("k2", 4'000), now); }, &code), 413);
  EXPECT_EQ(code, "quota");
  // Replacing a value counts only the difference; removing it gives the room back.
  s.sync().push(a, "one", values("k", 5'000), now);
  // Replacing k with 5,000 leaves 5,000 used, so 4,990 more fits under 10,000.
  s.sync().push(a, "one", values("k2", 4'990), now);
  // Only a few bytes remain, and even the tiny package's two small files do not fit.
  EXPECT_EQ(status_of([&] {
              s.carts().add_version(a, s.carts().create_cart(a, "C", now)["id"], tiny_package(),
                                    now);
            }),
            413);
  // Removing k gives its 5,000 bytes back, making room for a published cartridge.
  s.sync().push(a, "one", changes_of(json::array({{{"key", "k"}, {"removed", true}}})), now);
  std::string cart = published(s, a, now);
  // Room values count for whoever wrote them, and the room has a bound of its own.
  std::string room = s.rooms().create_room(a, cart, now)["id"];
  s.rooms().join_room(b, s.rooms().invite(a, room, now)["code"], now);
  // a's 6,000 characters exceed both what is left of a's quota and the room's own bound.
  EXPECT_EQ(
      status_of([&] { s.rooms().set_item(room, "big", std::string(6'000, 'x'), a.person, now); },
                &code),
      413);
  s.rooms().set_item(room, "big", std::string(5'000, 'x'), b.person, now);
  // b holds only the 5,000 in the room and nothing else, so b's personal quota is far from full;
  // it is the room's 6,000 bound that 1,000 more reaches, and it is reported with the same quota
  // code.
  EXPECT_EQ(
      status_of([&] { s.rooms().set_item(room, "more", std::string(1'000, 'x'), b.person, now); },
                &code),
      413);
  EXPECT_EQ(code, "quota");
  s.rooms().delete_item(room, "big", b.person, now);
  // Deleting big frees the room's bound, and the same 1,000 now fits.
  s.rooms().set_item(room, "more", std::string(1'000, 'x'), b.person, now);
}

// Data is kept under at most two cart keys per person; a third key is refused with too_many.
TEST_F(QuotaTest, APersonKeepsDataForABoundedNumberOfCartKeys) {
  Store s{":memory:", settings};
  Actor a = new_device(s, now);
  s.sync().push(a, "one", values("k", 10), now);
  s.sync().push(a, "two", values("k", 10), now);
  std::string code;
  EXPECT_EQ(status_of([&] { s.sync().push(a, "three", values("k", 10), now); }, &code), 413);
  EXPECT_EQ(code, "too_many");
  // A key already counted takes new values without counting again.
  s.sync().push(a, "two", values("k2", 10), now);  // a cartKey already kept takes more
}

}  // namespace
}  // namespace qv
