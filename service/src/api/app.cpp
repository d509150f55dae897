/*
 * App turns each HTTP request into a Response. handle() sends OPTIONS to preflight(); for anything
 * else, find() splits off the prefix and query and decodes the segments. Paths outside /v1 are
 * answered at once by public_route(), while /v1 paths are matched against the routes that add()
 * registered, and the one that matches has its signature checked to form a Call. admit() then
 * records the nonce and finds the device, and run() builds a Ctx and calls the handler, all inside
 * answer(), which turns exceptions into JSON errors and adds CORS. With a PgPipeline the admission
 * query goes out asynchronously and the route runs in its callback, while tick() does the periodic
 * hub and store work under a try-lock.
 */
#include "api/app.hpp"

#include <iostream>

#include "api/routes.hpp"
#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "base/util.hpp"
#include "db/pg_pipeline.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"

namespace qv {

// An empty body is read as "{}". A parse failure or a root that isn't an object (an array, a
// number) becomes a 400 bad_json, so every handler can index the root as an object.
JsonDoc read_body(std::string_view body) {
  auto r = read_json(body.empty() ? "{}" : body);
  if (!r) throw ApiError(400, "bad_json", r.error);
  if (!r.doc->root().is_object())
    throw ApiError(400, "bad_json", "The request's body isn't a JSON object.");
  return std::move(*r.doc);
}

namespace {

// body_limit() gives this to POSTs whose path ends in /versions or /draft.
const size_t kPackageLimit = 10 * 1024 * 1024;
// A push may carry a whole device's local storage: 5 Mi characters, up to 3 bytes each.
const size_t kStoreLimit = 16 * 1024 * 1024;
// Applies to every method but POST, and to POSTs that match neither larger limit.
const size_t kDefaultLimit = 1024 * 1024;

// The first character is skipped unchecked and an empty trailing segment is kept: "/a/b" gives
// ["a","b"], "/a/" gives ["a",""] and "/v1//x" gives ["v1","","x"]. The segment count therefore
// differs between "/a" and "/a/" when routes are matched. "" and "/" give no segments.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  if (path.empty() || path == "/") return out;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool allowed_origin(const std::string& o) {
  if (o == "host://localhost") return true;
  for (const char* base : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    std::string b = base;
    if (o == b) return true;
    if (o.rfind(b + ":", 0) == 0) {
      std::string port = o.substr(b.size() + 1);
      if (!port.empty() && port.size() <= 5 &&
          port.find_first_not_of("0123456789") == std::string::npos)
        return true;
    }
  }
  return false;
}

}  // namespace

namespace api {

// A 200 with a JSON body and no extra headers.
Response ok(const json& j) { return {200, "application/json", j.dump(), {}}; }
Response done() { return ok({{"ok", true}}); }

// With key_json, the dumped object loses its closing brace and gets the raw text appended:
// {"error":"x","message":"y","key":<raw>}. key_json must itself be valid JSON for the body to stay
// valid.
Response error(int status, const std::string& code, const std::string& message,
               const std::optional<std::string>& key_json) {
  std::string body = json{{"error", code}, {"message", message}}.dump();
  if (key_json) {
    // The key exactly as it was sent, so the client can tell which one it was.
    body.pop_back();
    body += R"(,"key":)" + *key_json + "}";
  }
  return {status, "application/json", std::move(body), {}};
}

// Pages get a policy that allows only same-origin images and frames plus inline styles, and
// nosniff against content-type guessing.
Response html(int status, std::string body) {
  return {status,
          "text/html; charset=utf-8",
          std::move(body),
          {{"Content-Security-Policy",
            "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; frame-src 'self'; "
            "base-uri 'none'; form-action 'none'"},
           {"X-Content-Type-Options", "nosniff"}}};
}

// Only 1 to 15 decimal digits pass, so no sign, space or empty value gets through. 15 digits (at
// most 999,999,999,999,999) stay far below the int64 maximum, so stoll can't overflow.
int64_t int_param(const std::string& s, const char* what) {
  if (s.empty() || s.size() > 15 || s.find_first_not_of("0123456789") != std::string::npos)
    throw ApiError(400, "bad_request", std::string("`") + what + "` must be a whole number.");
  return std::stoll(s);
}

// A missing or non-string field gives "", so callers can't tell it apart from an empty string.
std::string text(const json& b, const char* name) {
  auto it = b.find(name);
  return it != b.end() && it->is_string() ? it->get<std::string>() : "";
}

// run() calls this for routes registered with agent_ok false, and upgrade() calls it for every
// room socket.
void no_agent(const Actor& a) {
  if (a.agent())
    throw ApiError(403, "agent_forbidden",
                   "An AI agent can't do that: it works on cartridges only.");
}

}  // namespace api

