/*
 * Keeps the live rooms of this process, each a Live holding its own mutex and Room, in a map that
 * only mu_ guards. live() hands out a shared pointer and releases mu_ before any room lock is
 * taken, so the two locks are never held together. Sockets attach to receive a hello with the
 * room's full state, after which presence goes to the others. Request frames go through handle(),
 * which parses them, requires a positive rid and dispatches to run(). Store writes for set and del
 * happen under the room lock together with their fan-out, so every socket sees changes in the
 * store's order. Reminders fired by fire_due reach only rooms that are live here.
 */
#include "hub.hpp"

#include <algorithm>

#include "util.hpp"

namespace qv {

namespace {

const size_t kMaxKey = 256;
const size_t kMaxValue = 256 * 1024;
// 400 days in milliseconds: 400 × 86,400,000 = 34,560,000,000.
const int64_t kMaxAhead = 400LL * 86'400'000;  // reminders at most a bit over a year ahead

// One shared immutable string per event, so every socket it fans out to gets the same bytes
// without a copy each.
Message text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

json fail(const std::string& message) { return {{"ok", false}, {"error", message}}; }
json done(json result) { return {{"ok", true}, {"result", std::move(result)}}; }

std::string presence(const Room& room) {
  return json{{"ev", "presence"}, {"people", room.people()}}.dump();
}

std::string field(const JsonValue& req, const char* name) { return req.string_at(name); }

}  // namespace

// The value is pasted in unescaped because it is already JSON text, while key and by go through
// json dumps for quoting. For example key a, value 5 and v 3 give
// {"ev":"change","key":"a","value":5,"v":3,"by":…,"at":"…","deleted":false}.
std::string change_event(std::string_view key, std::string_view value, int64_t v,
                         std::string_view by, int64_t at, bool deleted) {
  std::string s = R"({"ev":"change","key":)";
  s += json(std::string(key)).dump();
  s += R"(,"value":)";
  s += value;
  s += R"(,"v":)";
  s += std::to_string(v);
  s += R"(,"by":)";
  s += json(std::string(by)).dump();
  s += R"(,"at":")";
  s += iso_time(at);
  s += deleted ? R"(","deleted":true})" : R"(","deleted":false})";
  return s;
}

// Builds items as one object keyed by each entry's key, with each value pasted as raw JSON text in
// the same way as change_event.
std::string hello_event(const std::vector<RoomEntry>& items, const json& people, const json& me,
                        const std::string& room) {
  std::string s = R"({"ev":"hello","room":)";
  s += json(room).dump();
  s += R"(,"items":{)";
  bool first = true;
  for (const auto& e : items) {
    if (!first) s += ',';
    first = false;
    s += json(e.key).dump();
    s += R"(:{"value":)";
    s += e.value;
    s += R"(,"v":)";
    s += std::to_string(e.v);
    s += R"(,"by":)";
    s += json(e.by).dump();
    s += R"(,"at":")";
    s += iso_time(e.at);
    s += R"("})";
  }
  s += R"(},"people":)";
  s += people.dump();
  s += R"(,"me":)";
  s += me.dump();
  s += '}';
  return s;
}

// Without create, an unknown room gives null, so detach, handle and the close calls never add
// rooms to the map.
std::shared_ptr<RoomHub::Live> RoomHub::live(const std::string& room, bool create) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room);
  if (it != rooms_.end()) return it->second;
  if (!create) return nullptr;
  // Kept after the last socket leaves: a few bytes per room, and no race with a new arrival.
  auto l = std::make_shared<Live>();
  rooms_.emplace(room, l);
  return l;
}

// Admission is checked first. A refused socket gets false and nothing is sent. The room lock is
// held from admission through the hello and the join.
bool RoomHub::attach(const RoomSeat& seat, const std::shared_ptr<Participant>& p) {
  auto l = live(seat.room, true);
  std::lock_guard lock(l->mu);
  if (l->room.admit(*p, limits_) != Admission::kIn) return false;
  json me = {{"id", seat.person}, {"name", seat.name}};
  // Reading the items under the room's lock: no change can fall between hello and the seat.
  auto items = store_.rooms().room_items(seat.room);
  json people = l->room.people();
  bool present = false;
  // The person is added to the hello's people list only when another socket has not already seated
  // them and the room is not frozen, since a frozen socket is never joined.
  for (const auto& x : people)
    if (x["id"] == seat.person) present = true;
  if (!present && !seat.frozen) people.push_back(me);
  p->deliver(text(hello_event(items, people, me, seat.room)));
  if (seat.frozen) {
    p->close(kClosePaused, "paused");
    return true;
  }
  // Presence goes only to the other sockets, and only when join reports a change, because the new
  // socket already has people in its hello.
  if (l->room.join(p)) {
    auto msg = text(presence(l->room));
    l->room.deliver_if(msg, [&](const Participant& q) { return &q != p.get(); });
  }
  return true;
}

