// Storage: studio edits, by a person's own agent or the service's AI.
#include "store/store_edits.hpp"

#include <functional>

#include "store/store_internal.hpp"

namespace qv {

using namespace detail;

namespace {

// edit_record reads these columns by position (0 id … 12 base_version). New columns go at the end
// so those indexes stay valid; agent_waiting repeats this list and adds c.name at 13.
const char kEditCols[] =
    "SELECT id, cart_id, prompt, brain, status, log, summary, error, draft_version, on_draft, "
    "created_at, updated_at, base_version FROM edits ";

// One day in milliseconds, so `now` is in epoch milliseconds. Used for the rolling 24-hour AI
// count and for pruning ai_uses.
const int64_t kDay = 86'400'000;

// The SQL form of the statuses that running() tests; the two must list the same three statuses.
const char* kRunning = "('queued', 'working', 'waiting_for_agent')";

bool running(const std::string& status) {
  return status == "queued" || status == "working" || status == "waiting_for_agent";
}

// Agent-only entry points call this before they take the store lock.
void require_agent(const Actor& a) {
  if (!a.agent()) fail(403, "agents_only", "Only a linked AI agent picks up changes.");
}

// The edit as the agent that works on it may see it; refuses anyone else and finished work.
json working_edit(sql::Db& db, const Actor& a, const std::string& edit,
                  const std::function<json(const std::string&)>& load) {
  // Loading first means a missing edit refuses with the loader's 404 before agent_key is looked
  // at.
  json e = load(edit);
  std::optional<std::string> agent;
  {
    auto st = db.prepare("SELECT agent_key FROM edits WHERE id = ?");
    st.with(edit);
    if (st.step()) agent = st.opt_text(0);
  }
  // Only the agent whose key claimed the edit in agent_claim passes; anyone else gets a 404, just
  // as for a missing edit.
  if (agent != a.key) fail(404, "not_found", "That change isn't yours to work on.");
  // "stopped" is tested before the general status test, so the agent learns that the person
  // stopped the edit rather than getting a plain "finished".
  if (e["status"] == "stopped") fail(409, "stopped", "The person stopped this change.");
  if (e["status"] != "working") fail(409, "not_running", "That change is already finished.");
  return e;
}

}  // namespace

Edits::Edits(StoreCore& core) : core_(core), db_(core.db()), s_(core.settings()) {}

json Edits::edit_record(sql::Stmt& r) {
  // The log is stored as JSON text. With exceptions disabled, a parse failure yields a discarded
  // value, which, like any non-array, becomes an empty list instead of an error.
  json log = json::parse(r.text(5), nullptr, false);
  if (!log.is_array()) log = json::array();
  return {{"id", r.text(0)},
          {"cartridge_id", r.text(1)},
          {"prompt", r.text(2)},
          {"brain", r.text(3)},
          {"status", r.text(4)},
          {"log", log},
          {"summary", opt(r.opt_text(6))},
          {"error", opt(r.opt_text(7))},
          {"draft_version", r.null(8) ? json(nullptr) : json(r.i64(8))},
          {"on_draft", r.null(9) ? json(nullptr) : json(r.i64(9))},
          {"created_at", iso_time(r.i64(10))},
          {"updated_at", iso_time(r.i64(11))},
          {"base_version", r.null(12) ? json(nullptr) : json(r.i64(12))}};
}

json Edits::edit_by_id(const std::string& id) {
  auto st = db_.prepare(std::string(kEditCols) + "WHERE id = ?");
  st.with(id);
  if (!st.step()) fail(404, "not_found", "There's no such change request.");
  return edit_record(st);
}

json Edits::list_edits(const Actor& a, const std::string& cart) {
  auto lock = core_.lock();
  // Refuses anyone who does not own the cartridge before any edit is read.
  owned_cart(db_, a, cart);
  json out = json::array();
  // The latest 100, oldest first.
  auto st = db_.prepare(std::string(kEditCols) +
                        "WHERE id IN (SELECT id FROM edits WHERE cart_id = ? ORDER BY "
                        "created_at DESC, seq DESC LIMIT 100) ORDER BY created_at, seq");
  st.with(cart);
  while (st.step()) out.push_back(edit_record(st));
  return {{"edits", out}, {"ai", core_.ai_status()}};
}

json Edits::create_edit(const Actor& a, const std::string& cart, const json& body, int64_t now) {
  // Validation runs before the lock, so malformed requests cost no database work. brain defaults
  // to "ai", and the AI-availability refusal comes before the check on brain's value.
  std::string prompt = trim(str(body, "prompt"));
  std::string brain = str(body, "brain", "ai");
  if (prompt.empty()) fail(400, "bad_request", "Say what should change.");
  if (utf8_length(prompt) > 4000)
    fail(400, "bad_request", "Keep the request under 4000 characters.");
  if (brain == "ai" && !s_.ai_enabled())
    fail(
        503, "ai_soon",
        "Quorvane AI isn't here yet. Link your own AI agent on your computer to make changes now.");
  if (brain != "agent" && brain != "ai") fail(400, "bad_request", "Choose who makes the change.");
  std::optional<int64_t> on_draft;
  // on_draft is taken only when it is an integer; any other type is ignored, and the edit then
  // bases on the cartridge's current version.
  if (body.contains("on_draft") && body["on_draft"].is_number_integer())
    on_draft = body["on_draft"].get<int64_t>();

  auto lock = core_.lock();
  // The transaction covers the busy check, the daily count and the inserts, so they see and change
  // one consistent state.
  sql::Txn t(db_);
  // Two requests of one person on two instances count their changes one after the other.
  core_.hold_person(a.person);
  CartRow c = owned_cart(db_, a, cart);
  if (c.taken_down) fail(410, "taken_down", "This cartridge was removed after a report.");
  if (brain == "agent") {
    auto st = db_.prepare("SELECT 1 FROM devices WHERE person_id = ? AND role = 'agent' LIMIT 1");
    st.with(a.person);
    if (!st.step())
      fail(409, "no_agent", "Link your AI agent first: Me → Link a device, then give it the code.");
  } else {
    // Counted apart from the edits, which go with their cartridge.
    auto st = db_.prepare("SELECT COUNT(*) FROM ai_uses WHERE person_id = ? AND at > ?");
    st.with(a.person, now - kDay);
    // The count covers the rolling 24 hours before now, not a calendar day. With ai_per_day at 5
    // and five uses in that window, the sixth request refuses.
    if (st.step() && st.i64(0) >= s_.ai_per_day)
      fail(429, "ai_limit",
           "That's all the changes Quorvane AI makes for you today. Try again tomorrow, or ask "
           "your own AI agent.");
  }
  {
    // At most one running edit per cartridge, whether it is queued, working or waiting for an
    // agent.
    auto st = db_.prepare(std::string("SELECT 1 FROM edits WHERE cart_id = ? AND status IN ") +
                          kRunning + " LIMIT 1");
    st.with(cart);
    if (st.step()) fail(409, "busy", "A change is still being made. Wait for it, or stop it.");
  }
  if (on_draft) {
    // The draft must exist and still be in the draft state; a version that was kept or discarded
    // refuses.
    auto st = db_.prepare("SELECT state FROM versions WHERE cart_id = ? AND version = ?");
    st.with(cart, *on_draft);
    if (!st.step() || st.text(0) != "draft")
      fail(409, "not_a_draft", "That draft is gone. Ask again.");
  }
  std::string id = random_id("e_");
  // base_version is the named draft when one is given, otherwise the cartridge's current version.
  int64_t base = on_draft.value_or(c.version);
  // AI edits start as queued, for ai_claim; agent edits start as waiting_for_agent, for
  // agent_waiting and agent_claim.
  db_.prepare(
         "INSERT INTO edits(id, cart_id, person_id, prompt, brain, status, on_draft, base_version, "
         "created_at, "
         "updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .with(id, cart, a.person, prompt, brain, brain == "ai" ? "queued" : "waiting_for_agent",
            on_draft, base, now, now)
      .run();
  // The use is recorded when the request is made, so a request that later fails still counts
  // toward the day's limit.
  if (brain == "ai")
    db_.prepare("INSERT INTO ai_uses(person_id, at) VALUES(?, ?)").with(a.person, now).run();
  // Read back inside the transaction, before the commit.
  json out = edit_by_id(id);
  t.commit();
  return out;
}

json Edits::get_edit(const Actor& a, const std::string& cart, const std::string& edit) {
  auto lock = core_.lock();
  owned_cart(db_, a, cart);
  json e = edit_by_id(edit);
  // An edit that belongs to another cartridge is reported as missing.
  if (e["cartridge_id"] != cart) fail(404, "not_found", "There's no such change request.");
  return e;
}

json Edits::stop_edit(const Actor& a, const std::string& cart, const std::string& edit,
                      int64_t now) {
  auto lock = core_.lock();
  owned_cart(db_, a, cart);
  json e = edit_by_id(edit);
  if (e["cartridge_id"] != cart) fail(404, "not_found", "There's no such change request.");
  // Only the status changes here. A working agent learns of the stop on its next call through
  // working_edit, and the AI worker learns of it through ai_running, ai_start or ai_log, whose
  // status filters no longer match.
  if (!running(e["status"])) fail(409, "not_running", "That change already finished.");
  db_.prepare("UPDATE edits SET status = 'stopped', updated_at = ? WHERE id = ?")
      .with(now, edit)
      .run();
  return edit_by_id(edit);
}

json Edits::agent_waiting(const Actor& a) {
  require_agent(a);
  auto lock = core_.lock();
  json out = json::array();
  // Lists only the person's cartridges that are not taken down, oldest edit first.
  auto st = db_.prepare(
      "SELECT e.id, e.cart_id, e.prompt, e.brain, e.status, e.log, e.summary, e.error, "
      "e.draft_version, "
      "e.on_draft, e.created_at, e.updated_at, e.base_version, c.name FROM edits e JOIN carts c ON "
      "c.id = e.cart_id "
      "WHERE c.owner = ? AND e.status = 'waiting_for_agent' AND c.taken_down_at IS NULL ORDER BY "
      "e.created_at, e.seq");
  st.with(a.person);
  while (st.step()) {
    json e = edit_record(st);
    e["cartridge_name"] = st.text(13);
    out.push_back(std::move(e));
  }
  return {{"edits", out}};
}

json Edits::agent_claim(const Actor& a, const std::string& edit, int64_t now) {
  require_agent(a);
  auto lock = core_.lock();
  json e = edit_by_id(edit);
  // The agent's person must own the edit's cartridge.
  owned_cart(db_, a, e["cartridge_id"]);
  if (e["status"] != "waiting_for_agent") fail(409, "taken", "That change isn't waiting any more.");
  // The status condition makes the claim atomic. If another agent claimed the edit between the
  // read above and this update, changes() is 0 and the call refuses with "taken".
  db_.prepare(
         "UPDATE edits SET status = 'working', agent_key = ?, updated_at = ? WHERE id = ? AND "
         "status = 'waiting_for_agent'")
      .with(a.key, now, edit)
      .run();
  if (db_.changes() != 1) fail(409, "taken", "That change isn't waiting any more.");
  json out = edit_by_id(edit);
  std::string cart = out["cartridge_id"];
  // package_path is added only for a base version above 0, that is, when there is a version to
  // download.
  if (!out["base_version"].is_null() && out["base_version"].get<int64_t>() > 0)
    out["package_path"] = "/v1/cartridges/" + cart + "/versions/" +
                          std::to_string(out["base_version"].get<int64_t>()) + "/package";
  return out;
}

json Edits::agent_log(const Actor& a, const std::string& edit, const std::string& raw,
                      int64_t now) {
  require_agent(a);
  std::string step = utf8_prefix(trim(raw), 300);
  if (step.empty()) fail(400, "bad_request", "A step needs some text.");
  auto lock = core_.lock();
  json e = working_edit(db_, a, edit, [this](const std::string& id) { return edit_by_id(id); });
  json log = e["log"];
  log.push_back(step);
  // The newest 200 steps are plenty for a person to follow.
  if (log.size() > 200) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - 200));
  db_.prepare("UPDATE edits SET log = ?, updated_at = ? WHERE id = ?")
      .with(log.dump(), now, edit)
      .run();
  return edit_by_id(edit);
}

