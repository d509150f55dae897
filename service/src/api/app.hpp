// The service's routes: signed API calls, room socket admission, files and pages.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ai/ai_worker.hpp"
#include "api/auth.hpp"
#include "net/guard.hpp"
#include "net/http_types.hpp"
#include "rooms/hub.hpp"
#include "settings.hpp"
#include "store/store.hpp"

namespace boost::asio {
class io_context;
}

namespace qv {

class PgPipeline;

// A request body read by the bounded reader: a JSON object (an empty body counts as {}),
// else ApiError 400 "bad_json" with the reader's sentence.
JsonDoc read_body(std::string_view body);

// A room socket that may be opened.
struct SocketGrant {
  Actor actor;
  RoomSeat seat;
  std::string address;  // where it comes from, as the socket limits count it
};

class App {
 public:
  // Without `nonces` the store records them, with each signed request's device (PostgreSQL).
  App(const Settings& settings, Store& store, Nonces* nonces, RoomHub& hub);

  Response handle(const Request& req);
  // The same, the answer handed to `done`. With `pipe`, a signed route's admission goes out on
  // it and the route runs once the database has answered, later on `pipe`'s thread; without,
  // `done` runs before this returns.
  void handle(Request req, PgPipeline* pipe, std::function<void(Response)> done);
  // The connection handle() admits on for requests on `ioc`'s thread: on PostgreSQL only, null
  // on SQLite.
  std::unique_ptr<PgPipeline> pipeline(boost::asio::io_context& ioc);
  // Checks a room socket's signed address and the person's seat; a refusal comes as a Response.
  std::variant<SocketGrant, Response> upgrade(const Request& req);
  // The largest body accepted for a request to `target` with `method`.
  size_t body_limit(const std::string& method, const std::string& target) const;
  // Adds the CORS headers for the request's origin, when it is one of the shell's; every
  // answer gets them, the server's early refusals included.
  void cors(const Request& req, Response& r) const;
  // Periodic duties: due reminders, operator commands, the sweep.
  void tick(int64_t now);
  // The service's own AI, when it has one: told of new and stopped edits.
  void attach_ai(AiWorker& ai) { ai_ = &ai; }
  // Wrong guesses counted somewhere every instance shares, in place of this one's memory.
  void count_guesses_in(Guesses& g) { guess_ = &g; }
  // The room socket's route, for an upgrade that was granted.
  const RouteId& socket_route() const { return public_ids_[kSocket]; }

  struct Ctx;
  using Handler = std::function<Response(Ctx&)>;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> pattern;  // literal segments, or ":" for a parameter
    bool agent_ok;
    Handler fn;
    RouteId id;
  };
  // The routes outside /v1 (and the refusals of no route), as the figures name them.
  enum Public {
    kFiles,
    kIcons,
    kDemos,
    kShares,
    kUpdates,
    kHome,
    kPages,
    kHealth,
    kReady,
    kSocket,
    kPreflight,
    kOther,
    kPublicCount
  };
  const RouteId* public_id(const std::vector<std::string>& seg) const;
  struct Target {
    std::string route_path;   // without the prefix and the query
    std::string signed_path;  // the path and query that the client signed
    std::string query;
  };

  // A signed route that matched, its signature good, waiting for its signer's admission.
  struct Call {
    const Route* route;
    std::vector<std::string> params;
    std::string query;
    Signed sg;
  };

  // Registers every signed route; each domain adds its own.
  void routes();
  void people_routes();
  void cart_routes();
  void edit_routes();
  void room_routes();
  void sync_routes();
  void history_routes();
  void add(const char* method, const char* pattern, bool agent_ok, Handler fn);
  Target split_target(const std::string& target) const;
  Response preflight(const Request& req) const;
  // What `req` asks for: an answer already (refusals, public routes), or a signed call.
  std::variant<Response, Call> find(const Request& req);
  Response run(const Request& req, Call& call, Actor actor);
  // `f`'s answer, or the error answer for what it threw; CORS added either way.
  template <class F>
  Response answer(const Request& req, F&& f);
  Response public_route(const Request& req, const Target& t, const std::vector<std::string>& seg,
                        bool& found);
  Signed check(const Request& req, const std::string& signed_path, const std::string& body) const;
  // A checked request's signer: its nonce recorded (a replay refused), its device found.
  Actor admit(const Signed& sg);
  Response file_route(const std::vector<std::string>& seg);
  std::string package_path(const CartOpen& o, int64_t now);
  Response package_route(const std::vector<std::string>& seg);
  std::string file_path(const CartOpen& o, int64_t now);
  // Runs a lookup by a code someone typed, counting the wrong ones against them.
  Response guessing(Ctx& c, const std::function<json()>& lookup);

  Settings s_;
  Store& store_;
  Nonces* nonces_;
  RoomHub& hub_;
  AiWorker* ai_ = nullptr;
  std::string file_key_;
  std::vector<Route> routes_;
  std::array<RouteId, kPublicCount> public_ids_;
  GuessBook guesses_;
  Guesses* guess_ = &guesses_;
  int64_t last_op_poll_ = 0;
  int64_t last_sweep_ = 0;
  std::mutex tick_mu_;
};

// Splits a query string into decoded names and values.
std::map<std::string, std::string> parse_query(const std::string& query);

}  // namespace qv