// When leave reports a change, the remaining sockets get the new presence.
void RoomHub::detach(const std::string& room, const Participant* p) {
  auto l = live(room, false);
  if (!l) return;
  std::lock_guard lock(l->mu);
  if (l->room.leave(p)) l->room.deliver(text(presence(l->room)));
}

// Every reply echoes the request's positive rid so the client can match it. Frames without one get
// no answer.
void RoomHub::handle(const std::string& room, Participant& from, std::string_view frame,
                     int64_t now) {
  auto read = read_json(frame);
  if (!read) {
    // A frame the reader refuses (too deep, say) still gets its answer when its id can be found.
    auto rid = json_top_integer(frame, "rid");
    // For example, a frame that is too deep but has "rid":7 at its top level gets
    // {"ok":false,"error":…,"rid":7}.
    if (rid && *rid > 0) {
      json reply = fail(read.error);
      reply["rid"] = *rid;
      from.deliver(text(reply.dump()));
    }
    return;
  }
  JsonValue req = read.doc->root();
  int64_t rid = 0;
  if (auto v = req.find("rid")) rid = v->integer().value_or(0);
  if (!req.is_object() || rid <= 0) return;  // not a request: dropped, the socket goes on
  auto l = live(room, false);
  if (!l) return;
  json reply;
  // Only ApiError becomes an error reply here; any other exception leaves handle() without a
  // reply.
  try {
    reply = run(room, *l, from, req, now);
  } catch (const ApiError& e) {
    reply = fail(e.what());
  }
  reply["rid"] = rid;
  from.deliver(text(reply.dump()));
}

json RoomHub::run(const std::string& room, Live& l, Participant& from, const JsonValue& req,
                  int64_t now) {
  std::string op = field(req, "op");
  if (op == "set" || op == "del") {
    std::string key = field(req, "key");
    // A key must be 1 to 256 bytes. An empty key also covers a missing or non-string key field.
    if (key.empty() || key.size() > kMaxKey) return fail("A room key has 1 to 256 bytes.");
    // Kept and sent on as the exact text that came in.
    std::string value = "null";
    // A del always stores "null", and a set with no value field also stores "null".
    if (auto v = req.find("value"); op == "set" && v) value = v->text();
    if (value.size() > kMaxValue) return fail("A room value can be at most 256 kB.");
    // The lock is taken only after validation, so refused requests never hold up the room.
    std::lock_guard lock(l.mu);
    if (op == "set") {
      int64_t v = store_.rooms().set_item(room, key, value, from.person(), now);
      l.room.deliver(text(change_event(key, value, v, from.person(), now, false)));
      return done({{"key", key}, {"v", v}, {"at", iso_time(now)}});
    }
    // An empty result means there was nothing to delete. It is answered with deleted false and no
    // event.
    auto v = store_.rooms().delete_item(room, key, from.person(), now);
    if (!v) return done({{"key", key}, {"deleted", false}});
    l.room.deliver(text(change_event(key, "null", *v, from.person(), now, true)));
    return done({{"key", key}, {"v", *v}, {"deleted", true}});
  }
  if (op == "notify") {
    // The title is cut to 120 bytes and the body to 500 with utf8_prefix. An empty title is
    // allowed for notify.
    std::string title = utf8_prefix(field(req, "title"), 120),
                body = utf8_prefix(field(req, "body"), 500);
    std::string to = field(req, "to");
    // A missing to means "others". Only "all" passes true to the store.
    if (to.empty()) to = "others";
    if (to != "others" && to != "all") return fail("`to` is \"others\" or \"all\".");
    Notice n =
        store_.rooms().add_notice(room, "notify", title, body, from.person(), to == "all", now);
    // The sender's own socket answers for its name; the stored notice keeps only the id.
    deliver_notice(l, n, from.name());
    // The count is the people the notice was stored for, not the sockets it reached.
    return done({{"sent", n.people.size()}});
  }
  if (op == "remind") {
    auto at = parse_rfc3339(field(req, "at"));
    if (!at) return fail("`at` must be an RFC 3339 time.");
    // Only the far bound is checked here. A time earlier than now passes on to the store.
    if (*at > now + kMaxAhead) return fail("A reminder can be at most a year ahead.");
    std::string title = utf8_prefix(field(req, "title"), 120),
                body = utf8_prefix(field(req, "body"), 500);
    // Checked after cutting, so a title that is empty or missing is refused.
    if (title.empty()) return fail("A reminder needs a title.");
    Reminder r = store_.rooms().add_reminder(room, *at, title, body, from.person(), now);
    return done({{"id", r.id}, {"at", iso_time(r.at)}, {"title", r.title}, {"body", r.body}});
  }
  if (op == "reminders") {
    json out = json::array();
    for (const auto& r : store_.rooms().reminders(room))
      out.push_back({{"id", r.id},
                     {"at", iso_time(r.at)},
                     {"title", r.title},
                     {"body", r.body},
                     {"by", r.by}});
    return done(out);
  }
  if (op == "unremind") {
    std::string id = field(req, "id");
    // An empty id short-circuits to removed false without asking the store.
    return done({{"id", id}, {"removed", !id.empty() && store_.rooms().delete_reminder(room, id)}});
  }
  // The op is echoed through a json dump, so quotes and control characters in it come out escaped.
  return fail("Unknown room request " + json(op).dump() + ".");
}