using namespace api;

// Pairs split on '&'. A pair without '=' gets an empty value, a pair whose name or value fails to
// decode is dropped, and for a repeated name the first wins. "a=1&a=2&b" gives {a:"1", b:""}.
std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
    if (name && value && !out.count(*name)) out.emplace(*name, *value);
    start = end + 1;
  }
  return out;
}

App::App(const Settings& settings, Store& store, Nonces* nonces, RoomHub& hub)
    : s_(settings),
      store_(store),
      nonces_(nonces),
      hub_(hub),
      file_key_(store.file_key()),
      guesses_(settings.guesses_per_person, settings.guesses_per_address, settings.guess_window) {
  // public_ids_ is indexed by the Public enum, so this table's order must match the enum's order
  // exactly. Figures are attached only when metrics exist.
  static const std::pair<const char*, const char*> kPublicNames[kPublicCount] = {
      {"GET", "/f/*"},     {"GET", "/i/*"},      {"GET", "/d/:id"},    {"GET", "/s/:id"},
      {"GET", "/updates/*"}, {"GET", "/"},       {"GET", "/:page"},    {"GET", "/healthz"},
      {"GET", "/readyz"},  {"GET", "/v1/rooms/:id/ws"}, {"OPTIONS", "*"}, {"any", "other"}};
  for (int i = 0; i < kPublicCount; ++i) {
    auto& id = public_ids_[i];
    id.method = kPublicNames[i].first;
    id.tmpl = kPublicNames[i].second;
    if (auto* m = ops::metrics()) id.figures = m->route(id.method, id.tmpl);
  }
  // Signed routes are registered last, once the public ids are ready.
  routes();
}

// Classifies by the first segment only, for the figures. Any other single segment counts as a page
// and longer unknown paths as other: ["about"] gives kPages, ["a","b"] gives kOther.
const RouteId* App::public_id(const std::vector<std::string>& seg) const {
  if (seg.empty()) return &public_ids_[kHome];
  const std::string& first = seg[0];
  if (first == "f") return &public_ids_[kFiles];
  if (first == "i") return &public_ids_[kIcons];
  if (first == "d") return &public_ids_[kDemos];
  if (first == "s") return &public_ids_[kShares];
  if (first == "updates") return &public_ids_[kUpdates];
  if (first == "healthz") return &public_ids_[kHealth];
  if (first == "readyz") return &public_ids_[kReady];
  if (seg.size() == 1) return &public_ids_[kPages];
  return &public_ids_[kOther];
}

// Patterns are given without "/v1", which is prefixed only in the figures' template. Each ":name"
// segment becomes ":" so find() can tell parameters from literals.
void App::add(const char* method, const char* pattern, bool agent_ok, Handler fn) {
  std::vector<std::string> segs = split_path(pattern);
  for (auto& s : segs)
    if (!s.empty() && s[0] == ':') s = ":";
  RouteId id{method, std::string("/v1") + pattern, nullptr};
  if (auto* m = ops::metrics()) id.figures = m->route(id.method, id.tmpl);
  routes_.push_back({method, std::move(segs), agent_ok, std::move(fn), std::move(id)});
}

// The suffix checks use the path without its query, so "POST /v1/carts/x/versions?y" gets 10 MiB.
// A prefix makes no difference, since only the tail and a substring are tested.
size_t App::body_limit(const std::string& method, const std::string& target) const {
  if (method != "POST") return kDefaultLimit;
  std::string path = target.substr(0, target.find('?'));
  auto ends = [&](const std::string& tail) {
    return path.size() >= tail.size() &&
           path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends("/versions") || ends("/draft")) return kPackageLimit;
  if (path.find("/v1/store/") != std::string::npos) return kStoreLimit;
  return kDefaultLimit;
}

