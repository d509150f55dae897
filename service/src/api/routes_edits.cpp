/*
 * Registers the edit routes. There are the person's edit requests under a cartridge, and the queue
 * that an agent works through: list waiting edits, claim one, log steps, upload a draft or report
 * failure. Each handler delegates to store_.edits(). When an ai_ worker is set, a newly queued
 * edit wakes it and a stopped edit is passed on to it.
 */
#include "api/routes.hpp"

#include "base/zip.hpp"

namespace qv {

using namespace api;

// Studio edits, and the routes of the person's own agent.
void App::edit_routes() {
  add("GET", "/cartridges/:id/edits", true,
      [this](Ctx& c) { return ok(store_.edits().list_edits(c.actor, c.p[0])); });
  // The worker is woken only when the store returns status "queued".
  add("POST", "/cartridges/:id/edits", true, [this](Ctx& c) {
    json e = store_.edits().create_edit(c.actor, c.p[0], c.body(), c.now);
    if (ai_ && e["status"] == "queued") ai_->wake();
    return ok(e);
  });
  add("GET", "/cartridges/:id/edits/:edit", true,
      [this](Ctx& c) { return ok(store_.edits().get_edit(c.actor, c.p[0], c.p[1])); });
  // The store marks the edit stopped first. The worker is told only when one exists.
  add("POST", "/cartridges/:id/edits/:edit/stop", true, [this](Ctx& c) {
    json e = store_.edits().stop_edit(c.actor, c.p[0], c.p[1], c.now);
    if (ai_) ai_->stop(c.p[1]);
    return ok(e);
  });
  add("GET", "/agent/edits", true,
      [this](Ctx& c) { return ok(store_.edits().agent_waiting(c.actor)); });
  add("POST", "/agent/edits/:edit/claim", true,
      [this](Ctx& c) { return ok(store_.edits().agent_claim(c.actor, c.p[0], c.now)); });
  add("POST", "/agent/edits/:edit/log", true, [this](Ctx& c) {
    json b = c.body();
    return ok(store_.edits().agent_log(c.actor, c.p[0], text(b, "step"), c.now));
  });
  // The draft body is a zip package, so the summary comes from the query string, "" when absent.
  add("POST", "/agent/edits/:edit/draft", true, [this](Ctx& c) {
    auto files = zip::read_package(c.req.body);
    std::string summary = c.query.count("summary") ? c.query["summary"] : "";
    return ok(store_.edits().agent_draft(c.actor, c.p[0], files, summary, c.now));
  });
  add("POST", "/agent/edits/:edit/fail", true, [this](Ctx& c) {
    json b = c.body();
    return ok(store_.edits().agent_fail(c.actor, c.p[0], text(b, "error"), c.now));
  });
}

}  // namespace qv