// A notice whose room has no Live here is still stored. An empty sender name leaves from.name out
// of the event.
void RoomHub::fire_due(int64_t now) {
  for (const auto& n : store_.rooms().fire_reminders(now)) {
    // Nobody connected: it waits for each device's next fetch.
    if (auto l = live(n.room, false)) deliver_notice(*l, n, "");
  }
}

void RoomHub::deliver_notice(Live& l, const Notice& n, const std::string& from_name) {
  // With no recipients, nothing is sent and no device is marked.
  if (n.people.empty()) return;
  json ev = {{"ev", "notify"},         {"title", n.title}, {"body", n.body},
             {"room", n.room},         {"notice", n.id},   {"at", iso_time(n.at)},
             {"from", {{"id", n.from}}}};
  if (!from_name.empty()) ev["from"]["name"] = from_name;
  if (!n.reminder.empty()) ev["reminder"] = n.reminder;
  auto msg = text(ev.dump());
  // Keys of the sockets that got the event are collected under the room lock. The store is told
  // afterwards, outside the lock.
  std::vector<std::string> had;
  {
    std::lock_guard lock(l.mu);
    l.room.deliver_if(msg, [&](const Participant& q) {
      if (!n.people.count(q.person())) return false;
      had.push_back(q.key());
      return true;
    });
  }
  // Marked after the send: a device that fetches meanwhile may get it twice, and the shell
  // shows each notice once.
  store_.rooms().notice_had(n.id, had);
}

// Works on a copy of the participant list, because leave changes the room. No presence is sent,
// since every socket leaves.
void RoomHub::close_room(const std::string& room, uint16_t code, const std::string& reason) {
  auto l = live(room, false);
  if (!l) return;
  std::lock_guard lock(l->mu);
  auto parts = l->room.participants();
  for (auto& p : parts) {
    l->room.leave(p.get());
    p->close(code, reason);
  }
}

// The Live pointers are copied under mu_ and each room is then locked on its own, so pred runs
// under a room lock but never under mu_.
void RoomHub::close_where(const std::function<bool(const Participant&)>& pred, uint16_t code,
                          const std::string& reason) {
  std::vector<std::shared_ptr<Live>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : rooms_) all.push_back(l);
  }
  for (auto& l : all) {
    std::lock_guard lock(l->mu);
    auto parts = l->room.participants();
    bool changed = false;
    for (auto& p : parts)
      if (pred(*p)) {
        changed |= l->room.leave(p.get());
        p->close(code, reason);
      }
    // One presence event per room, after all its removals.
    if (changed) l->room.deliver(text(presence(l->room)));
  }
}

void RoomHub::close_in_room(const std::string& room, const std::string& person, uint16_t code,
                            const std::string& reason) {
  auto l = live(room, false);
  if (!l) return;
  std::lock_guard lock(l->mu);
  auto parts = l->room.participants();
  bool changed = false;
  for (auto& p : parts)
    if (p->person() == person) {
      changed |= l->room.leave(p.get());
      p->close(code, reason);
    }
  if (changed) l->room.deliver(text(presence(l->room)));
}

// A room that was never live here counts zero sockets.
size_t RoomHub::sockets(const std::string& room) {
  auto l = live(room, false);
  if (!l) return 0;
  std::lock_guard lock(l->mu);
  return l->room.size();
}

// Only the hub's references go. A Live that a running call still holds stays alive until that call
// returns.
void RoomHub::clear() {
  std::lock_guard lock(mu_);
  rooms_.clear();
}

}  // namespace qv
