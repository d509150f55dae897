#include "api/app.hpp"

#include <iostream>

#include "api/pages.hpp"
#include "api/updates.hpp"
#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "base/util.hpp"
#include "base/zip.hpp"
#include "db/pg_pipeline.hpp"

namespace qv {

JsonDoc read_body(std::string_view body) {
  auto r = read_json(body.empty() ? "{}" : body);
  if (!r) throw ApiError(400, "bad_json", r.error);
  if (!r.doc->root().is_object())
    throw ApiError(400, "bad_json", "The request's body isn't a JSON object.");
  return std::move(*r.doc);
}

struct App::Ctx {
  const Request& req;
  std::vector<std::string> p;  // route parameters, decoded
  Actor actor;
  std::map<std::string, std::string> query;
  int64_t now;

  // The body as read by the bounded reader: a JSON object; an empty body counts as {}.
  JsonDoc read() const { return read_body(req.body); }
  json body() const { return read().root().to_json(); }
};

namespace {

const size_t kPackageLimit = 10 * 1024 * 1024;
// A push may carry a whole device's local storage: 5 Mi characters, up to 3 bytes each.
const size_t kStoreLimit = 16 * 1024 * 1024;
const size_t kDefaultLimit = 1024 * 1024;

Response ok(const json& j) { return {200, "application/json", j.dump(), {}}; }
Response done() { return ok({{"ok", true}}); }

Response error(int status, const std::string& code, const std::string& message,
               const std::optional<std::string>& key_json = std::nullopt) {
  std::string body = json{{"error", code}, {"message", message}}.dump();
  if (key_json) {
    // The key exactly as it was sent, so the client can tell which one it was.
    body.pop_back();
    body += R"(,"key":)" + *key_json + "}";
  }
  return {status, "application/json", std::move(body), {}};
}

Response html(int status, std::string body) {
  return {status,
          "text/html; charset=utf-8",
          std::move(body),
          {{"Content-Security-Policy",
            "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; frame-src 'self'; "
            "base-uri 'none'; form-action 'none'"},
           {"X-Content-Type-Options", "nosniff"}}};
}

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

int64_t int_param(const std::string& s, const char* what) {
  if (s.empty() || s.size() > 15 || s.find_first_not_of("0123456789") != std::string::npos)
    throw ApiError(400, "bad_request", std::string("`") + what + "` must be a whole number.");
  return std::stoll(s);
}

// A text member of a body, or "" when it is absent or not text.
std::string text(const json& b, const char* name) {
  auto it = b.find(name);
  return it != b.end() && it->is_string() ? it->get<std::string>() : "";
}

void no_agent(const Actor& a) {
  if (a.agent())
    throw ApiError(403, "agent_forbidden",
                   "An AI agent can't do that: it works on cartridges only.");
}

}  // namespace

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
  routes();
}

void App::add(const char* method, const char* pattern, bool agent_ok, Handler fn) {
  std::vector<std::string> segs = split_path(pattern);
  for (auto& s : segs)
    if (!s.empty() && s[0] == ':') s = ":";
  routes_.push_back({method, std::move(segs), agent_ok, std::move(fn)});
}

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

void App::cors(const Request& req, Response& r) const {
  if (!allowed_origin(req.origin)) return;
  r.headers.emplace_back("Access-Control-Allow-Origin", req.origin);
  r.headers.emplace_back("Vary", "Origin");
}

Signed App::check(const Request& req, const std::string& signed_path,
                  const std::string& body) const {
  return check_signature({req.key, req.time, req.nonce, req.sig}, req.method, signed_path,
                         crypto::sha256_hex(body), now_ms() / 1000, s_.time_window_s);
}

Actor App::admit(const Signed& sg) {
  int64_t now = now_ms();
  // Only signed nonces are remembered, so nobody can spend someone else's in advance.
  if (!nonces_) return store_.people().admit(sg.key, sg.nonce, sg.time_s + s_.time_window_s, now);
  if (!nonces_->record(sg.nonce, sg.time_s, now / 1000)) refuse_replay();
  return store_.people().authenticate(sg.key, now);
}

