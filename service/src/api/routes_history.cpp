/*
 * Registers the data-history routes: a person's history points per cartKey, and a room's history
 * for its owner. Query and body fields are checked here, and bad input is refused with 400 before
 * store_.history() is called. Room restore and revert run inside hub_.rewrite, passing a callback
 * that fills the list of written entries.
 */
#include "api/routes.hpp"

namespace qv {

using namespace api;

namespace {

// An absent or empty parameter gives nullopt, so "?before=" means no bound. Any other value must
// be a whole number, or int_param refuses it with 400.
std::optional<int64_t> opt_param(std::map<std::string, std::string>& q, const char* name) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return int_param(it->second, name);
}

// Returns the same reference when the cartKey has 1 to 200 bytes.
const std::string& cart_of(const std::string& cart) {
  if (cart.empty() || cart.size() > 200)
    throw ApiError(400, "bad_request", "A cartKey has 1 to 200 bytes.");
  return cart;
}

// The point must be a JSON integer; text or a float is refused.
int64_t point_of(const json& b) {
  auto it = b.find("point");
  if (it == b.end() || !it->is_number_integer())
    throw ApiError(400, "bad_request", "Send `point`: the id of a point in the history.");
  return it->get<int64_t>();
}

}  // namespace

// Data history: a person's points per cartridge, and a room's for its owner.
void App::history_routes() {
  add("GET", "/store/:cartKey/history", false, [this](Ctx& c) {
    return ok(store_.history().personal(c.actor, cart_of(c.p[0]), opt_param(c.query, "before"),
                                        opt_param(c.query, "after")));
  });
  // The label must be a JSON string before it is handed on.
  add("POST", "/store/:cartKey/mark", false, [this](Ctx& c) {
    json b = c.body();
    if (!b.contains("label") || !b["label"].is_string())
      throw ApiError(400, "bad_request", "Send `label` as text.");
    return ok(store_.history().mark(c.actor, cart_of(c.p[0]), b["label"], c.now));
  });
  add("POST", "/store/:cartKey/restore", false, [this](Ctx& c) {
    json b = c.body();
    std::optional<std::vector<std::string>> keys;
    // Absent keys leave nullopt. A present list must be an array of at most 20000 strings, and an
    // empty array gives an empty vector, which is not the same as nullopt.
    if (b.contains("keys")) {
      if (!b["keys"].is_array() || b["keys"].size() > 20000)
        throw ApiError(400, "bad_request", "Send `keys` as a list of keys.");
      keys.emplace();
      for (const auto& k : b["keys"]) {
        if (!k.is_string()) throw ApiError(400, "bad_request", "Send `keys` as a list of keys.");
        keys->push_back(k);
      }
    }
    return ok(store_.history().restore(c.actor, cart_of(c.p[0]), point_of(b), keys, c.now));
  });
  add("GET", "/rooms/:id/history", false, [this](Ctx& c) {
    return ok(store_.history().room_history(c.actor, c.p[0], opt_param(c.query, "before")));
  });
  // The room's own lock is held across the write and its fan-out, as for a socket's writes.
  add("POST", "/rooms/:id/restore", false, [this](Ctx& c) {
    // The body is parsed before rewrite is entered, so a malformed point is refused before the
    // room is touched.
    int64_t point = point_of(c.body());
    return ok(hub_.rewrite(c.p[0], [&](std::vector<RoomEntry>& written) {
      return store_.history().room_restore(c.actor, c.p[0], point, c.now, written);
    }));
  });
  // Both member and since are required: member must be non-empty text, and since must parse as RFC
  // 3339.
  add("POST", "/rooms/:id/revert", false, [this](Ctx& c) {
    json b = c.body();
    std::string member = text(b, "member");
    if (member.empty()) throw ApiError(400, "bad_request", "Send `member`: whose changes to undo.");
    auto since = parse_rfc3339(text(b, "since"));
    if (!since) throw ApiError(400, "bad_request", "Send `since` as an RFC 3339 time.");
    return ok(hub_.rewrite(c.p[0], [&](std::vector<RoomEntry>& written) {
      return store_.history().room_revert(c.actor, c.p[0], member, *since, c.now, written);
    }));
  });
}

}  // namespace qv
