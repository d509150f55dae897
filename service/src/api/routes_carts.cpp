/*
 * Registers the cartridge routes on App: the list, create, upload and open routes, version
 * management, copies, publishing, reports and signals. Each handler reads what it needs from the
 * call context, mostly route parameters and the JSON body. It then delegates to store_.carts() or
 * store_.operator_log() and wraps the result with ok() or done(). Deleting a cartridge also closes
 * its rooms' connections through hub_.
 */
#include "api/routes.hpp"

#include "base/zip.hpp"

namespace qv {

using namespace api;

// Cartridges, their versions, reports and signals.
void App::cart_routes() {
  // Cartridges.
  add("GET", "/cartridges", true,
      [this](Ctx& c) { return ok(store_.carts().list_carts(c.actor, c.now)); });
  // text() yields "" for a missing or non-text name; the store decides whether that is accepted.
  add("POST", "/cartridges", true, [this](Ctx& c) {
    json b = c.body();
    return ok(store_.carts().create_cart(c.actor, text(b, "name"), c.now));
  });
  // The body is a zip package, not JSON, so it goes to the package reader instead of c.body().
  add("POST", "/cartridges/:id/versions", true, [this](Ctx& c) {
    auto files = zip::read_package(c.req.body);
    return ok(store_.carts().add_version(c.actor, c.p[0], files, c.now));
  });
  // A version that is absent or null opens the current version. Any non-integer value, such as "3"
  // sent as text, is refused with 400.
  add("POST", "/cartridges/:id/open", true, [this](Ctx& c) {
    json b = c.body();
    std::optional<int64_t> version;
    if (b.contains("version") && !b["version"].is_null()) {
      if (!b["version"].is_number_integer())
        throw ApiError(400, "bad_request", "`version` is a whole number.");
      version = b["version"].get<int64_t>();
    }
    CartOpen o = store_.carts().open_cart(c.actor, c.p[0], version, c.now);
    // The reply includes the file path and an ISO time for now plus file_url_ttl.
    json answer = {{"path", file_path(o, c.now)},
                   {"version", o.version},
                   {"expires_at", iso_time(c.now + s_.file_url_ttl)}};
    // The current version's package, for a device that keeps it to run offline; a draft
    // (opened by its number) is never kept.
    if (!version) answer["package"] = package_path(o, c.now);
    return ok(answer);
  });
  add("POST", "/cartridges/:id/used", true,
      [this](Ctx& c) { return ok(store_.carts().mark_used(c.actor, c.p[0], c.now)); });
  // The store delete runs first and returns the ids of the cartridge's rooms. Each room is then
  // closed with kCloseGone.
  add("DELETE", "/cartridges/:id", false, [this](Ctx& c) {
    for (const auto& room : store_.carts().delete_cart(c.actor, c.p[0]))
      hub_.close({CloseOrder::Who::kRoom, room, "", kCloseGone, "room removed"});
    return done();
  });
  add("GET", "/cartridges/:id/meta", true,
      [this](Ctx& c) { return ok(store_.carts().cart_meta(c.p[0])); });
  add("POST", "/cartridges/:id/copy", true,
      [this](Ctx& c) { return ok(store_.carts().copy_cart(c.actor, c.p[0], c.now)); });
  // The whole body goes to the store, which checks its fields.
  add("POST", "/cartridges/:id/publish", true, [this](Ctx& c) {
    store_.carts().publish_request(c.actor, c.p[0], c.body(), c.now);
    return done();
  });
  add("POST", "/reports", true, [this](Ctx& c) {
    store_.operator_log().report(c.actor, c.body(), c.now);
    return done();
  });
  // Kind and detail default to "" when missing.
  add("POST", "/signals", true, [this](Ctx& c) {
    json b = c.body();
    store_.operator_log().signal(text(b, "kind"), text(b, "detail"), c.now);
    return done();
  });
  add("GET", "/cartridges/:id/history", true,
      [this](Ctx& c) { return ok(store_.carts().history(c.actor, c.p[0])); });
  // The version is required and must be an integer; unlike the routes around it, no time is
  // passed.
  add("POST", "/cartridges/:id/restore", true, [this](Ctx& c) {
    json b = c.body();
    if (!b.contains("version") || !b["version"].is_number_integer())
      throw ApiError(400, "bad_request", "Say which `version` to go back to.");
    return ok(store_.carts().restore(c.actor, c.p[0], b["version"].get<int64_t>()));
  });
  // The :n parameter goes through int_param, so a non-number is refused with 400 naming "version".
  add("POST", "/cartridges/:id/versions/:n/keep", true, [this](Ctx& c) {
    return ok(store_.carts().keep(c.actor, c.p[0], int_param(c.p[1], "version"), c.now));
  });
  add("POST", "/cartridges/:id/versions/:n/discard", true, [this](Ctx& c) {
    return ok(store_.carts().discard(c.actor, c.p[0], int_param(c.p[1], "version"), c.now));
  });
  // The package bytes are served as a zip, and no-store keeps caches from holding a copy.
  add("GET", "/cartridges/:id/versions/:n/package", true, [this](Ctx& c) {
    Response r = {200,
                  "application/zip",
                  store_.carts().package(c.actor, c.p[0], int_param(c.p[1], "version")),
                  {}};
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  });
}

}  // namespace qv
