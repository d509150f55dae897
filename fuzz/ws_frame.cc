// WebSocket frames from a room socket's client, read the way the socket reads its input: in
// pieces as they arrive, one frame at a time from the front of what is buffered.
#include <cstdlib>
#include <vector>

#include "base/util.hpp"
#include "net/ws_frame.hpp"
#include "rooms/room_socket.hpp"

namespace {

struct Seen {
  qv::ws::Step::Kind kind;
  std::string payload;
  uint16_t code;
  bool operator==(const Seen&) const = default;
};

// Feeds `in` to a reader `chunk` bytes at a time (all at once for 0) until it fails or closes.
std::vector<Seen> read_all(std::string_view in, size_t chunk) {
  qv::ws::Reader reader(qv::kRoomSocketLimits);
  std::vector<Seen> seen;
  size_t pos = 0, avail = chunk ? std::min(chunk, in.size()) : in.size();
  while (true) {
    qv::ws::Step s = reader.next(in.substr(pos, avail - pos));
    if (s.consumed > avail - pos) std::abort();
    pos += s.consumed;
    if (s.kind == qv::ws::Step::kNeedMore) {
      if (s.consumed != 0) std::abort();
      if (avail == in.size()) break;
      avail = std::min(in.size(), avail + chunk);
      continue;
    }
    if (s.kind == qv::ws::Step::kMessage &&
        (!qv::valid_utf8(s.payload) || s.payload.size() > qv::kRoomSocketLimits.max_message)) {
      std::abort();
    }
    if (s.consumed == 0 && s.kind != qv::ws::Step::kFail) std::abort();  // no progress
    seen.push_back({s.kind, std::move(s.payload), s.code});
    if (s.kind == qv::ws::Step::kFail || s.kind == qv::ws::Step::kClose) break;
  }
  return seen;
}

// The same through the room socket's inbox, which keeps what a piece leaves unfinished.
std::vector<Seen> read_inbox(std::string_view in, size_t chunk) {
  qv::ws::Reader reader(qv::kRoomSocketLimits);
  qv::ws::Inbox box;
  std::vector<Seen> seen;
  bool stopped = false;
  for (size_t pos = 0; pos < in.size() && !stopped; pos += chunk) {
    box.read(reader, in.substr(pos, chunk), [&](qv::ws::Step&& s) {
      seen.push_back({s.kind, std::move(s.payload), s.code});
      stopped = s.kind == qv::ws::Step::kFail || s.kind == qv::ws::Step::kClose;
      return !stopped;
    });
    // Never a whole frame's worth: the reader refuses a larger one from its header.
    if (box.kept() >= qv::kRoomSocketLimits.max_message + 14) std::abort();
  }
  return seen;
}

}  // namespace

// The first byte picks the size of the pieces; the rest is what the client sent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 32 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // How the bytes were split must not change what was read.
  auto whole = read_all(in, 0);
  if (whole != read_all(in, chunk) || whole != read_inbox(in, chunk)) std::abort();
  return 0;
}