json Edits::agent_draft(const Actor& a, const std::string& edit,
                        const std::vector<zip::File>& files, const std::string& raw_summary,
                        int64_t now) {
  require_agent(a);
  std::string summary = utf8_prefix(trim(raw_summary), 2000);
  auto lock = core_.lock();
  json e = working_edit(db_, a, edit, [this](const std::string& id) { return edit_by_id(id); });
  std::string cart = e["cartridge_id"];
  // Ownership of the edit's cartridge is checked again for the agent's person.
  owned_cart(db_, a, cart);
  return save_draft(edit, cart, a.person, files, summary, now);
}

json Edits::save_draft(const std::string& edit, const std::string& cart, const std::string& person,
                       const std::vector<zip::File>& files, const std::string& summary,
                       int64_t now) {
  {
    // Checked before the transaction opens, so a taken-down cartridge never gets a draft.
    auto st = db_.prepare("SELECT taken_down_at FROM carts WHERE id = ?");
    st.with(cart);
    if (!st.step()) fail(404, "not_found", "That cartridge isn't on your shelf.");
    if (!st.null(0)) fail(410, "taken_down", "This cartridge was removed after a report.");
  }
  sql::Txn t(db_);
  // hold_person comes before check_quota in the same transaction, so two drafts for one person
  // cannot both pass against the same total. The new files count at their unpacked size.
  core_.hold_person(person);
  core_.check_quota(person, unpacked_size(files));
  // The new version is inserted first. It is not caught by the discard below, because this edit is
  // still "working", not "draft_ready", until the last update.
  int64_t n = insert_version(db_, cart, "draft", summary, files, now);
  // A newer draft supersedes the ones still waiting for Keep or Undo, and their versions go.
  db_.prepare(
         "UPDATE versions SET state = 'discarded' WHERE cart_id = ? AND state = 'draft' AND "
         "version IN "
         "(SELECT draft_version FROM edits WHERE cart_id = ? AND status = 'draft_ready')")
      .with(cart, cart)
      .run();
  // Deletes the files of every discarded version of the cartridge, not only the ones discarded
  // just now.
  db_.prepare(
         "DELETE FROM files WHERE cart_id = ? AND version IN (SELECT version FROM versions WHERE "
         "cart_id = ? AND state = 'discarded')")
      .with(cart, cart)
      .run();
  // The edits whose drafts were just discarded become "replaced" before this edit is marked
  // draft_ready, so this edit is not caught by that update.
  db_.prepare(
         "UPDATE edits SET status = 'replaced', updated_at = ? WHERE cart_id = ? AND status = "
         "'draft_ready'")
      .with(now, cart)
      .run();
  db_.prepare(
         "UPDATE edits SET status = 'draft_ready', draft_version = ?, summary = ?, updated_at = ? "
         "WHERE id = ?")
      .with(n, summary, now, edit)
      .run();
  t.commit();
  return edit_by_id(edit);
}

