/*
 * Registers push and pull of personal data per :cartKey. Both reject keys outside 1 to 200 bytes
 * before calling store_.sync().
 */
#include "api/routes.hpp"

namespace qv {

using namespace api;

// Personal sync.
void App::sync_routes() {
  add("POST", "/store/:cartKey", false, [this](Ctx& c) {
    // The body is read with the qv JSON reader, and the `changes` node goes to push unconverted.
    JsonDoc b = c.read();
    if (c.p[0].empty() || c.p[0].size() > 200)
      throw ApiError(400, "bad_request", "A cartKey has 1 to 200 bytes.");
    auto changes = b.root().find("changes");
    if (!changes) throw ApiError(400, "bad_request", "Send `changes` as a list.");
    return ok(store_.sync().push(c.actor, c.p[0], *changes, c.now));
  });
  add("GET", "/store/:cartKey", false, [this](Ctx& c) {
    if (c.p[0].empty() || c.p[0].size() > 200)
      throw ApiError(400, "bad_request", "A cartKey has 1 to 200 bytes.");
    // A missing or empty `since` means 0, which pulls everything.
    int64_t since = c.query.count("since") && !c.query["since"].empty()
                        ? int_param(c.query["since"], "since")
                        : 0;
    return Response{200, "application/json", store_.sync().pull(c.actor, c.p[0], since), {}};
  });
}

}  // namespace qv
