/*
 * Keeps this instance's live sockets per room and sends them room changes, presence and notices,
 * while the bus carries the same to other instances. Frames come in through handle; set and del
 * are batched into write, stored, and each resulting version goes through changed, which orders
 * versions via Live::order and fetches gaps from the bus. Bus events enter through heard, close
 * orders through apply. mu_ guards rooms_ and owed_, and each Live has its own mu; in this file
 * mu_ may be taken while a room's lock is held, but a room's lock is never taken while holding
 * mu_.
 */
#include "rooms/hub.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/util.hpp"
#include "ops/metrics.hpp"

namespace qv {

namespace {

// Keys take 1 to 256 bytes; values up to 262,144 bytes of JSON text.
const size_t kMaxKey = 256;
const size_t kMaxValue = 256 * 1024;
// 400 days, 34,560,000,000 ms.
const int64_t kMaxAhead = 400LL * 86'400'000;  // reminders at most a bit over a year ahead

Message text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

json fail(const std::string& message) { return {{"ok", false}, {"error", message}}; }
json done(json result) { return {{"ok", true}, {"result", std::move(result)}}; }

std::string field(const JsonValue& req, const char* name) { return req.string_at(name); }

}  // namespace

// Built by hand: `value` is inserted as raw JSON text ("null" for a delete), and "restored"
// appears only when true.
std::string change_event(std::string_view key, std::string_view value, int64_t v,
                         std::string_view by, int64_t at, bool deleted, bool restored) {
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
  s += deleted ? R"(","deleted":true)" : R"(","deleted":false)";
  s += restored ? R"(,"restored":true})" : "}";
  return s;
}

// The items object is keyed by item key, with raw values; no items gives "items":{}.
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

RoomHub::RoomHub(Store& store, Bus& bus, SocketLimits limits)
    : store_(store), bus_(bus), limits_(limits) {
  // Starts from the last operator event, so earlier ones are not replayed.
  last_op_ = store_.operator_log().last_operator_event();
  bus_.listen({[this](const RoomEvent& e) { heard(e); }, [this](const CloseOrder& c) { apply(c); },
               [this](const std::string& room) {
                 // Another instance's presence changed: only a room with a Live here is told
                 // again.
                 if (auto l = live(room, false)) {
                   std::lock_guard lock(l->mu);
                   tell_presence(room, *l, nullptr);
                 }
               },
               [this] {
                 // After the listener reconnects, both room changes and operator events that came
                 // while nobody listened are read back.
                 resync();
                 follow_operator_log();
               },
               [this] { follow_operator_log(); }});
  // With a shared bus each stored room write also records its event inside the write's own
  // transaction.
  if (bus_.shared())
    store_.rooms().on_room_write([this](sql::Db& db, const std::string& room, const RoomEntry& e,
                                        bool deleted) {
      bus_.record(
          db, {room, e.v, text(change_event(e.key, e.value, e.v, e.by, e.at, deleted, e.restored)),
               {}, ""});
    });
}

RoomHub::RoomHub(Store& store, SocketLimits limits)
    : store_(store), own_bus_(std::make_unique<LocalBus>()), bus_(*own_bus_), limits_(limits) {
  last_op_ = store_.operator_log().last_operator_event();
  bus_.listen({[this](const RoomEvent& e) { heard(e); }, [this](const CloseOrder& c) { apply(c); },
               nullptr, nullptr, nullptr});
}

// Both hooks are removed so no callback reaches a destroyed hub.
RoomHub::~RoomHub() {
  if (bus_.shared()) store_.rooms().on_room_write(nullptr);
  bus_.listen({});
}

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

// `known` spares a second bus.people query. Unchanged people clear any owed update. In a crowded
// room told less than kPresenceQuiet ago, the update is owed and its room queued in owed_ for
// flush_presence, which passes now = true. `except` skips the socket that just got the list in its
// hello.
void RoomHub::tell_presence(const std::string& room, Live& l, const Participant* except,
                            std::optional<json> known, bool now) {
  json people = known ? std::move(*known) : bus_.people(room, l.room.people());
  if (people == l.shown) {
    l.owed = false;
    return;
  }
  int64_t t = now_ms();
  if (!now && l.room.size() > kPresenceCrowd && t - l.told_at < kPresenceQuiet) {
    if (!l.owed) {
      l.owed = true;
      std::lock_guard lock(mu_);
      owed_.insert(room);
    }
    return;
  }
  l.owed = false;
  l.told_at = t;
  l.shown = people;
  auto msg = text(json{{"ev", "presence"}, {"people", std::move(people)}}.dump());
  l.room.deliver_if(msg, [&](const Participant& q) { return &q != except; });
}

// Items are read, the socket admitted, its seen set to the newest item version (0 for an empty
// room), and only then does it join and get its hello. Returns false only when admission refuses.
bool RoomHub::attach(const RoomSeat& seat, const std::shared_ptr<Participant>& p) {
  auto l = live(seat.room, true);
  std::lock_guard lock(l->mu);
  json me = {{"id", seat.person}, {"name", seat.name}};
  // Read under the room's lock: no change of this instance falls between hello and the seat,
  // and changes up to the newest item's version are in what it reads.
  auto items = store_.rooms().room_items(seat.room);
  if (bus_.admit(seat.room, *p, l->room, limits_) != Admission::kIn) return false;
  // A frozen room's socket is admitted and at once released, so its seat does not stay counted.
  if (seat.frozen) bus_.left(seat.room, *p);  // greeted, then closed: never seated
  int64_t seen = 0;
  for (const auto& e : items) seen = std::max(seen, e.v);
  p->set_seen(seen);
  // The first socket fixes where this room's ordering starts.
  if (!l->order.started()) l->order.start_after(seen);
  if (!seat.frozen) l->room.join(p);
  json people = bus_.people(seat.room, l->room.people());
  p->deliver(text(hello_event(items, people, me, seat.room)));
  if (seat.frozen) {
    p->close(kClosePaused, "paused");
    return true;
  }
  tell_presence(seat.room, *l, p.get(), std::move(people));
  return true;
}

void RoomHub::detach(const std::string& room, const Participant* p) {
  auto l = live(room, false);
  if (!l) return;
  std::lock_guard lock(l->mu);
  // An unknown socket is ignored, so a second detach does not release its seat twice.
  if (!l->room.has(p)) return;
  bus_.left(room, *p);
  if (l->room.leave(p)) tell_presence(room, *l, nullptr);
}

// Each message is handed only to sockets whose seen is below its version, so a socket whose hello
// already held that version skips it; handed counts deliveries for the metric.
void RoomHub::changed(const std::string& room, Live& l, int64_t v, Message msg) {
  size_t handed = 0;
  auto hand = [&](const std::vector<std::pair<int64_t, Message>>& due) {
    for (const auto& [ver, m] : due)
      l.room.deliver_if(m, [ver = ver, &handed](const Participant& q) {
        bool due = q.seen() < ver;
        handed += due;
        return due;
      });
  };
  hand(l.order.take(v, std::move(msg)));
  if (auto gap = l.order.gap()) {
    // Fetches everything stored from the gap's first version and feeds it through the same
    // ordering.
    for (auto& e : bus_.missed(room, *gap)) hand(l.order.take(e.v, std::move(e.text)));
    // What can't be fetched any more won't come: the sockets go on from what did.
    if (l.order.gap()) hand(l.order.skip_gap());
  }
  if (auto* m = ops::metrics()) m->room_changes_sent.Increment(static_cast<double>(handed));
}

void RoomHub::heard(const RoomEvent& e) {
  auto l = live(e.room, false);
  if (!l) return;
  // A positive version is a room change; version 0 is a notice for the listed people.
  if (e.v > 0) {
    std::lock_guard lock(l->mu);
    changed(e.room, *l, e.v, e.text);
    return;
  }
  std::unordered_set<std::string> people(e.people.begin(), e.people.end());
  std::vector<std::string> had;
  {
    std::lock_guard lock(l->mu);
    l->room.deliver_if(e.text, [&](const Participant& q) {
      if (!people.count(q.person())) return false;
      had.push_back(q.key());
      return true;
    });
  }
  // Marked after the send: a device that fetches meanwhile may get it twice, and the shell
  // shows each notice once.
  if (!e.notice.empty() && !had.empty()) store_.rooms().notice_had(e.notice, had);
}

// Only rooms whose ordering has started and that still have sockets are caught up from the next
// expected version; presence is read again for each of them.
void RoomHub::resync() {
  std::vector<std::pair<std::string, std::shared_ptr<Live>>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : rooms_) all.emplace_back(id, l);
  }
  for (auto& [id, l] : all) {
    std::lock_guard lock(l->mu);
    if (!l->order.started() || l->room.size() == 0) continue;
    auto due = bus_.missed(id, l->order.next());
    for (auto& e : due)
      for (const auto& [ver, m] : l->order.take(e.v, std::move(e.text)))
        l->room.deliver_if(m, [ver = ver](const Participant& q) { return q.seen() < ver; });
    tell_presence(id, *l, nullptr);
  }
}

