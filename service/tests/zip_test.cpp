// Package checks with hostile archives.
#include "base/zip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/util.hpp"

namespace qv::zip {
namespace {

// One entry of a hand-built archive; the fields let a test lie about it.
struct Entry {
  std::string name, data;
  bool deflate = true;
  // Bit 11 of the general purpose flags marks names as UTF-8 in the ZIP format. Setting bit 0
  // marks the entry as encrypted.
  uint16_t flags = 0x0800;
  // A Unix regular file with mode 0644. It is written into the high 16 bits of the external
  // attributes.
  uint32_t unix_mode = 0100644;
  long size_delta = 0;  // added to the declared unpacked size
  bool bad_crc = false;
};

// ZIP stores integers little-endian.
void put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

std::string raw_deflate(const std::string& in) {
  z_stream zs{};
  // Negative window bits produce raw deflate with no zlib header, which is what ZIP method 8
  // expects.
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound plus slack lets a single Z_FINISH call finish the stream.
  std::string out(compressBound(static_cast<uLong>(in.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string build(const std::vector<Entry>& entries) {
  std::string out, dir;
  for (const auto& e : entries) {
    std::string packed = e.deflate ? raw_deflate(e.data) : e.data;
    // The CRC is taken over the unpacked data, as ZIP requires.
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.bad_crc) crc ^= 1;
    // size_delta makes the declared size lie. For example, 200000 - 199000 declares 1000.
    uint32_t usize = static_cast<uint32_t>(static_cast<long>(e.data.size()) + e.size_delta);
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Local file header: signature, version needed, flags, method, zero time and date, CRC, packed
    // and unpacked sizes, name length and no extra field.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.deflate ? 8 : 0);
    put32(out, 0);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(packed.size()));
    put32(out, usize);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name + packed;
    put32(dir, 0x02014b50);
    // A high byte of 3 marks the entry as made on Unix, so readers take the mode from the external
    // attributes.
    put16(dir, 0x0314);
    put16(dir, 20);
    put16(dir, e.flags);
    put16(dir, e.deflate ? 8 : 0);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, static_cast<uint32_t>(packed.size()));
    put32(dir, usize);
    put16(dir, static_cast<uint32_t>(e.name.size()));
    // The first write covers zero extra and comment lengths. The second covers a zero disk number
    // and zero internal attributes.
    put32(dir, 0);
    put32(dir, 0);
    put32(dir, e.unix_mode << 16);
    put32(dir, offset);
    dir += e.name;
  }
  uint32_t cd = static_cast<uint32_t>(out.size());
  out += dir;
  // End of central directory record: zero disk numbers, the entry counts, the directory size and
  // offset, and no comment.
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, cd);
  put16(out, 0);
  return out;
}

// Returns the refusal message, or an empty string if the package is accepted. Every refusal must
// also be a 400 with code bad_package.
std::string refusal(const std::string& bytes, const Limits& limits = {}) {
  try {
    read_package(bytes, limits);
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, "bad_package");
    return e.what();
  }
  return "";
}

// Tests that expect a particular refusal include this entry, so a missing index is never the
// reason.
const Entry kIndex{"index.html", "<!doctype html><p>hi</p>"};

TEST(Package, ReadsDeflatedAndStoredEntriesInOrder) {
  std::string big(50000, 'a');
  auto files = read_package(
      build({kIndex, {"js/app.js", big, false}, {"demo/", ""}, {"demo/index.html", "demo"}}));
  // Four entries give three files, because the directory entry "demo/" is not returned. Order
  // follows the archive.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "index.html");
  EXPECT_EQ(files[0].data, kIndex.data);
  EXPECT_EQ(files[1].path, "js/app.js");
  EXPECT_EQ(files[1].data, big);
  EXPECT_EQ(files[2].path, "demo/index.html");
}

TEST(Package, WhatItWritesReadsBack) {
  std::vector<File> in = {{"index.html", "x"}, {"a/b.css", std::string(1000, 'z')}};
  auto out = read_package(write(in));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].path, "a/b.css");
  EXPECT_EQ(out[1].data, in[1].data);
}

