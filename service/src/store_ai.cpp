// Storage: the edits that the service's own AI claims and works on.
#include "store.hpp"
#include "store_internal.hpp"

namespace qv {

using namespace detail;

// A claim is the marker "ai" in agent_key; a claimed edit stays "queued" until the model
// first answers, so one the model server never reaches is still shown as waiting.
std::optional<AiJob> Store::ai_claim(int max_running, int64_t now) {
  // Holding mu_ from the count through the update means no other call on this Store that also
  // takes mu_ can claim an edit in between, so the cap and the one-per-person rule below cannot
  // both be passed twice.
  std::lock_guard lock(mu_);
  {
    auto st = db_.prepare(
        "SELECT COUNT(*) FROM edits WHERE brain = 'ai' AND agent_key = 'ai' AND status IN "
        "('queued', 'working')");
    // The cap counts AI edits already claimed and not yet finished. For example, with max_running
    // 2 and two claimed edits this returns nothing. A max_running of 0 or less never lets a claim
    // through.
    if (st.step() && st.i64(0) >= max_running) return std::nullopt;
  }
  AiJob job;
  {
    // Takes the oldest unclaimed queued AI edit on a cartridge that isn't taken down. It skips
    // anyone who already has a claimed AI edit in flight, so one person holds at most one claim
    // from this path. Equal created_at values fall back to rowid order.
    auto st = db_.prepare(
        "SELECT e.id, e.cart_id, c.name, e.person_id, e.prompt, COALESCE(e.base_version, 0) "
        "FROM edits e JOIN carts c ON c.id = e.cart_id "
        "WHERE e.brain = 'ai' AND e.status = 'queued' AND e.agent_key IS NULL AND "
        "c.taken_down_at IS NULL AND NOT EXISTS (SELECT 1 FROM edits o WHERE o.person_id = "
        "e.person_id AND o.brain = 'ai' AND o.agent_key = 'ai' AND o.status IN ('queued', "
        "'working')) ORDER BY e.created_at, e.rowid LIMIT 1");
    if (!st.step()) return std::nullopt;
    job = {st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.i64(5)};
  }
  // The update repeats the queued and unclaimed conditions, so a row that changed after the select
  // is left alone.
  db_.prepare(
         "UPDATE edits SET agent_key = 'ai', updated_at = ? WHERE id = ? AND agent_key IS NULL "
         "AND status = 'queued'")
      .with(now, job.edit)
      .run();
  // Anything but exactly one changed row means the edit was no longer claimable, and the caller
  // gets no job.
  if (db_.changes() != 1) return std::nullopt;
  return job;
}

std::vector<zip::File> Store::version_files(const std::string& cart, int64_t version) {
  std::lock_guard lock(mu_);
  return kept_version_files(db_, cart, version);
}

// This turns false once the edit is stopped, failed or finished, so a worker can poll it to learn
// whether to keep going.
bool Store::ai_running(const std::string& edit) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "SELECT 1 FROM edits WHERE id = ? AND agent_key = 'ai' AND status IN ('queued', 'working')");
  st.with(edit);
  return st.step();
}

bool Store::ai_start(const std::string& edit, int64_t now) {
  std::lock_guard lock(mu_);
  // Accepting 'working' as well as 'queued' lets a repeated start succeed. A stopped or failed
  // edit makes this return false.
  db_.prepare(
         "UPDATE edits SET status = 'working', updated_at = ? WHERE id = ? AND agent_key = 'ai' "
         "AND status IN ('queued', 'working')")
      .with(now, edit)
      .run();
  return db_.changes() == 1;
}

bool Store::ai_log(const std::string& edit, const std::string& raw, int64_t now) {
  // Trimmed and cut to 300 characters before taking the lock.
  std::string step = utf8_prefix(trim(raw), 300);
  std::lock_guard lock(mu_);
  json log;
  {
    auto st = db_.prepare(
        "SELECT log FROM edits WHERE id = ? AND agent_key = 'ai' AND status IN ('queued', "
        "'working')");
    st.with(edit);
    if (!st.step()) return false;
    // The non-throwing parse turns a malformed stored log into a discarded value, which the next
    // check replaces with an empty array.
    log = json::parse(st.text(0), nullptr, false);
  }
  if (!log.is_array()) log = json::array();
  // An empty step writes nothing but still reports the edit as live.
  if (step.empty()) return true;
  log.push_back(step);
  // Keeps the newest 200 steps. For example, with 201 entries the single oldest one is erased.
  if (log.size() > 200) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - 200));
  db_.prepare("UPDATE edits SET log = ?, updated_at = ? WHERE id = ?")
      .with(log.dump(), now, edit)
      .run();
  return true;
}

std::optional<json> Store::ai_draft(const std::string& edit, const std::vector<zip::File>& files,
                                    const std::string& raw_summary, int64_t now) {
  std::string summary = utf8_prefix(trim(raw_summary), 2000);
  std::lock_guard lock(mu_);
  std::string cart, person;
  {
    // Requires 'working', not 'queued', so ai_start must have succeeded before a draft is
    // accepted.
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

void Store::ai_fail(const std::string& edit, const std::string& raw, int64_t now) {
  std::string error = utf8_prefix(trim(raw), 500);
  // A blank message still gives the person some error text.
  if (error.empty()) error = "That didn't work.";
  std::lock_guard lock(mu_);
  // Only unfinished edits are marked failed, so a stopped or already finished edit keeps its
  // status. The agent_key is not checked here.
  db_.prepare(
         "UPDATE edits SET status = 'failed', error = ?, updated_at = ? WHERE id = ? AND "
         "status IN ('queued', 'working')")
      .with(error, now, edit)
      .run();
}

void Store::ai_recover(int64_t now) {
  std::lock_guard lock(mu_);
  // The transaction makes the whole recovery all-or-nothing.
  sql::Txn t(db_);
  // Every AI edit left 'working' is failed, because nothing is still driving it.
  db_.prepare(
         "UPDATE edits SET status = 'failed', error = 'The service restarted while the AI was "
         "making this change. Try again.', updated_at = ? WHERE brain = 'ai' AND status = "
         "'working'")
      .with(now)
      .run();
  if (s_.ai_enabled()) {
    // Queued AI edits are released by clearing agent_key, so ai_claim can pick them up again.
    db_.prepare(
           "UPDATE edits SET agent_key = NULL WHERE brain = 'ai' AND status = 'queued' AND "
           "agent_key IS NOT NULL")
        .run();
  } else {
    // With AI disabled, queued AI edits can never run, so they are failed instead.
    db_.prepare(
           "UPDATE edits SET status = 'failed', error = 'Quorvane AI isn''t available on this "
           "service any more.', updated_at = ? WHERE brain = 'ai' AND status = 'queued'")
        .with(now)
        .run();
  }
  t.commit();
}

}  // namespace qv