json Edits::agent_fail(const Actor& a, const std::string& edit, const std::string& raw,
                       int64_t now) {
  require_agent(a);
  std::string error = utf8_prefix(trim(raw), 500);
  // An empty message gets a default text.
  if (error.empty()) error = "That didn't work.";
  auto lock = core_.lock();
  working_edit(db_, a, edit, [this](const std::string& id) { return edit_by_id(id); });
  db_.prepare("UPDATE edits SET status = 'failed', error = ?, updated_at = ? WHERE id = ?")
      .with(error, now, edit)
      .run();
  return edit_by_id(edit);
}

// ---- the service's own AI ----

// A claim is the marker "ai" in agent_key; a claimed edit stays "queued" until the model
// first answers, so one the model server never reaches is still shown as waiting.
std::optional<AiJob> Edits::ai_claim(int max_running, int64_t now) {
  // max_running caps the AI edits that are claimed and running across all people at once.
  auto lock = core_.lock();
  {
    auto st = db_.prepare(
        "SELECT COUNT(*) FROM edits WHERE brain = 'ai' AND agent_key = 'ai' AND status IN "
        "('queued', 'working')");
    if (st.step() && st.i64(0) >= max_running) return std::nullopt;
  }
  AiJob job;
  {
    // Picks the oldest unclaimed queued AI edit on a live cartridge whose person has no other
    // claimed AI edit running. Each person therefore has at most one running AI edit at a time.
    auto st = db_.prepare(
        "SELECT e.id, e.cart_id, c.name, e.person_id, e.prompt, COALESCE(e.base_version, 0) "
        "FROM edits e JOIN carts c ON c.id = e.cart_id "
        "WHERE e.brain = 'ai' AND e.status = 'queued' AND e.agent_key IS NULL AND "
        "c.taken_down_at IS NULL AND NOT EXISTS (SELECT 1 FROM edits o WHERE o.person_id = "
        "e.person_id AND o.brain = 'ai' AND o.agent_key = 'ai' AND o.status IN ('queued', "
        "'working')) ORDER BY e.created_at, e.seq LIMIT 1");
    if (!st.step()) return std::nullopt;
    job = {st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.i64(5)};
  }
  // As in agent_claim, the conditions guard against a claimer acting between the select and this
  // update; changes() != 1 then yields no job.
  db_.prepare(
         "UPDATE edits SET agent_key = 'ai', updated_at = ? WHERE id = ? AND agent_key IS NULL "
         "AND status = 'queued'")
      .with(now, job.edit)
      .run();
  if (db_.changes() != 1) return std::nullopt;
  return job;
}

