// WebSocket frames from a room socket's client, read the way the socket reads its input: in
// pieces as they arrive, one frame at a time from the front of what is buffered.
#include <cstdlib>
#include <vector>

#include "room_socket.hpp"
#include "util.hpp"
#include "ws_frame.hpp"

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

}  // namespace

// The first byte picks the size of the pieces; the rest is what the client sent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 32 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // How the bytes were split must not change what was read.
  if (read_all(in, 0) != read_all(in, chunk)) std::abort();
  return 0;
}
