/*
 * Checks minisign verification against a public key, a payload and signatures made by the minisign
 * tool, in both prehashed and legacy forms, plus a signature from another key. Fixtures come from
 * the directory named by QV_TEST_FIXTURES. base64 turns a file into the form the settings store,
 * and failure turns a throw into its message. The tests cover the returned comment text, the
 * setting forms, each refusal reason and undecodable input.
 */
#include "minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

namespace {

using namespace qv;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QV_TEST_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64(std::string_view raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts the terminating NUL that bin2base64 writes, so dropping the
  // last byte leaves just the base64 text.
  out.resize(out.size() - 1);
  return out;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns the VerifyError message, or "<verified>" when verify_minisign returns normally, so each
// reason can be compared as a plain string.
std::string failure(const std::string& data, const std::string& sig, const MinisignKey& key) {
  try {
    verify_minisign(bytes(data), sig, key);
  } catch (const VerifyError& e) {
    return e.what();
  }
  return "<verified>";
}

TEST(Minisign, VerifiesPrehashedAndLegacySignaturesFromTheTool) {
  MinisignKey key = parse_minisign_key(fixture("a.pub"));
  std::string data = fixture("payload.bin");
  EXPECT_EQ(verify_minisign(bytes(data), fixture("payload.ED.minisig"), key),
            "timestamp:1700000000\tfile:payload.bin");
  // The legacy-form file yields the fixed text "legacy signature" where the prehashed one returns
  // its comment line.
  EXPECT_EQ(verify_minisign(bytes(data), fixture("payload.Ed.minisig"), key), "legacy signature");
}

TEST(Minisign, SettingFormsAreBase64OfTheFiles) {
  MinisignKey key = decode_key_setting(base64(fixture("a.pub")));
  std::string sig = decode_signature_setting(base64(fixture("payload.ED.minisig")));
  EXPECT_NO_THROW(verify_minisign(bytes(fixture("payload.bin")), sig, key));
  // The key built into this executable is a well-formed minisign key of the same form.
  std::string setting = QV_TEST_UPDATE_PUBKEY;
  EXPECT_EQ(setting.size(), 152u);
  EXPECT_NO_THROW(decode_key_setting(setting));
}

TEST(Minisign, RefusesEveryWrongSignature) {
  MinisignKey a = parse_minisign_key(fixture("a.pub"));
  MinisignKey b = parse_minisign_key(fixture("b.pub"));
  std::string data = fixture("payload.bin");
  std::string good = fixture("payload.ED.minisig");

  EXPECT_TRUE(failure(data, fixture("payload.other.minisig"), a)
                  .starts_with("the signature was made with another key"));
  EXPECT_TRUE(failure(data, good, b).starts_with("the signature was made with another key"));
  // Appending one byte changes the data but keeps the same key id, so both signature forms report
  // a data mismatch rather than another key.
  EXPECT_EQ(failure(data + "x", good, a), "the signature does not match the downloaded file");
  EXPECT_EQ(failure(data + "x", fixture("payload.Ed.minisig"), a),
            "the signature does not match the downloaded file");

  std::string forged_comment = good;
  forged_comment.replace(forged_comment.find("timestamp:1700000000"), 20, "timestamp:1800000000");
  // Changing one digit of the comment leaves the file signature valid; only the signature over the
  // comment line catches the change.
  EXPECT_EQ(failure(data, forged_comment, a), "the trusted comment's signature does not match");

  std::string no_trusted = good.substr(0, good.find("trusted comment:"));
  // Both a signature cut before its comment line and an empty text count as incomplete.
  EXPECT_EQ(failure(data, no_trusted, a), "the signature is incomplete");
  EXPECT_EQ(failure(data, "", a), "the signature is incomplete");

  std::string bad_alg = good;
  // The algorithm tag is the start of the second line, just after the untrusted comment line.
  std::size_t line = bad_alg.find('\n') + 1;
  bad_alg.replace(line, 4, "RXXr");  // "EX.." is no algorithm minisign knows
  // Only the refusal matters here, not which reason is given.
  EXPECT_NE(failure(data, bad_alg, a), "<verified>");
}

TEST(Minisign, UndecodableInputsSaySo) {
  EXPECT_THROW(
      {
        try {
          decode_signature_setting("this is *not* base64!");
        } catch (const VerifyError& e) {
          EXPECT_STREQ(e.what(), "the signature could not be decoded: it is not valid base64");
          throw;
        }
      },
      VerifyError);
  EXPECT_THROW(decode_key_setting("bm90IGEga2V5"), VerifyError);  // "not a key"
  EXPECT_THROW(parse_minisign_key("untrusted comment: x\nRWQ=\n"), VerifyError);
}

}  // namespace