Response App::guessing(Ctx& c, const std::function<json()>& lookup) {
  std::string address = client_address(c.req.peer, c.req.forwarded, s_.trust_proxy);
  if (int64_t wait = guess_->wait(c.actor.person, address, c.now)) {
    Response r = error(429, "too_many", "Too many wrong codes. Wait a few minutes and try again.");
    r.headers.emplace_back("Retry-After", std::to_string((wait + 999) / 1000));
    return r;
  }
  try {
    return ok(lookup());
  } catch (const ApiError& e) {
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
    r = f();
  } catch (const ApiError& e) {
    r = error(e.status, e.code, e.what(), e.key_json);
  } catch (const std::exception& e) {
    std::cerr << "error: " << req.method << " " << req.target.substr(0, req.target.find('?'))
              << ": " << e.what() << std::endl;
    r = error(500, "server_error", "Something went wrong on our side. Try again.");
  }
  cors(req, r);
  return r;
}

Response App::preflight(const Request& req) const {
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
  if (req.method == "OPTIONS") return preflight(req);
  return answer(req, [&] {
    auto found = find(req);
    if (auto* call = std::get_if<Call>(&found)) return run(req, *call, admit(call->sg));
    return std::move(std::get<Response>(found));
  });
}

void App::handle(Request req, PgPipeline* pipe, std::function<void(Response)> done) {
  if (!pipe || req.method == "OPTIONS") return done(handle(req));
  std::optional<Call> call;
  Response r = answer(req, [&] {
    auto found = find(req);
    if (auto* c = std::get_if<Call>(&found)) {
      call = std::move(*c);
      return Response{};
    }
    return std::move(std::get<Response>(found));
  });
  if (!call) return done(std::move(r));
  // While the database answers, this thread goes on with other requests.
  int64_t now = now_ms();
  const Signed& sg = call->sg;
  auto params = People::admit_params(sg.key, sg.nonce, sg.time_s + s_.time_window_s, now);
  pipe->query(People::kAdmitSql, std::move(params),
              [this, req = std::move(req), call = std::move(*call), now,
               done = std::move(done)](pg::Outcome o) mutable {
                done(answer(req, [&] {
                  Actor a = store_.people().admitted(call.sg.key, read_admission(o), now);
                  return run(req, call, std::move(a));
                }));
              });
}

std::unique_ptr<PgPipeline> App::pipeline(boost::asio::io_context& ioc) {
  if (nonces_) return nullptr;
  return store_.quick_pipeline(ioc);
}

std::variant<Response, App::Call> App::find(const Request& req) {
  Target t = split_target(req.target);
  std::vector<std::string> seg = split_path(t.route_path);
  for (auto& s : seg) {
    auto d = percent_decode(s);
    if (!d) return error(400, "bad_path", "The address has a broken escape.");
    s = *d;
  }
  if (seg.empty() || seg[0] != "v1") {
    bool found = false;
    Response r = public_route(req, t, seg, found);
    if (found) return r;
    return error(404, "not_found", "There's no such address.");
  }
  bool path_known = false;
  for (const auto& route : routes_) {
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
    if (route.method != req.method) continue;
    return Call{&route, std::move(params), t.query, check(req, t.signed_path, req.body)};
  }
  if (path_known)
    return error(405, "method_not_allowed", "That address doesn't take " + req.method + ".");
  return error(404, "not_found", "There's no such address.");
}

Response App::run(const Request& req, Call& call, Actor actor) {
  Ctx ctx{req, std::move(call.params), std::move(actor), parse_query(call.query), now_ms()};
  if (!call.route->agent_ok) no_agent(ctx.actor);
  return call.route->fn(ctx);
}

