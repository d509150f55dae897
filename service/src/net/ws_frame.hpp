// WebSocket frames from a client, read without a socket: the room socket feeds its input here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::ws {

enum Opcode : unsigned char {
  kCont = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};

struct Limits {
  size_t max_message;  // the largest text message, whole or put back together from fragments
};

// What one step of reading found.
struct Step {
  enum Kind {
    kNeedMore,  // no whole frame yet: `need` bytes of input make the next one
    kNothing,   // a frame that needs no answer (a fragment, a pong, a binary message)
    kMessage,   // a whole text message in `payload`, valid UTF-8
    kPing,      // `payload` goes back in a pong
    kClose,     // the peer closes; answer with `code`
    kFail,      // broken input: close with `code` and `reason`, and read nothing more
  } kind = kNeedMore;
  size_t consumed = 0;  // input bytes this step used
  size_t need = 0;      // kNeedMore: the whole next frame's size, when its header is in
  std::string payload;
  uint16_t code = 0;
  const char* reason = "";
};

// Frames of one connection in order. Keeps the fragments of a message between calls.
class Reader {
 public:
  explicit Reader(Limits limits) : limits_(limits) {}

  // Reads at most one frame from the front of `in`.
  Step next(std::string_view in);

 private:
  Limits limits_;
  std::string partial_;  // a fragmented message so far
  bool in_message_ = false;
  bool partial_text_ = false;
};

// Input bytes that don't make a whole frame yet, between reads. It holds memory only while such
// bytes wait, so an idle connection keeps none; at most one frame's worth (the reader refuses a
// larger size from its header alone).
class Inbox {
 public:
  // Reads every whole frame from what was kept followed by `bytes`, handing each step to `on`,
  // which answers false to stop (a close or a failure: the rest is dropped). Keeps what is left.
  template <typename OnStep>
  void read(Reader& reader, std::string_view bytes, OnStep on);
  size_t kept() const { return kept_.size(); }
  size_t capacity() const { return kept_.capacity(); }
  void clear() { std::string().swap(kept_); }

 private:
  std::string kept_;
};

template <typename OnStep>
void Inbox::read(Reader& reader, std::string_view bytes, OnStep on) {
  bool joined = !kept_.empty();
  if (joined) kept_.append(bytes);
  std::string_view in = joined ? std::string_view(kept_) : bytes;
  size_t pos = 0, need = 0;
  for (;;) {
    Step s = reader.next(in.substr(pos));
    pos += s.consumed;
    if (s.kind == Step::kNeedMore) {
      need = s.need;
      break;
    }
    if (!on(std::move(s))) return clear();
  }
  if (pos == in.size()) return clear();
  if (joined && pos == 0) {  // still the same frame coming in
    kept_.reserve(need);
    return;
  }
  // A fresh string sized for the frame's whole size, once its header is in: it grows once, and
  // what a bigger frame before it needed goes.
  std::string rest;
  rest.reserve(need);
  rest.assign(in.substr(pos));
  kept_.swap(rest);
}

// A frame header for a payload of `size` bytes (server frames are unmasked).
std::string frame_header(unsigned char opcode, size_t size);

}  // namespace qv::ws