void RoomHub::handle(const std::string& room, Participant& from, std::string_view frame,
                     int64_t now) {
  handle(room, from, std::vector<std::string>{std::string(frame)}, now);
}

// set and del gather in `writes`; any other op first flushes them, so replies keep request order.
// When the room has no Live here, nothing is written and no request is answered.
void RoomHub::handle(const std::string& room, Participant& from,
                     const std::vector<std::string>& frames, int64_t now) {
  auto l = live(room, false);
  std::vector<std::pair<int64_t, ItemWrite>> writes;  // by request id
  auto answer = [&](int64_t rid, json reply) {
    reply["rid"] = rid;
    from.deliver(text(reply.dump()));
  };
  for (const auto& frame : frames) {
    auto read = read_json(frame);
    if (!read) {
      // A frame the reader refuses (too deep, say) still gets its answer when its id can be
      // found.
      auto rid = json_top_integer(frame, "rid");
      if (rid && *rid > 0) answer(*rid, fail(read.error));
      continue;
    }
    JsonValue req = read.doc->root();
    int64_t rid = 0;
    if (auto v = req.find("rid")) rid = v->integer().value_or(0);
    if (!req.is_object() || rid <= 0 || !l) continue;  // not a request: dropped, the socket goes on
    std::string op = field(req, "op");
    if (op == "set" || op == "del") {
      std::string key = field(req, "key");
      if (key.empty() || key.size() > kMaxKey) {
        answer(rid, fail("A room key has 1 to 256 bytes."));
        continue;
      }
      // Kept and sent on as the exact text that came in.
      std::string value = "null";
      // A set without a value, and every del, keeps "null".
      if (auto v = req.find("value"); op == "set" && v) value = v->text();
      if (value.size() > kMaxValue) {
        answer(rid, fail("A room value can be at most 256 kB."));
        continue;
      }
      writes.push_back({rid, {std::move(key), std::move(value), op == "del", from.person(), now}});
      continue;
    }
    // Anything else runs after the writes before it.
    write(room, *l, from, writes);
    json reply;
    try {
      reply = run(room, from, req, now);
    } catch (const ApiError& e) {
      reply = fail(e.what());
    }
    answer(rid, std::move(reply));
  }
  if (l) write(room, *l, from, writes);
}

