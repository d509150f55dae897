/*
 * Registers the room and notice endpoints. Most handlers pass the acting device to store_.rooms().
 * Where a person loses access to a room, hub_.close runs after the store call, so a store call
 * that throws leaves their sockets open.
 */
#include "api/routes.hpp"

namespace qv {

using namespace api;

// Rooms, and the notices that wait for a device.
void App::room_routes() {
  // Rooms.
  add("GET", "/rooms", false, [this](Ctx& c) { return ok(store_.rooms().list_rooms(c.actor)); });
  add("POST", "/rooms", false, [this](Ctx& c) {
    json b = c.body();
    return ok(store_.rooms().create_room(c.actor, text(b, "cartridge_id"), c.now));
  });
  add("POST", "/rooms/join", false, [this](Ctx& c) {
    json b = c.body();
    // Joining by code goes through guessing, the same wrapper used for claiming a link.
    return guessing(c, [&] { return store_.rooms().join_room(c.actor, text(b, "code"), c.now); });
  });
  add("POST", "/rooms/:id/invites", false,
      [this](Ctx& c) { return ok(store_.rooms().invite(c.actor, c.p[0], c.now)); });
  add("GET", "/rooms/:id/pending", false,
      [this](Ctx& c) { return ok(store_.rooms().pending_members(c.actor, c.p[0])); });
  add("POST", "/rooms/:id/members/:person/approve", false, [this](Ctx& c) {
    store_.rooms().approve_member(c.actor, c.p[0], c.p[1]);
    return done();
  });
  add("POST", "/rooms/:id/members/:person/deny", false, [this](Ctx& c) {
    store_.rooms().deny_member(c.actor, c.p[0], c.p[1]);
    // Only denial closes sockets; an approved member has none to close yet in this handler.
    hub_.close({CloseOrder::Who::kMember, c.p[0], c.p[1], kCloseGone, "removed"});
    return done();
  });
  add("POST", "/rooms/:id/settings", false, [this](Ctx& c) {
    store_.rooms().room_settings(c.actor, c.p[0], c.body());
    return done();
  });
  add("POST", "/rooms/:id/leave", false, [this](Ctx& c) {
    store_.rooms().leave_room(c.actor, c.p[0]);
    // Leaving closes the actor's own sockets for the room, on every device of the person.
    hub_.close({CloseOrder::Who::kMember, c.p[0], c.actor.person, kCloseGone, "left"});
    return done();
  });
  add("GET", "/rooms/:id/snapshot", false, [this](Ctx& c) {
    return Response{200, "application/json", store_.rooms().snapshot(c.actor, c.p[0], c.now), {}};
  });
  // This handler answers only requests that arrive as ordinary HTTP.
  add("GET", "/rooms/:id/ws", false,
      [](Ctx&) { return error(426, "upgrade_required", "Open this address as a WebSocket."); });

  // Room notices that wait for this device; it says which it had in a second call, so an
  // answer lost on the way loses nothing.
  add("GET", "/notices", false,
      [this](Ctx& c) { return ok(store_.rooms().waiting_notices(c.actor, c.now)); });
  add("POST", "/notices/seen", false, [this](Ctx& c) {
    json b = c.body();
    auto ids = b.find("ids");
    // A missing `ids` or a non-list `ids` fails the whole request.
    if (ids == b.end() || !ids->is_array())
      throw ApiError(400, "bad_request", "Send `ids` as a list.");
    std::vector<std::string> seen;
    // Entries that are not strings are skipped silently. An empty list still reaches notices_seen.
    for (const auto& id : *ids)
      if (id.is_string()) seen.push_back(id.get<std::string>());
    store_.rooms().notices_seen(c.actor, seen);
    return done();
  });
}

}  // namespace qv
