#include "api/routes.hpp"

namespace qv {

using namespace api;

// People and their devices, linking and blocks.
void App::people_routes() {
  // People and devices.
  add("GET", "/me", true, [this](Ctx& c) {
    std::string me = store_.people().profile(c.actor);
    if (s_.stored_by.empty()) return Response{200, "application/json", std::move(me), {}};
    // Where the data lives, in the operator's words; the Me view names it.
    json profile = json::parse(me);
    profile["stored_by"] = s_.stored_by;
    return Response{200, "application/json", profile.dump(), {}};
  });
  add("POST", "/me", false, [this](Ctx& c) {
    json b = c.body();
    auto given = [&b](const char* k) { return b.contains(k) && b[k].is_string(); };
    if (!given("display_name") && !given("device_name"))
      throw ApiError(400, "bad_request", "Send `display_name` or `device_name` as text.");
    json out = {{"ok", true}};
    // The device's own name: the first device of a person has none until it sends one.
    if (given("device_name")) store_.people().set_device_name(c.actor, b["device_name"]);
    if (given("display_name")) out = store_.people().set_display_name(c.actor, b["display_name"]);
    return ok(out);
  });
  add("GET", "/me/export", false, [this](Ctx& c) {
    std::string body = store_.people().export_person(c.actor, c.now);
    // The history's old values are JSON text already: they go in as they are.
    body.pop_back();
    body += R"(,"history":)" + store_.history().export_text(c.actor.person) + "}";
    Response r{200, "application/json", std::move(body), {}};
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  });
  add("POST", "/me/delete", false, [this](Ctx& c) {
    if (text(c.body(), "confirm") != "DELETE")
      throw ApiError(400, "confirm", "Type DELETE to confirm.");
    std::string person = c.actor.person;
    store_.people().delete_person(c.actor, c.now);
    hub_.close({CloseOrder::Who::kPerson, "", person, kCloseGone, "deleted"});
    return done();
  });
  add("DELETE", "/devices/:key", false, [this](Ctx& c) {
    store_.people().remove_device(c.actor, c.p[0], c.now);
    hub_.close({CloseOrder::Who::kDevice, "", c.p[0], kCloseGone, "device removed"});
    return done();
  });

  // Linking.
  add("POST", "/links", false,
      [this](Ctx& c) { return ok(store_.people().create_link(c.actor, c.now)); });
  add("GET", "/links/pending", false,
      [this](Ctx& c) { return ok(store_.people().pending_links(c.actor, c.now)); });
  add("POST", "/links/claim", true, [this](Ctx& c) {
    json b = c.body();
    return guessing(c, [&] { return store_.people().claim_link(c.actor, b, c.now); });
  });
  add("GET", "/links/:id/status", true,
      [this](Ctx& c) { return ok(store_.people().link_status(c.actor, c.p[0], c.now)); });
  add("POST", "/links/:id/approve", false, [this](Ctx& c) {
    LinkMove m = store_.people().approve_link(c.actor, c.p[0], c.now);
    // Its sockets were let in as someone else.
    hub_.close({CloseOrder::Who::kDevice, "", m.key, kCloseGone, "linked"});
    return done();
  });
  add("POST", "/links/:id/deny", false, [this](Ctx& c) {
    store_.people().deny_link(c.actor, c.p[0], c.now);
    return done();
  });

  // Blocks.
  add("GET", "/blocks", false, [this](Ctx& c) { return ok(store_.people().blocks(c.actor)); });
  add("POST", "/blocks", false, [this](Ctx& c) {
    json b = c.body();
    std::string person = text(b, "person_id");
    store_.people().block(c.actor, person, c.now);
    std::string me = c.actor.person;
    // Neither side stays in the other's rooms.
    for (const auto& room : store_.rooms().owned_rooms(person))
      hub_.close({CloseOrder::Who::kMember, room, me, kCloseGone, "blocked"});
    for (const auto& room : store_.rooms().owned_rooms(me))
      hub_.close({CloseOrder::Who::kMember, room, person, kCloseGone, "blocked"});
    return done();
  });
  add("DELETE", "/blocks/:id", false, [this](Ctx& c) {
    store_.people().unblock(c.actor, c.p[0]);
    return done();
  });
}

}  // namespace qv
