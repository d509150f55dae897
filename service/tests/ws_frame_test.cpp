// Client frames read without a socket: whole, split, fragmented, and every way to break them.
#include "net/ws_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::ws {
namespace {

// A client frame: masked unless told otherwise, with the shortest length form.
std::string frame(unsigned char op, const std::string& payload, bool fin = true, bool mask = true,
                  unsigned char rsv = 0) {
  std::string f;
  // The first byte holds the FIN bit, any reserved bits and the opcode.
  f += static_cast<char>((fin ? 0x80 : 0) | rsv | op);
  size_t n = payload.size();
  unsigned char m = mask ? 0x80 : 0;
  // These are the RFC 6455 length forms. Lengths under 126 fit in 7 bits. Otherwise the marker 126
  // is followed by 16 big-endian bits, or the marker 127 by 64 big-endian bits.
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((static_cast<uint64_t>(n) >> s) & 0xFF);
  }
  // A fixed mask key. The reader has to unmask with whatever key the frame carries, so any value
  // serves.
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i)
    f += mask ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return f;
}

// Every step over `in`, until it needs more or fails.
std::vector<Step> read_all(Reader& r, const std::string& in) {
  std::vector<Step> out;
  size_t pos = 0;
  for (;;) {
    // Each call sees only the bytes after what earlier steps consumed, so the reader must report
    // consumed for every frame it takes.
    Step s = r.next(std::string_view(in).substr(pos));
    pos += s.consumed;
    out.push_back(s);
    // Steps of any other kind keep the loop going.
    if (s.kind == Step::kNeedMore || s.kind == Step::kFail) return out;
  }
}

// The "too big" cases show that 1000 bytes is the largest message this limit accepts.
const Limits kSmall{1000};

TEST(Frames, MessagesWholeFragmentedAndBetweenControlFrames) {
  Reader r(kSmall);
  std::string in = frame(kText, "{\"a\":1}") + frame(kText, "hé", false) + frame(kPing, "p") +
                   frame(kCont, "llo", false) + frame(kPong, "") + frame(kCont, " wörld") +
                   frame(kBinary, "bin");
  auto steps = read_all(r, in);
  std::vector<std::pair<Step::Kind, std::string>> got;
  for (auto& s : steps) got.emplace_back(s.kind, s.payload);
  // Unfinished fragments, the pong and the binary frame each give kNothing. The ping is handed on
  // in the middle of a fragmented message. The final continuation yields the joined text.
  // kNeedMore ends the input.
  EXPECT_EQ(got, (std::vector<std::pair<Step::Kind, std::string>>{{Step::kMessage, "{\"a\":1}"},
                                                                  {Step::kNothing, ""},
                                                                  {Step::kPing, "p"},
                                                                  {Step::kNothing, ""},
                                                                  {Step::kNothing, ""},
                                                                  {Step::kMessage, "héllo wörld"},
                                                                  {Step::kNothing, ""},
                                                                  {Step::kNeedMore, ""}}));
}

TEST(Frames, InputArrivingAByteAtATimeGivesTheSameMessage) {
  // 70000 is over 0xFFFF, so the header is 2 bytes plus 8 length bytes plus 4 mask bytes. The
  // frame is 70014 bytes.
  std::string big(70000, 'x');  // the 64-bit length form
  std::string in = frame(kText, big);
  Reader r({100000});
  std::string buf;
  Step last;
  for (char c : in) {
    buf += c;
    // The whole buffer is offered again from its start on every call. Nothing is consumed until
    // the frame is complete.
    last = r.next(buf);
    if (last.kind != Step::kNeedMore) break;
    // Once the header is in, the whole frame's size is known.
    if (buf.size() >= 10) {
      // After the 2 fixed bytes and 8 length bytes, need reports the total frame size counted from
      // the buffer start: 70014.
      EXPECT_EQ(last.need, in.size());
    }
  }
  EXPECT_EQ(last.kind, Step::kMessage);
  EXPECT_EQ(last.consumed, in.size());
  EXPECT_EQ(last.payload, big);
}

TEST(Frames, BrokenInputFailsWithItsCloseCode) {
  struct Case {
    const char* what;
    std::string in;
    uint16_t code;
  } cases[] = {
      {"reserved bit", frame(kText, "x", true, true, 0x40), 1002},
      {"unmasked", frame(kText, "x", true, false), 1002},
      {"unknown data opcode", frame(3, "x"), 1002},
      {"unknown control opcode", frame(11, "x"), 1002},
      {"fragmented ping", frame(kPing, "x", false), 1002},
      {"long ping", frame(kPing, std::string(126, 'p')), 1002},
      {"continuation first", frame(kCont, "x"), 1002},
      {"text inside a message", frame(kText, "a", false) + frame(kText, "b"), 1002},
      {"close with one byte", frame(kClose, "x"), 1002},
      {"not UTF-8", frame(kText, "\xC3\x28"), 1007},
      {"lone surrogate as UTF-8", frame(kText, "\xED\xA0\x80"), 1007},
      {"too big", frame(kText, std::string(1001, 'x')), 1009},
      {"too big in pieces",
       frame(kText, std::string(600, 'x'), false) + frame(kCont, std::string(600, 'x')), 1009},
  };
  for (const auto& c : cases) {
    Reader r(kSmall);
    auto steps = read_all(r, c.in);
    // Only the last step is checked, because the frames before the faulty one may read fine.
    EXPECT_EQ(steps.back().kind, Step::kFail) << c.what;
    EXPECT_EQ(steps.back().code, c.code) << c.what;
  }
}