// The AI worker asks this to learn whether to carry on. It turns false once the edit is stopped,
// failed or swept.
bool Edits::ai_running(const std::string& edit) {
  auto lock = core_.lock();
  auto st = db_.prepare(
      "SELECT 1 FROM edits WHERE id = ? AND agent_key = 'ai' AND status IN ('queued', 'working')");
  st.with(edit);
  return st.step();
}

bool Edits::ai_start(const std::string& edit, int64_t now) {
  auto lock = core_.lock();
  // Moves a queued edit to working on the model's first answer, and also accepts working, so
  // repeated calls succeed. Returns false once the edit has left both states.
  db_.prepare(
         "UPDATE edits SET status = 'working', updated_at = ? WHERE id = ? AND agent_key = 'ai' "
         "AND status IN ('queued', 'working')")
      .with(now, edit)
      .run();
  return db_.changes() == 1;
}

bool Edits::ai_log(const std::string& edit, const std::string& raw, int64_t now) {
  std::string step = utf8_prefix(trim(raw), 300);
  auto lock = core_.lock();
  json log;
  {
    auto st = db_.prepare(
        "SELECT log FROM edits WHERE id = ? AND agent_key = 'ai' AND status IN ('queued', "
        "'working')");
    st.with(edit);
    // false tells the caller the edit is no longer running; an empty step returns true without
    // writing anything.
    if (!st.step()) return false;
    log = json::parse(st.text(0), nullptr, false);
  }
  if (!log.is_array()) log = json::array();
  if (step.empty()) return true;
  log.push_back(step);
  if (log.size() > 200) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - 200));
  db_.prepare("UPDATE edits SET log = ?, updated_at = ? WHERE id = ?")
      .with(log.dump(), now, edit)
      .run();
  return true;
}

