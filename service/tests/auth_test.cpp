// Signature checks and the nonce book.
#include "api/auth.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <filesystem>
#include <functional>

#include "base/crypto.hpp"
#include "base/util.hpp"

namespace qv {
namespace {

// A test key: its public half as the service names it, an algorithm prefix and base64url, and a
// function signing a message with the private half.
struct Signer {
  std::string key;
  std::function<std::string(const std::string&)> sign;
};

Signer ed25519() {
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  // The secret is copied into a string the lambda captures, because `sk` ends with this call.
  std::string secret(reinterpret_cast<char*>(sk), 64);
  return {"ed25519:" + crypto::b64url_encode(std::string(reinterpret_cast<char*>(pk), 32)),
          [secret](const std::string& msg) {
            unsigned char sig[64];
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                                 msg.size(), reinterpret_cast<const unsigned char*>(secret.data()));
            return std::string(reinterpret_cast<char*>(sig), 64);
          }};
}

Signer p256() {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  unsigned char pub[65];
  size_t len = 0;
  // The public key is read as an uncompressed point, 65 bytes, which is what the key text carries.
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
  EXPECT_EQ(len, 65u);
  return {"p256:" + crypto::b64url_encode(std::string(reinterpret_cast<char*>(pub), len)),
          [key](const std::string& msg) {
            std::shared_ptr<EVP_MD_CTX> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get());
            size_t n = 0;
            // The first call asks only for the largest signature size; the second writes the DER
            // signature and sets `n` to its real length, which varies.
            EVP_DigestSign(md.get(), nullptr, &n,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
            std::string der(n, '\0');
            EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &n,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
            // The DER form is unpacked into r and s, each padded to 32 bytes, to give the 64-byte
            // raw signature the request carries.
            ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
            std::string raw(64, '\0');
            BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32,
                         32);
            ECDSA_SIG_free(es);
            return raw;
          }};
}

// Times here are seconds; a request's time may lie at most kWindow from now, earlier or later.
const int64_t kNow = 1'800'000'000;
const int64_t kWindow = 300;

struct Req {
  // The query string is part of the signed path, which the "query" case relies on.
  std::string method = "POST", path = "/v1/cartridges?x=1", body = "{\"name\":\"a\"}";
};

SignedParts signed_parts(const Signer& s, const Req& r, int64_t time) {
  // A fresh 16-byte random nonce each time; the signature covers method, path, time, nonce and the
  // SHA-256 hex of the body.
  SignedParts p{s.key, std::to_string(time), crypto::b64url_encode(crypto::random_bytes(16)), ""};
  p.sig = crypto::b64url_encode(
      s.sign(signing_string(r.method, r.path, p.time, p.nonce, crypto::sha256_hex(r.body))));
  return p;
}

// Returns the status of the ApiError `f` throws and stores its code, or 0 when nothing is thrown.
int refusal(const std::function<void()>& f, std::string& code) {
  try {
    f();
  } catch (const ApiError& e) {
    code = e.code;
    return e.status;
  }
  return 0;
}

class Verify : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { crypto::init(); }
  // The parameter picks the algorithm: true for Ed25519, false for P-256.
  Signer signer() { return GetParam() ? ed25519() : p256(); }
};

TEST_P(Verify, AcceptsAGoodSignatureOnce) {
  NonceBook book("", kWindow);
  Signer s = signer();
  Req r;
  // Ten seconds old is inside the window, so the first call returns the key and the same parts
  // again are refused as replayed.
  SignedParts p = signed_parts(s, r, kNow - 10);
  EXPECT_EQ(verify_request(p, r.method, r.path, crypto::sha256_hex(r.body), book, kNow, kWindow),
            s.key);
  std::string code;
  EXPECT_EQ(refusal(
                [&] {
                  verify_request(p, r.method, r.path, crypto::sha256_hex(r.body), book, kNow,
                                 kWindow);
                },
                code),
            401);
  EXPECT_EQ(code, "replayed");
}