std::string App::file_path(const CartOpen& o, int64_t now) {
  int64_t exp = (now + s_.file_url_ttl) / 1000;
  std::string base = o.cart + "/" + std::to_string(o.version) + "/" + std::to_string(exp);
  std::string sig =
      crypto::b64url_encode(crypto::hmac_sha256(file_key_, "f1\n" + base)).substr(0, 32);
  std::string path = "/f/" + base + "/" + sig + "/";
  // The entry's own folders stay in the path, so its relative links resolve beside it.
  size_t start = 0;
  while (true) {
    size_t end = o.entry.find('/', start);
    path += percent_encode(
        o.entry.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    path += '/';
    start = end + 1;
  }
  return path;
}

Response App::file_route(const std::vector<std::string>& seg) {
  // f / cart / version / expiry / signature / path...
  if (seg.size() < 6) return error(404, "not_found", "There's no such file.");
  const std::string &cart = seg[1], &ver = seg[2], &exp = seg[3], &sig = seg[4];
  if (ver.empty() || ver.size() > 9 || ver.find_first_not_of("0123456789") != std::string::npos ||
      exp.empty() || exp.size() > 12 || exp.find_first_not_of("0123456789") != std::string::npos)
    return error(404, "not_found", "There's no such file.");
  std::string want =
      crypto::b64url_encode(crypto::hmac_sha256(file_key_, "f1\n" + cart + "/" + ver + "/" + exp))
          .substr(0, 32);
  if (!crypto::equal(want, sig)) return error(403, "bad_link", "This cartridge link isn't valid.");
  if (std::stoll(exp) < now_ms() / 1000)
    return error(403, "link_expired", "This cartridge link expired. Open the cartridge again.");
  std::string path;
  for (size_t i = 5; i < seg.size(); ++i) {
    if (i > 5) path += '/';
    path += seg[i];
  }
  if (path.empty() || path.back() == '/') path += "index.html";
  if (!zip::safe_path(path)) return error(404, "not_found", "There's no such file.");
  auto data = store_.carts().file(cart, std::stoll(ver), path);
  if (!data) return error(404, "not_found", "There's no such file.");
  return {200,
          zip::content_type(path),
          std::move(*data),
          {{"Content-Security-Policy",
            "sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads"},
           {"X-Content-Type-Options", "nosniff"},
           {"Cache-Control", "private, max-age=3600"},
           {"Access-Control-Allow-Origin", "*"},
           {"Cross-Origin-Resource-Policy", "cross-origin"}}};
}

Response App::public_route(const Request& req, const Target& t, const std::vector<std::string>& seg,
                           bool& found) {
  found = true;
  bool get = req.method == "GET";
  if (!seg.empty() && seg[0] == "f" && get) return file_route(seg);
  if (seg.size() >= 4 && seg[0] == "i" && get) {
    std::string path;
    for (size_t i = 3; i < seg.size(); ++i) path += (i > 3 ? "/" : "") + seg[i];
    if (seg[2].empty() || seg[2].size() > 9 ||
        seg[2].find_first_not_of("0123456789") != std::string::npos || !zip::safe_path(path))
      return error(404, "not_found", "There's no such file.");
    auto data = store_.carts().public_file(seg[1], std::stoll(seg[2]), path);
    if (!data) return error(404, "not_found", "There's no such file.");
    return {200,
            zip::content_type(path),
            std::move(*data),
            {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
             {"X-Content-Type-Options", "nosniff"},
             {"Cache-Control", "public, max-age=86400"},
             {"Cross-Origin-Resource-Policy", "cross-origin"}}};
  }
  if (seg.size() == 2 && seg[0] == "d" && get) {
    auto cart = store_.carts().public_cart(seg[1]);
    std::optional<std::string> data;
    if (cart && !cart->taken_down)
      data = store_.carts().public_file(cart->id, cart->version, "demo/index.html");
    if (!data) return html(404, "Not found");
    Response r = {200, "text/html; charset=utf-8", std::move(*data), {}};
    // Demo pages are HTML and CSS only: no script runs here.
    r.headers = {{"Content-Security-Policy",
                  "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:"},
                 {"X-Content-Type-Options", "nosniff"}};
    return r;
  }
  if (seg.size() == 2 && seg[0] == "s" && get) {
    auto cart = store_.carts().public_cart(seg[1]);
    auto q = parse_query(t.query);
    std::string join = q.count("join") ? q["join"] : "";
    if (join.size() > 40) join.clear();
    int status = !cart ? 404 : cart->taken_down ? 410 : 200;
    return html(status, pages::share(cart, seg[1], join, s_));
  }
  if (seg.size() == 4 && seg[0] == "updates" && get) {
    auto current = updates::parse_version(seg[3]);
    if (!current) return error(400, "bad_version", "The current version isn't a semantic version.");
    auto doc = updates::pick(updates::load(s_.updates_dir), seg[1], seg[2], *current);
    if (!doc) return {204, "", "", {}};
    return ok(*doc);
  }
  if (get && seg.size() <= 1) {
    std::string path = seg.empty() ? "/" : "/" + seg[0];
    if (path == "/") return html(200, pages::index(s_));
    if (auto page = pages::legal(path, s_)) return html(200, *page);
  }
  found = false;
  return {};
}

std::variant<SocketGrant, Response> App::upgrade(const Request& req) {
  Response r;
  try {
    Target t = split_target(req.target);
    std::vector<std::string> seg = split_path(t.route_path);
    for (auto& s : seg) s = percent_decode(s).value_or("");
    if (seg.size() != 4 || seg[0] != "v1" || seg[1] != "rooms" || seg[3] != "ws" ||
        req.method != "GET") {
      r = error(404, "not_found", "There's no such room socket.");
    } else {
      auto q = parse_query(t.query);
      Request signed_req = req;
      signed_req.key = q["qv_key"];
      signed_req.time = q["qv_time"];
      signed_req.nonce = q["qv_nonce"];
      signed_req.sig = q["qv_sig"];
      // The socket's signature covers the path alone: its query carries the signature.
      std::string path = t.signed_path.substr(0, t.signed_path.find('?'));
      Actor a = admit(check(signed_req, path, ""));
      no_agent(a);
      RoomSeat seat = store_.rooms().seat(a, seg[2]);
      return SocketGrant{a, seat, client_address(req.peer, req.forwarded, s_.trust_proxy)};
    }
  } catch (const ApiError& e) {
    r = error(e.status, e.code, e.what());
  } catch (const std::exception& e) {
    std::cerr << "error: room socket: " << e.what() << std::endl;
    r = error(500, "server_error", "Something went wrong on our side. Try again.");
  }
  cors(req, r);
  return r;
}

void App::tick(int64_t now) {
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
    if (now - last_sweep_ > 60'000) {
      last_sweep_ = now;
      for (const auto& room : store_.sweep(now).rooms)
        hub_.close({CloseOrder::Who::kRoom, room, "", kCloseGone, "room removed"});
      store_.rooms().prune_notices(now);
    }
  } catch (const std::exception& e) {
    std::cerr << "error: periodic work: " << e.what() << std::endl;
  }
}