TEST(Frames, AnOversizedFrameFailsOnItsHeaderAlone) {
  // 2 GB declared, nothing of it sent: no waiting for a payload that would never fit.
  std::string head = "\x81\xFF";
  head += std::string("\x00\x00\x00\x00\x80\x00\x00\x00", 8);
  Reader r(kSmall);
  // The declared length alone is over the limit, so the reader fails without waiting for more
  // bytes.
  Step s = r.next(head);
  EXPECT_EQ(s.kind, Step::kFail);
  EXPECT_EQ(s.code, 1009);
}

TEST(Frames, CloseCodesThatMayBeSentBackAreEchoed) {
  struct Case {
    std::string payload;
    uint16_t answer;
  } cases[] = {{"", 1000},         {"\x03\xE9", 1001}, {"\x0F\xA1", 4001},
               {"\x03\xED", 1000}, {"\x03\xEE", 1000}, {"\x13\x88", 1000}};
  for (const auto& c : cases) {
    Reader r(kSmall);
    Step s = r.next(frame(kClose, c.payload));
    EXPECT_EQ(s.kind, Step::kClose);
    EXPECT_EQ(s.code, c.answer);
  }
}

// What an inbox hands on, read the way the room socket reads: `in` in pieces of `piece` bytes.
struct Fed {
  std::vector<std::pair<Step::Kind, std::string>> steps;
  std::vector<size_t> kept;  // bytes kept after each piece
};
Fed feed(const std::string& in, size_t piece, Limits limits = kSmall) {
  Reader r(limits);
  Inbox box;
  Fed out;
  // A piece may cut through a header or a payload. substr shortens the last piece.
  for (size_t at = 0; at < in.size(); at += piece) {
    box.read(r, std::string_view(in).substr(at, piece), [&](Step&& s) {
      out.steps.emplace_back(s.kind, s.payload);
      // Returning false stops the inbox after a close or a failure.
      return s.kind != Step::kClose && s.kind != Step::kFail;
    });
    out.kept.push_back(box.kept());
  }
  return out;
}

TEST(Frames, InboxReadsPiecesOfAnySizeTheSameAndKeepsOnlyAnUnfinishedFrame) {
  std::string in = frame(kText, "{\"a\":1}") + frame(kPing, "p") + frame(kText, std::string(300, 'y')) +
                   frame(kText, "h\xC3\xA9", false) + frame(kCont, "llo");
  // The whole input in one read is the reference. It gives 5 steps: text, ping, 300-byte text, an
  // unfinished fragment, then the joined message.
  Fed whole = feed(in, in.size());
  ASSERT_EQ(whole.steps.size(), 5u);
  EXPECT_EQ(whole.kept, std::vector<size_t>{0});
  // These piece sizes split headers and payloads at uneven points.
  for (size_t piece : {1, 2, 3, 7, 64, 299}) {
    Fed f = feed(in, piece);
    EXPECT_EQ(f.steps, whole.steps) << piece;
    EXPECT_EQ(f.kept.back(), 0u) << piece;
    // Never a whole frame: the largest is 308 bytes.
    EXPECT_LT(*std::max_element(f.kept.begin(), f.kept.end()), 308u) << piece;
  }
}

TEST(Frames, InboxHoldsNoMemoryBetweenFramesNorWhatABiggerFrameNeeded) {
  Reader r({100000});
  Inbox box;
  // The capacity of a fresh inbox is the baseline for "holds nothing".
  const size_t none = Inbox().capacity();  // what an empty string holds inline
  auto read = [&](const std::string& bytes) {
    box.read(r, bytes, [](Step&&) { return true; });
  };
  read(frame(kText, "a") + frame(kText, "b"));
  // Two whole frames in one read leave no buffer behind.
  EXPECT_EQ(box.capacity(), none);
  // A big frame in two reads, then the start of a small one after it.
  std::string big = frame(kText, std::string(70000, 'x')), small = frame(kText, "tail");
  read(big.substr(0, 1000));
  EXPECT_EQ(box.kept(), 1000u);
  // Capacity reaches the full 70014 bytes after the first 1000, because the header already gave
  // the size.
  EXPECT_GE(box.capacity(), big.size());  // sized once, from the header
  read(big.substr(1000) + small.substr(0, 3));
  EXPECT_EQ(box.kept(), 3u);
  // Once the big frame is handed on, only the 3 bytes of the next frame are kept, and the large
  // buffer is given up.
  EXPECT_LT(box.capacity(), 1000u);
  read(small.substr(3));
  EXPECT_EQ(box.capacity(), none);
}

TEST(Frames, InboxDropsEverythingAfterAFailure) {
  // The first frame is unmasked and fails. The second is never read.
  Fed f = feed(frame(kText, "x", true, false) + frame(kText, "never read"), 1000);
  ASSERT_EQ(f.steps.size(), 1u);
  EXPECT_EQ(f.steps[0].first, Step::kFail);
  // Nothing is kept after the failure, even though bytes were left.
  EXPECT_EQ(f.kept, std::vector<size_t>{0});
}

TEST(Frames, HeaderOfServerFrames) {
  auto bytes = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
  // 0x8A is the FIN bit plus opcode 10 (pong), with a zero length.
  EXPECT_EQ(bytes(frame_header(kPong, 0)), (std::vector<unsigned char>{0x8A, 0}));
  // 300 needs the 16-bit form: marker 126, then 1*256+44.
  EXPECT_EQ(bytes(frame_header(kText, 300)), (std::vector<unsigned char>{0x81, 126, 1, 44}));
}

}  // namespace
}  // namespace qv::ws