// With prefix "/qv": "/qv/v1/x?a=1" routes as "/v1/x" and is signed as sent, and "/qv" routes as
// "/". "/v1/x?a=1" routes unchanged but is checked as "/qv/v1/x?a=1". "/qvx" isn't under the
// prefix, since the test needs p + "/".
App::Target App::split_target(const std::string& target) const {
  Target t;
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  t.query = q == std::string::npos ? "" : target.substr(q + 1);
  const std::string& p = s_.prefix;
  if (p.empty()) {
    t.route_path = path;
    t.signed_path = target;
  } else if (path == p || path.rfind(p + "/", 0) == 0) {
    t.route_path = path.size() == p.size() ? "/" : path.substr(p.size());
    t.signed_path = target;
  } else {
    // A proxy that strips the prefix: the client still signed it.
    t.route_path = path;
    t.signed_path = p + target;
  }
  return t;
}

// The origin is echoed only when allowed; Vary keeps caches from reusing the answer across
// origins.
void App::cors(const Request& req, Response& r) const {
  if (!allowed_origin(req.origin)) return;
  r.headers.emplace_back("Access-Control-Allow-Origin", req.origin);
  r.headers.emplace_back("Vary", "Origin");
}

Signed App::check(const Request& req, const std::string& signed_path,
                  const std::string& body) const {
  // The signature covers the method, the signed path with its query, and the body's SHA-256 in
  // hex, checked against the current second and the configured window.
  return check_signature({req.key, req.time, req.nonce, req.sig}, req.method, signed_path,
                         crypto::sha256_hex(body), now_ms() / 1000, s_.time_window_s);
}

// Two ways in. Without nonces_, the store records the nonce and finds the device in one call,
// keeping the nonce until time_s plus the window.
Actor App::admit(const Signed& sg) {
  int64_t now = now_ms();
  // Only signed nonces are remembered, so nobody can spend someone else's in advance.
  if (!nonces_) return store_.people().admit(sg.key, sg.nonce, sg.time_s + s_.time_window_s, now);
  // With nonces_, the nonce is recorded first; a false result goes to refuse_replay() before any
  // device lookup.
  if (!nonces_->record(sg.nonce, sg.time_s, now / 1000)) refuse_replay();
  return store_.people().authenticate(sg.key, now);
}

Response App::guessing(Ctx& c, const std::function<json()>& lookup) {
  std::string address = client_address(c.req.peer, c.req.forwarded, s_.trust_proxy);
  // The limit is checked before the lookup runs. A wait of 1500 ms becomes Retry-After "2",
  // because it is rounded up to whole seconds.
  if (int64_t wait = guess_->wait(c.actor.person, address, c.now)) {
    if (auto* m = ops::metrics()) m->limited("guesses");
    Response r = error(429, "too_many", "Too many wrong codes. Wait a few minutes and try again.");
    r.headers.emplace_back("Retry-After", std::to_string((wait + 999) / 1000));
    return r;
  }
  try {
    return ok(lookup());
  } catch (const ApiError& e) {
    // Only these two codes count as wrong guesses; any other error is rethrown without being
    // counted.
    if (e.code == "link_not_found" || e.code == "invite_not_found")
      guess_->wrong(c.actor.person, address, c.now);
    throw;
  }
}

namespace {

// The admission statement's row. A database out of reach is a 503 the client may retry.
AdmitRow read_admission(const pg::Outcome& o) {
  if (o.error) {
    const std::string& state = o.error->sqlstate;
    // An empty sqlstate, class 08 (connection exceptions) and class 57P (operator intervention)
    // mean the database is out of reach. Every other database error is rethrown as it is.
    if (state.empty() || state.starts_with("08") || state.starts_with("57P"))
      throw ApiError(503, "unavailable",
                     "The service can't reach its database right now. Try again soon.");
    throw *o.error;
  }
  return People::admit_row(o.rows);
}

}  // namespace

template <class F>
Response App::answer(const Request& req, F&& f) {
  Response r;
  try {
    // 401s are counted by code and "quota" as limited. Any other exception is logged with the path
    // stripped of its query and answered with a generic 500.
    r = f();
  } catch (const ApiError& e) {
    if (auto* m = ops::metrics()) {
      // Every refusal of a signature, a nonce or a device is a 401.
      if (e.status == 401) m->refused(e.code);
      if (e.code == "quota") m->limited("quota");
    }
    r = error(e.status, e.code, e.what(), e.key_json);
  } catch (const std::exception& e) {
    log::error("request failed", {{"method", req.method},
                                  {"path", std::string(log::without_query(req.target))},
                                  {"request_id", req.id},
                                  {"error", e.what()}});
    r = error(500, "server_error", "Something went wrong on our side. Try again.");
  }
  // Added after the catch blocks, so error answers carry CORS as well.
  cors(req, r);
  return r;
}