// Several writes first try one store call; if it refuses, each goes in alone so one bad write does
// not fail the rest. Replies are sent after the room lock is released.
void RoomHub::write(const std::string& room, Live& l, Participant& from,
                    std::vector<std::pair<int64_t, ItemWrite>>& writes) {
  if (writes.empty()) return;
  std::vector<json> replies;
  {
    std::lock_guard lock(l.mu);
    std::vector<ItemWrite> batch;
    for (const auto& [rid, w] : writes) batch.push_back(w);
    std::vector<std::optional<int64_t>> vs;
    bool together = batch.size() > 1;
    if (together) {
      try {
        vs = store_.rooms().write_items(room, batch);
      } catch (const ApiError&) {
        together = false;  // one was refused: each on its own, so the others still go in
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const ItemWrite& w = batch[i];
      std::optional<int64_t> v;
      try {
        if (together)
          v = vs[i];
        else if (w.deleted)
          v = store_.rooms().delete_item(room, w.key, w.by, w.at);
        else
          v = store_.rooms().set_item(room, w.key, w.value, w.by, w.at);
      } catch (const ApiError& e) {
        replies.push_back(fail(e.what()));
        continue;
      }
      // An empty version is answered as a write that changed nothing, with deleted false.
      if (!v) {
        replies.push_back(done({{"key", w.key}, {"deleted", false}}));
        continue;
      }
      changed(room, l, *v, text(change_event(w.key, w.value, *v, w.by, w.at, w.deleted)));
      replies.push_back(w.deleted ? done({{"key", w.key}, {"v", *v}, {"deleted", true}})
                                  : done({{"key", w.key}, {"v", *v}, {"at", iso_time(w.at)}}));
    }
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    // One reply per write, in the same order, so the indexes match.
    replies[i]["rid"] = writes[i].first;
    from.deliver(text(replies[i].dump()));
  }
  writes.clear();
}

// The callback does the store writes and lists them in `written`; under the room's lock they are
// broadcast in order, each marked restored. With no Live there is nobody to tell.
json RoomHub::rewrite(const std::string& room,
                     const std::function<json(std::vector<RoomEntry>&)>& write) {
  std::vector<RoomEntry> written;
  auto l = live(room, false);
  if (!l) return write(written);
  std::lock_guard lock(l->mu);
  json out = write(written);
  for (const auto& e : written)
    changed(room, *l, e.v, text(change_event(e.key, e.value, e.v, e.by, e.at, e.deleted, true)));
  return out;
}

json RoomHub::run(const std::string& room, Participant& from, const JsonValue& req, int64_t now) {
  std::string op = field(req, "op");
  // Title is cut to 120 and body to 500 bytes by utf8_prefix; `to` defaults to "others".
  if (op == "notify") {
    std::string title = utf8_prefix(field(req, "title"), 120),
                body = utf8_prefix(field(req, "body"), 500);
    std::string to = field(req, "to");
    if (to.empty()) to = "others";
    if (to != "others" && to != "all") return fail("`to` is \"others\" or \"all\".");
    Notice n =
        store_.rooms().add_notice(room, "notify", title, body, from.person(), to == "all", now);
    // The sender's own socket answers for its name; the stored notice keeps only the id.
    deliver_notice(n, from.name());
    return done({{"sent", n.people.size()}});
  }
  if (op == "remind") {
    auto at = parse_rfc3339(field(req, "at"));
    if (!at) return fail("`at` must be an RFC 3339 time.");
    // Measured from now: anything past now + kMaxAhead is refused.
    if (*at > now + kMaxAhead) return fail("A reminder can be at most a year ahead.");
    std::string title = utf8_prefix(field(req, "title"), 120),
                body = utf8_prefix(field(req, "body"), 500);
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
    // An empty id answers removed false without calling the store.
    return done({{"id", id}, {"removed", !id.empty() && store_.rooms().delete_reminder(room, id)}});
  }
  return fail("Unknown room request " + json(op).dump() + ".");
}

void RoomHub::flush_presence() {
  std::unordered_set<std::string> rooms;
  {
    std::lock_guard lock(mu_);
    // Swapping empties owed_, so rooms deferred again meanwhile queue anew; only rooms still owed
    // are told.
    rooms.swap(owed_);
  }
  for (const auto& room : rooms)
    if (auto l = live(room, false)) {
      std::lock_guard lock(l->mu);
      if (l->owed) tell_presence(room, *l, nullptr, std::nullopt, true);
    }
}

void RoomHub::fire_due(int64_t now) {
  // Reminders that fall due are delivered with no sender name.
  for (const auto& n : store_.rooms().fire_reminders(now)) deliver_notice(n, "");
}

void RoomHub::deliver_notice(const Notice& n, const std::string& from_name) {
  // Without recipients nothing is sent, not even to the bus.
  if (n.people.empty()) return;
  json ev = {{"ev", "notify"}, {"title", n.title},     {"body", n.body},          {"room", n.room},
             {"notice", n.id}, {"at", iso_time(n.at)}, {"from", {{"id", n.from}}}};
  if (!from_name.empty()) ev["from"]["name"] = from_name;
  if (!n.reminder.empty()) ev["reminder"] = n.reminder;
  // Nobody connected anywhere: it waits for each device's next fetch.
  bus_.send({n.room, 0, text(ev.dump()), {n.people.begin(), n.people.end()}, n.id});
}

// kPerson and kDevice match in any room; kMember needs both room and person.
bool CloseOrder::matches(const std::string& in_room, const Participant& p) const {
  switch (who) {
    case Who::kRoom:
      return in_room == room;
    case Who::kPerson:
      return p.person() == id;
    case Who::kDevice:
      return p.key() == id;
    case Who::kMember:
      return in_room == room && p.person() == id;
  }
  return false;
}

// The bus applies the order here through its handler and passes it to the other instances.
void RoomHub::close(const CloseOrder& order) { bus_.close(order); }

void RoomHub::close_here(const std::string& room, uint16_t code, const std::string& reason) {
  apply({CloseOrder::Who::kRoom, room, "", code, reason});
}

RoomHub::Counts RoomHub::counts() {
  std::vector<std::shared_ptr<Live>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : rooms_) all.push_back(l);
  }
  Counts c;
  for (auto& l : all) {
    std::lock_guard lock(l->mu);
    if (l->room.size() == 0) continue;
    ++c.rooms;
    c.sockets += l->room.size();
  }
  return c;
}