std::optional<json> Edits::ai_draft(const std::string& edit, const std::vector<zip::File>& files,
                                    const std::string& raw_summary, int64_t now) {
  std::string summary = utf8_prefix(trim(raw_summary), 2000);
  auto lock = core_.lock();
  std::string cart, person;
  {
    // Only working edits take a draft, so one still queued (the model never answered) yields
    // nullopt.
    auto st = db_.prepare(
        "SELECT cart_id, person_id FROM edits WHERE id = ? AND agent_key = 'ai' AND status = "
        "'working'");
    st.with(edit);
    if (!st.step()) return std::nullopt;
    cart = st.text(0);
    person = st.text(1);
  }
  return save_draft(edit, cart, person, files, summary, now);
}

void Edits::ai_fail(const std::string& edit, const std::string& raw, int64_t now) {
  std::string error = utf8_prefix(trim(raw), 500);
  if (error.empty()) error = "That didn't work.";
  auto lock = core_.lock();
  // The status condition leaves a stopped or already finished edit as it was.
  db_.prepare(
         "UPDATE edits SET status = 'failed', error = ?, updated_at = ? WHERE id = ? AND "
         "status IN ('queued', 'working')")
      .with(error, now, edit)
      .run();
}

// Runs at startup. Working AI edits fail, since their worker is gone. Queued claims are released
// so ai_claim can take them again, or failed when the AI is off.
void Edits::ai_recover(int64_t now) {
  auto lock = core_.lock();
  sql::Txn t(db_);
  db_.prepare(
         "UPDATE edits SET status = 'failed', error = 'The service restarted while the AI was "
         "making this change. Try again.', updated_at = ? WHERE brain = 'ai' AND status = "
         "'working'")
      .with(now)
      .run();
  if (s_.ai_enabled()) {
    db_.prepare(
           "UPDATE edits SET agent_key = NULL WHERE brain = 'ai' AND status = 'queued' AND "
           "agent_key IS NOT NULL")
        .run();
  } else {
    db_.prepare(
           "UPDATE edits SET status = 'failed', error = 'Quorvane AI isn''t available on this "
           "service any more.', updated_at = ? WHERE brain = 'ai' AND status = 'queued'")
        .with(now)
        .run();
  }
  t.commit();
}

void Edits::sweep(int64_t now) {
  auto lock = core_.lock();
  // Working edits with no update for edit_stall fail. Each log step, draft or start updates
  // updated_at and keeps an edit alive; edits waiting for an agent are not touched.
  db_.prepare(
         "UPDATE edits SET status = 'failed', error = CASE brain WHEN 'ai' THEN 'The AI stopped "
         "answering, so the change stopped.' ELSE 'Your computer stopped answering, so the change "
         "stopped.' END, updated_at = ? WHERE status = 'working' AND updated_at < ?")
      .with(now, now - s_.edit_stall)
      .run();
  // Uses older than a day no longer count toward the daily limit, so they are deleted.
  db_.prepare("DELETE FROM ai_uses WHERE at <= ?").with(now - kDay).run();
}

}  // namespace qv