Response App::preflight(const Request& req) const {
  // Always a 204. The CORS headers, cached for 600 seconds, are only added for allowed origins.
  Response r{204, "", "", {}};
  if (allowed_origin(req.origin)) {
    r.headers = {
        {"Access-Control-Allow-Origin", req.origin},
        {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "content-type, x-qv-key, x-qv-time, x-qv-nonce, x-qv-sig"},
        {"Access-Control-Max-Age", "600"},
        {"Vary", "Origin"}};
  }
  return r;
}

Response App::handle(const Request& req) {
  if (req.method == "OPTIONS") {
    Response r = preflight(req);
    r.route = &public_ids_[kPreflight];
    return r;
  }
  // route starts as kOther and becomes the call's route once find() matches. An error thrown later
  // by admit() or run() is therefore still counted under the matched route, while public answers
  // from find() carry their own route.
  const RouteId* route = &public_ids_[kOther];
  Response r = answer(req, [&] {
    auto found = find(req);
    if (auto* call = std::get_if<Call>(&found)) {
      route = &call->route->id;
      return run(req, *call, admit(call->sg));
    }
    return std::move(std::get<Response>(found));
  });
  if (!r.route) r.route = route;
  return r;
}

void App::handle(Request req, PgPipeline* pipe, std::function<void(Response)> done) {
  // Without a pipeline, or for OPTIONS, the synchronous handle() answers and done runs before this
  // returns.
  if (!pipe || req.method == "OPTIONS") return done(handle(req));
  std::optional<Call> call;
  // find() runs here, so the path match and signature check happen before any database call; only
  // the admission is deferred.
  Response r = answer(req, [&] {
    auto found = find(req);
    if (auto* c = std::get_if<Call>(&found)) {
      call = std::move(*c);
      return Response{};
    }
    return std::move(std::get<Response>(found));
  });
  if (!call) {
    if (!r.route) r.route = &public_ids_[kOther];
    return done(std::move(r));
  }
  // While the database answers, this thread goes on with other requests.
  int64_t now = now_ms();
  const Signed& sg = call->sg;
  // now is taken once and used both for the admission's parameters and for admitted() in the
  // callback.
  auto params = People::admit_params(sg.key, sg.nonce, sg.time_s + s_.time_window_s, now);
  // The callback owns the moved request, call and done; this App must outlive every pending query.
  pipe->query(People::kAdmitSql, std::move(params),
              [this, req = std::move(req), call = std::move(*call), now,
               done = std::move(done)](pg::Outcome o) mutable {
                Response r = answer(req, [&] {
                  Actor a = store_.people().admitted(call.sg.key, read_admission(o), now);
                  return run(req, call, std::move(a));
                });
                // Always set, overriding any route that answer() left on the response.
                r.route = &call.route->id;
                done(std::move(r));
              });
}

std::unique_ptr<PgPipeline> App::pipeline(boost::asio::io_context& ioc) {
  // With a Nonces object, admission goes through admit() instead, so no pipeline is offered.
  if (nonces_) return nullptr;
  return store_.quick_pipeline(ioc);
}

std::variant<Response, App::Call> App::find(const Request& req) {
  Target t = split_target(req.target);
  std::vector<std::string> seg = split_path(t.route_path);
  for (auto& s : seg) {
    // Segments are decoded after splitting, so an escaped slash stays inside its own segment
    // instead of adding one.
    auto d = percent_decode(s);
    if (!d) return error(400, "bad_path", "The address has a broken escape.");
    s = *d;
  }
  if (seg.empty() || seg[0] != "v1") {
    bool found = false;
    Response r = public_route(req, t, seg, found);
    if (!found) return error(404, "not_found", "There's no such address.");
    r.route = public_id(seg);
    return r;
  }
  bool path_known = false;
  for (const auto& route : routes_) {
    // seg[0] is "v1", which the patterns don't include, hence the +1.
    if (route.pattern.size() + 1 != seg.size()) continue;
    std::vector<std::string> params;
    bool match = true;
    for (size_t i = 0; i < route.pattern.size() && match; ++i) {
      if (route.pattern[i] == ":")
        params.push_back(seg[i + 1]);
      else
        match = route.pattern[i] == seg[i + 1];
    }
    if (!match) continue;
    path_known = true;
    // A path match with the wrong method doesn't stop the scan. A later route may take the method;
    // otherwise the answer is 405. The first route that matches both wins, so registration order
    // matters.
    if (route.method != req.method) continue;
    return Call{&route, std::move(params), t.query, check(req, t.signed_path, req.body)};
  }
  if (path_known)
    return error(405, "method_not_allowed", "That address doesn't take " + req.method + ".");
  return error(404, "not_found", "There's no such address.");
}