TEST(Package, RefusesPathsThatLeaveTheFolder) {
  // Each name either climbs out of the folder, is absolute, names a drive, uses backslashes, has
  // empty or dot segments, or contains a control byte.
  for (const char* name : {"../x.html", "a/../../x", "./x", "/etc/passwd", "a\\..\\x", "C:/x",
                           "c:x", "a//b", "a/./b", "a/\x01.js", "..", "dir/.."}) {
    std::string msg = refusal(build({kIndex, {name, "x"}}));
    EXPECT_NE(msg.find("plain relative path"), std::string::npos) << name << ": " << msg;
  }
  // A name that is not valid UTF-8 is refused the same way.
  EXPECT_NE(refusal(build({kIndex, {"\xff\xfe.html", "x"}})).find("plain relative path"),
            std::string::npos);
}

TEST(Package, RefusesLinksDuplicatesAndEncryption) {
  Entry link{"link.html", "/etc/passwd"};
  // 0120000 is the Unix symbolic link type.
  link.unix_mode = 0120777;
  EXPECT_NE(refusal(build({kIndex, link})).find("link"), std::string::npos);
  EXPECT_NE(refusal(build({kIndex, kIndex})).find("twice"), std::string::npos);
  Entry secret{"s.js", "x"};
  secret.flags |= 1;
  EXPECT_NE(refusal(build({kIndex, secret})).find("Encrypted"), std::string::npos);
}

TEST(Package, RefusesLiesAboutSizeAndContent) {
  Entry bomb{"big.js", std::string(200000, 'a')};
  bomb.size_delta = -199000;  // says 1000 bytes, inflates to 200000
  EXPECT_NE(refusal(build({kIndex, bomb})).find("damaged or larger"), std::string::npos);
  Entry crc{"c.js", "content"};
  crc.bad_crc = true;
  EXPECT_NE(refusal(build({kIndex, crc})).find("checksum"), std::string::npos);
  std::string whole = build({kIndex});
  // Cutting 30 bytes removes the 22-byte end record and part of the directory.
  EXPECT_FALSE(refusal(whole.substr(0, whole.size() - 30)).empty());
  EXPECT_FALSE(refusal("PK\x05\x06 not really").empty());
  EXPECT_FALSE(refusal(std::string(100, '\0')).empty());
}

TEST(Package, EnforcesLimits) {
  Limits tight;
  tight.max_entries = 3;
  tight.max_file = 1000;
  tight.max_total = 1500;
  tight.max_package = 4000;
  // Four entries, counting the index, exceed max_entries 3.
  EXPECT_NE(refusal(build({kIndex, {"a", "1"}, {"b", "2"}, {"c", "3"}}), tight).find("more than 3"),
            std::string::npos);
  // 1001 bytes is over max_file 1000.
  EXPECT_NE(refusal(build({kIndex, {"a", std::string(1001, 'x')}}), tight).find("larger than"),
            std::string::npos);
  // Each entry is under max_file, but 900 + 900 plus the index exceeds max_total 1500.
  EXPECT_NE(
      refusal(build({kIndex, {"a", std::string(900, 'x')}, {"b", std::string(900, 'y')}}), tight)
          .find("unpacks to more"),
      std::string::npos);
  // A stored 5000-byte entry makes the archive larger than max_package 4000.
  EXPECT_NE(
      refusal(build({kIndex, {"a", std::string(5000, 'x'), false}}), tight).find("larger than"),
      std::string::npos);
}

TEST(Package, NeedsAnIndexAtTheTop) {
  // An index.html inside a folder does not count.
  EXPECT_NE(refusal(build({{"site/index.html", "x"}})).find("no index.html"), std::string::npos);
}

TEST(Package, ContentTypes) {
  // Extension matching ignores case. An unknown or missing extension gets
  // application/octet-stream.
  EXPECT_EQ(content_type("a/INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type("icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type("x.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace qv::zip
