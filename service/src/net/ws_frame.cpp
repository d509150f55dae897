/*
 * Decodes WebSocket frames sent by a client from a plain byte buffer and builds headers for frames
 * the server sends. Reader::next looks at the front of its input, checks the header, and returns
 * kNeedMore with the full frame size until every byte is present. It then unmasks the payload and
 * reports a Step. Fragments of a message collect in the Reader between calls until a final
 * continuation arrives. Text is checked for UTF-8 only once the message is whole.
 */
#include "net/ws_frame.hpp"

#include "base/util.hpp"

namespace qv::ws {

namespace {

Step fail(uint16_t code, const char* reason) {
  Step s;
  s.kind = Step::kFail;
  s.code = code;
  s.reason = reason;
  return s;
}

// Close codes a peer may send, and so the ones echoed back.
bool sendable(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

Step Reader::next(std::string_view in) {
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  size_t have = in.size();
  // Fewer than two bytes: the default Step is kNeedMore with need 0, because the frame size cannot
  // be known yet.
  if (have < 2) return {};
  unsigned char b0 = b[0], b1 = b[1];
  bool fin = b0 & 0x80, masked = b1 & 0x80;
  unsigned char op = b0 & 0x0F;
  // Clients mask every frame; no extensions were agreed, so the reserved bits stay clear.
  if ((b0 & 0x70) || !masked) return fail(1002, "protocol error");
  bool control = op >= 8;
  if (control && (op > kPong || !fin)) return fail(1002, "protocol error");
  if (!control && op > kBinary) return fail(1002, "protocol error");
  // A length of 126 means a 16-bit size follows, and 127 means a 64-bit size follows; for example
  // b1 = 0xFE gives 126, so bytes 2 and 3 hold the length and the mask starts at offset 4.
  uint64_t len = b1 & 0x7F;
  size_t head = 2;
  if (len == 126) {
    if (have < 4) return {};
    len = (static_cast<uint64_t>(b[2]) << 8) | b[3];
    head = 4;
  } else if (len == 127) {
    if (have < 10) return {};
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    head = 10;
  }
  // Control frames may carry at most 125 bytes, which can only be checked after the extended
  // length has been read.
  if (control && len > 125) return fail(1002, "protocol error");
  // Both checks before anything waits for the payload: a declared size alone is enough.
  if (len > limits_.max_message || partial_.size() + len > limits_.max_message)
    return fail(1009, "message too big");
  // A continuation needs a message already in progress, and a new text or binary frame may not
  // start while one is open.
  if (op == kCont && !in_message_) return fail(1002, "protocol error");
  if ((op == kText || op == kBinary) && in_message_) return fail(1002, "protocol error");
  // Header, four mask bytes, then payload; for example 0x81 0x85 is a final text frame of 5 bytes,
  // so whole = 2 + 4 + 5 = 11.
  size_t whole = head + 4 + static_cast<size_t>(len);
  if (have < whole) {
    Step s;
    s.need = whole;
    return s;
  }
  const unsigned char* mask = b + head;
  const unsigned char* src = mask + 4;
  std::string payload(static_cast<size_t>(len), '\0');
  // i & 3 cycles through the four mask bytes.
  for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(src[i] ^ mask[i & 3]);

  Step s;
  s.consumed = whole;
  s.kind = Step::kNothing;
  switch (op) {
    case kPing:
      s.kind = Step::kPing;
      s.payload = std::move(payload);
      return s;
    case kPong:
      return s;
    case kClose: {
      // One byte cannot hold a two-byte code; an empty close payload counts as code 1000.
      if (payload.size() == 1) return fail(1002, "protocol error");
      uint16_t code = payload.size() >= 2
                          ? static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                  static_cast<unsigned char>(payload[1]))
                          : 1000;
      s.kind = Step::kClose;
      // Anything that may not be sent back answers as a normal close.
      s.code = sendable(code) ? code : 1000;
      return s;
    }
    case kText:
    case kBinary:
      // A first fragment starts the message; its kind is remembered because continuations carry
      // opcode 0.
      if (!fin) {
        in_message_ = true;
        partial_text_ = op == kText;
        partial_ = std::move(payload);
        return s;
      }
      if (op == kBinary) return s;  // binary messages mean nothing here
      break;
    default:  // kCont
      partial_ += payload;
      if (!fin) return s;
      in_message_ = false;
      payload = std::move(partial_);
      partial_.clear();
      // A reassembled binary message is consumed and reported as kNothing.
      if (!partial_text_) return s;
      break;
  }
  // UTF-8 is checked only on the whole message, so a character split across fragments still
  // passes.
  if (!valid_utf8(payload)) return fail(1007, "not UTF-8");
  s.kind = Step::kMessage;
  s.payload = std::move(payload);
  return s;
}

// Sets the FIN bit and no mask bit; for example size 300 gives 0x80|opcode, 126, 0x01, 0x2C.
std::string frame_header(unsigned char opcode, size_t size) {
  std::string h;
  h += static_cast<char>(0x80 | opcode);
  if (size < 126) {
    h += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    h += static_cast<char>(126);
    h += static_cast<char>((size >> 8) & 0xFF);
    h += static_cast<char>(size & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      h += static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xFF);
  }
  return h;
}

}  // namespace qv::ws