Response App::run(const Request& req, Call& call, Actor actor) {
  // The params are moved out of the call, and the handler gets its own fresh timestamp.
  Ctx ctx{req, std::move(call.params), std::move(actor), parse_query(call.query), now_ms()};
  if (!call.route->agent_ok) no_agent(ctx.actor);
  return call.route->fn(ctx);
}

std::variant<SocketGrant, Response> App::upgrade(const Request& req) {
  Response r;
  try {
    Target t = split_target(req.target);
    std::vector<std::string> seg = split_path(t.route_path);
    // A broken escape here becomes an empty segment that fails the shape test, rather than the 400
    // find() gives.
    for (auto& s : seg) s = percent_decode(s).value_or("");
    if (seg.size() != 4 || seg[0] != "v1" || seg[1] != "rooms" || seg[3] != "ws" ||
        req.method != "GET") {
      r = error(404, "not_found", "There's no such room socket.");
    } else {
      auto q = parse_query(t.query);
      Request signed_req = req;
      // Missing credentials read as "" through operator[].
      signed_req.key = q["qv_key"];
      signed_req.time = q["qv_time"];
      signed_req.nonce = q["qv_nonce"];
      signed_req.sig = q["qv_sig"];
      // The socket's signature covers the path alone: its query carries the signature.
      std::string path = t.signed_path.substr(0, t.signed_path.find('?'));
      // The body hash is of "", because a socket upgrade has no body.
      Actor a = admit(check(signed_req, path, ""));
      no_agent(a);
      RoomSeat seat = store_.rooms().seat(a, seg[2]);
      return SocketGrant{a, seat, client_address(req.peer, req.forwarded, s_.trust_proxy)};
    }
  } catch (const ApiError& e) {
    // Unlike answer(), this has no quota count and no key in the error.
    if (auto* m = ops::metrics(); m && e.status == 401) m->refused(e.code);
    r = error(e.status, e.code, e.what());
  } catch (const std::exception& e) {
    log::error("room socket refused", {{"request_id", req.id}, {"error", e.what()}});
    r = error(500, "server_error", "Something went wrong on our side. Try again.");
  }
  // Every answer from this path, granted or not, is counted under the socket route.
  r.route = &public_ids_[kSocket];
  cors(req, r);
  return r;
}

void App::tick(int64_t now) {
  // Overlapping ticks return at once instead of queueing behind the running one.
  std::unique_lock lock(tick_mu_, std::try_to_lock);
  if (!lock) return;
  try {
    hub_.fire_due(now);
    hub_.flush_presence();
    // Every instance reads the operator log itself and closes its own sockets. With other
    // instances the bus brings each command at once, and this is only the safety net.
    int64_t poll = s_.operator_poll > 0 ? s_.operator_poll : hub_.shared() ? 30'000 : 500;
    if (now - last_op_poll_ >= poll) {
      last_op_poll_ = now;
      hub_.follow_operator_log();
    }
    // last_sweep_ starts at 0, so the first tick whose now exceeds 60000 sweeps.
    if (now - last_sweep_ > 60'000) {
      last_sweep_ = now;
      for (const auto& room : store_.sweep(now).rooms)
        hub_.close({CloseOrder::Who::kRoom, room, "", kCloseGone, "room removed"});
      store_.rooms().prune_notices(now);
    }
  } catch (const std::exception& e) {
    // Errors are logged and not rethrown, so the next tick tries again.
    log::error("periodic work failed", {{"error", e.what()}});
  }
}

// Every signed route, registered here by domain in the order they are matched.
void App::routes() {
  people_routes();
  cart_routes();
  edit_routes();
  room_routes();
  sync_routes();
  history_routes();
}

}  // namespace qv