// Sockets are gathered under the room locks and closed after releasing them; returns how many.
size_t RoomHub::close_all_here(uint16_t code, const std::string& reason) {
  restarting_ = true;
  std::vector<std::shared_ptr<Live>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : rooms_) all.push_back(l);
  }
  std::vector<std::shared_ptr<Participant>> parts;
  for (auto& l : all) {
    std::lock_guard lock(l->mu);
    for (auto& p : l->room.participants()) parts.push_back(p);
  }
  // Each leaves its room itself as it ends, after answering what it already received.
  for (auto& p : parts) p->close_after_input(code, reason);
  return parts.size();
}

// op_mu_ keeps two callers from handling the same event; last_op_ advances per event so each is
// acted on once. A freeze closes the target room, a takedown every room of that cart.
void RoomHub::follow_operator_log() {
  std::lock_guard lock(op_mu_);
  for (const auto& ev : store_.operator_log().operator_events_since(last_op_)) {
    last_op_ = ev.id;
    if (ev.kind == "freeze") close_here(ev.target, kClosePaused, "paused");
    if (ev.kind == "takedown")
      for (const auto& room : store_.rooms().rooms_of_cart(ev.target))
        close_here(room, kClosePaused, "paused");
  }
}

void RoomHub::apply(const CloseOrder& order) {
  std::vector<std::pair<std::string, std::shared_ptr<Live>>> some;
  {
    std::lock_guard lock(mu_);
    // Room and member orders touch one room; person and device orders scan every room.
    if (order.who == CloseOrder::Who::kRoom || order.who == CloseOrder::Who::kMember) {
      if (auto it = rooms_.find(order.room); it != rooms_.end()) some.emplace_back(*it);
    } else {
      for (auto& [id, l] : rooms_) some.emplace_back(id, l);
    }
  }
  for (auto& [id, l] : some) {
    std::lock_guard lock(l->mu);
    auto parts = l->room.participants();
    bool left = false;
    for (auto& p : parts)
      if (order.matches(id, *p)) {
        bus_.left(id, *p);
        left |= l->room.leave(p.get());
        p->close(order.code, order.reason);
      }
    // Presence is sent only when some socket actually left.
    if (left) tell_presence(id, *l, nullptr);
  }
}

size_t RoomHub::sockets(const std::string& room) {
  auto l = live(room, false);
  if (!l) return 0;
  std::lock_guard lock(l->mu);
  return l->room.size();
}

void RoomHub::clear() {
  std::lock_guard lock(mu_);
  // Live objects still held elsewhere through shared_ptr stay alive after the map is cleared.
  rooms_.clear();
}

}  // namespace qv