TEST_P(Verify, RefusesEveryAlteration) {
  Signer s = signer();
  struct Case {
    const char* name;
    std::function<void(SignedParts&, Req&)> change;
    const char* code;
  };
  // Changing any signed part breaks the signature; the "time" case stays inside the window, so its
  // refusal comes from the signature, not staleness. A time outside the window or not a plain
  // integer is stale, a wrong prefix or length spoils the key, and an empty signature reads as
  // unsigned.
  const std::vector<Case> cases = {
      {"method", [](SignedParts&, Req& r) { r.method = "GET"; }, "bad_signature"},
      {"path", [](SignedParts&, Req& r) { r.path = "/v1/cartridges"; }, "bad_signature"},
      {"query", [](SignedParts&, Req& r) { r.path += "&y=2"; }, "bad_signature"},
      {"body", [](SignedParts&, Req& r) { r.body = "{\"name\":\"b\"}"; }, "bad_signature"},
      {"nonce",
       [](SignedParts& p, Req&) { p.nonce = crypto::b64url_encode(crypto::random_bytes(16)); },
       "bad_signature"},
      {"time", [](SignedParts& p, Req&) { p.time = std::to_string(std::stoll(p.time) + 1); },
       "bad_signature"},
      {"old time", [](SignedParts& p, Req&) { p.time = std::to_string(kNow - kWindow - 1); },
       "stale_time"},
      {"future time", [](SignedParts& p, Req&) { p.time = std::to_string(kNow + kWindow + 1); },
       "stale_time"},
      {"time text", [](SignedParts& p, Req&) { p.time = "17e8"; }, "stale_time"},
      {"unknown alg", [](SignedParts& p, Req&) { p.key = "rsa" + p.key.substr(p.key.find(':')); },
       "bad_key"},
      {"short key", [](SignedParts& p, Req&) { p.key.pop_back(); }, "bad_key"},
      {"short sig", [](SignedParts& p, Req&) { p.sig.pop_back(); }, "bad_signature"},
      {"sig alphabet", [](SignedParts& p, Req&) { p.sig[3] = '+'; }, "bad_signature"},
      {"no sig", [](SignedParts& p, Req&) { p.sig.clear(); }, "unsigned"},
      {"short nonce", [](SignedParts& p, Req&) { p.nonce = "abc"; }, "bad_nonce"},
  };
  for (const auto& c : cases) {
    // A fresh book for each case keeps one case's nonce from making the next one look replayed.
    NonceBook book("", kWindow);
    Req r;
    SignedParts p = signed_parts(s, r, kNow);
    c.change(p, r);
    std::string code;
    EXPECT_EQ(refusal(
                  [&] {
                    verify_request(p, r.method, r.path, crypto::sha256_hex(r.body), book, kNow,
                                   kWindow);
                  },
                  code),
              401)
        << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST_P(Verify, AnotherKeysSignatureFails) {
  Signer a = signer(), b = signer();
  NonceBook book("", kWindow);
  Req r;
  SignedParts p = signed_parts(a, r, kNow);
  // Signed by `a` but presented under `b`'s key.
  p.key = b.key;
  std::string code;
  EXPECT_EQ(refusal(
                [&] {
                  verify_request(p, r.method, r.path, crypto::sha256_hex(r.body), book, kNow,
                                 kWindow);
                },
                code),
            401);
  EXPECT_EQ(code, "bad_signature");
  // A refused request spends no nonce: the real one still goes through.
  p.key = a.key;
  EXPECT_EQ(verify_request(p, r.method, r.path, crypto::sha256_hex(r.body), book, kNow, kWindow),
            a.key);
}

INSTANTIATE_TEST_SUITE_P(BothAlgorithms, Verify, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ed25519" : "P256"; });

TEST(Verify, P256PointOffTheCurveIsRefused) {
  std::string pub(65, '\0');
  pub[0] = 0x04;
  pub[64] = 7;
  // An uncompressed point with made-up coordinates; the check answers false rather than throwing.
  EXPECT_FALSE(crypto::verify_p256(pub, "message", std::string(64, '\1')));
}

class NonceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random folder name keeps runs apart; TearDown removes it.
    dir = std::filesystem::temp_directory_path() / ("qv-nonce-" + random_id(""));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(NonceLog, ARestartStillRefusesASeenNonce) {
  int64_t now = now_ms() / 1000;
  {
    NonceBook book(dir.string(), kWindow);
    EXPECT_TRUE(book.record("nonce-aaaaaaaaaaaaaa", now, now));
    // record accepts this nonce, but it is not loaded back after the restart, as the size check
    // below shows.
    EXPECT_TRUE(book.record("nonce-bbbbbbbbbbbbbb", now - 2 * kWindow, now));  // already outside
  }
  // A second book on the same folder reads back what the first one logged.
  NonceBook again(dir.string(), kWindow);
  EXPECT_FALSE(again.record("nonce-aaaaaaaaaaaaaa", now, now));
  EXPECT_TRUE(again.record("nonce-cccccccccccccc", now, now));
  EXPECT_EQ(again.size(), 2u);  // the expired one was not loaded back
}

TEST(NonceBook, ForgetsNoncesWhoseTimeLeftTheWindow) {
  NonceBook book("", kWindow);
  EXPECT_TRUE(book.record("n1-aaaaaaaaaaaaaaaa", kNow, kNow));
  // At kNow + kWindow the nonce is still remembered, so it is refused.
  EXPECT_FALSE(book.record("n1-aaaaaaaaaaaaaaaa", kNow, kNow + kWindow));
  // Past its time plus the window, the time check refuses it anyway, and memory is freed.
  EXPECT_TRUE(book.record("n2-aaaaaaaaaaaaaaaa", kNow + kWindow + 1, kNow + kWindow + 1));
  // Only n2 is left: recording it dropped n1.
  EXPECT_EQ(book.size(), 1u);
}

}  // namespace
}  // namespace qv