// ---- the signed routes ----

void App::routes() {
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
    if (!b.contains("display_name") || !b["display_name"].is_string())
      throw ApiError(400, "bad_request", "Send `display_name` as text.");
    return ok(store_.people().set_display_name(c.actor, b["display_name"]));
  });
  add("GET", "/me/export", false, [this](Ctx& c) {
    Response r{200, "application/json", store_.people().export_person(c.actor, c.now), {}};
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

  // Cartridges.
  add("GET", "/cartridges", true,
      [this](Ctx& c) { return ok(store_.carts().list_carts(c.actor, c.now)); });
  add("POST", "/cartridges", true, [this](Ctx& c) {
    json b = c.body();
    return ok(store_.carts().create_cart(c.actor, text(b, "name"), c.now));
  });
  add("POST", "/cartridges/:id/versions", true, [this](Ctx& c) {
    auto files = zip::read_package(c.req.body);
    return ok(store_.carts().add_version(c.actor, c.p[0], files, c.now));
  });
  add("POST", "/cartridges/:id/open", true, [this](Ctx& c) {
    json b = c.body();
    std::optional<int64_t> version;
    if (b.contains("version") && !b["version"].is_null()) {
      if (!b["version"].is_number_integer())
        throw ApiError(400, "bad_request", "`version` is a whole number.");
      version = b["version"].get<int64_t>();
    }
    CartOpen o = store_.carts().open_cart(c.actor, c.p[0], version, c.now);
    return ok({{"path", file_path(o, c.now)},
               {"version", o.version},
               {"expires_at", iso_time(c.now + s_.file_url_ttl)}});
  });
  add("POST", "/cartridges/:id/used", true,
      [this](Ctx& c) { return ok(store_.carts().mark_used(c.actor, c.p[0], c.now)); });
  add("DELETE", "/cartridges/:id", false, [this](Ctx& c) {
    for (const auto& room : store_.carts().delete_cart(c.actor, c.p[0]))
      hub_.close({CloseOrder::Who::kRoom, room, "", kCloseGone, "room removed"});
    return done();
  });
  add("GET", "/cartridges/:id/meta", true,
      [this](Ctx& c) { return ok(store_.carts().cart_meta(c.p[0])); });
  add("POST", "/cartridges/:id/copy", true,
      [this](Ctx& c) { return ok(store_.carts().copy_cart(c.actor, c.p[0], c.now)); });
  add("POST", "/cartridges/:id/publish", true, [this](Ctx& c) {
    store_.carts().publish_request(c.actor, c.p[0], c.body(), c.now);
    return done();
  });
  add("POST", "/reports", true, [this](Ctx& c) {
    store_.operator_log().report(c.actor, c.body(), c.now);
    return done();
  });
  add("POST", "/signals", true, [this](Ctx& c) {
    json b = c.body();
    store_.operator_log().signal(text(b, "kind"), text(b, "detail"), c.now);
    return done();
  });
  add("GET", "/cartridges/:id/history", true,
      [this](Ctx& c) { return ok(store_.carts().history(c.actor, c.p[0])); });
  add("POST", "/cartridges/:id/restore", true, [this](Ctx& c) {
    json b = c.body();
    if (!b.contains("version") || !b["version"].is_number_integer())
      throw ApiError(400, "bad_request", "Say which `version` to go back to.");
    return ok(store_.carts().restore(c.actor, c.p[0], b["version"].get<int64_t>()));
  });
  add("POST", "/cartridges/:id/versions/:n/keep", true, [this](Ctx& c) {
    return ok(store_.carts().keep(c.actor, c.p[0], int_param(c.p[1], "version"), c.now));
  });
  add("POST", "/cartridges/:id/versions/:n/discard", true, [this](Ctx& c) {
    return ok(store_.carts().discard(c.actor, c.p[0], int_param(c.p[1], "version"), c.now));
  });
  add("GET", "/cartridges/:id/versions/:n/package", true, [this](Ctx& c) {
    Response r = {200,
                  "application/zip",
                  store_.carts().package(c.actor, c.p[0], int_param(c.p[1], "version")),
                  {}};
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  });

  // Studio edits, and the routes of the person's own agent.
  add("GET", "/cartridges/:id/edits", true,
      [this](Ctx& c) { return ok(store_.edits().list_edits(c.actor, c.p[0])); });
  add("POST", "/cartridges/:id/edits", true, [this](Ctx& c) {
    json e = store_.edits().create_edit(c.actor, c.p[0], c.body(), c.now);
    if (ai_ && e["status"] == "queued") ai_->wake();
    return ok(e);
  });
  add("GET", "/cartridges/:id/edits/:edit", true,
      [this](Ctx& c) { return ok(store_.edits().get_edit(c.actor, c.p[0], c.p[1])); });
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
  add("POST", "/agent/edits/:edit/draft", true, [this](Ctx& c) {
    auto files = zip::read_package(c.req.body);
    std::string summary = c.query.count("summary") ? c.query["summary"] : "";
    return ok(store_.edits().agent_draft(c.actor, c.p[0], files, summary, c.now));
  });
  add("POST", "/agent/edits/:edit/fail", true, [this](Ctx& c) {
    json b = c.body();
    return ok(store_.edits().agent_fail(c.actor, c.p[0], text(b, "error"), c.now));
  });

  // Rooms.
  add("GET", "/rooms", false, [this](Ctx& c) { return ok(store_.rooms().list_rooms(c.actor)); });
  add("POST", "/rooms", false, [this](Ctx& c) {
    json b = c.body();
    return ok(store_.rooms().create_room(c.actor, text(b, "cartridge_id"), c.now));
  });
  add("POST", "/rooms/join", false, [this](Ctx& c) {
    json b = c.body();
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
    hub_.close({CloseOrder::Who::kMember, c.p[0], c.p[1], kCloseGone, "removed"});
    return done();
  });
  add("POST", "/rooms/:id/settings", false, [this](Ctx& c) {
    store_.rooms().room_settings(c.actor, c.p[0], c.body());
    return done();
  });
  add("POST", "/rooms/:id/leave", false, [this](Ctx& c) {
    store_.rooms().leave_room(c.actor, c.p[0]);
    hub_.close({CloseOrder::Who::kMember, c.p[0], c.actor.person, kCloseGone, "left"});
    return done();
  });
  add("GET", "/rooms/:id/snapshot", false, [this](Ctx& c) {
    return Response{200, "application/json", store_.rooms().snapshot(c.actor, c.p[0], c.now), {}};
  });
  add("GET", "/rooms/:id/ws", false,
      [](Ctx&) { return error(426, "upgrade_required", "Open this address as a WebSocket."); });

  // Room notices that wait for this device; it says which it had in a second call, so an
  // answer lost on the way loses nothing.
  add("GET", "/notices", false,
      [this](Ctx& c) { return ok(store_.rooms().waiting_notices(c.actor, c.now)); });
  add("POST", "/notices/seen", false, [this](Ctx& c) {
    json b = c.body();
    auto ids = b.find("ids");
    if (ids == b.end() || !ids->is_array())
      throw ApiError(400, "bad_request", "Send `ids` as a list.");
    std::vector<std::string> seen;
    for (const auto& id : *ids)
      if (id.is_string()) seen.push_back(id.get<std::string>());
    store_.rooms().notices_seen(c.actor, seen);
    return done();
  });

  // Personal sync.
  add("POST", "/store/:cartKey", false, [this](Ctx& c) {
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
    int64_t since = c.query.count("since") && !c.query["since"].empty()
                        ? int_param(c.query["since"], "since")
                        : 0;
    return Response{200, "application/json", store_.sync().pull(c.actor, c.p[0], since), {}};
  });
}

}  // namespace qv
