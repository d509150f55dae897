/*
 * Implements the service's encodings, hashes, HMAC, random bytes, comparison and the two signature
 * checks. libsodium does all of these except P-256, which uses OpenSSL, and init must run before
 * any libsodium call. The OpenSSL objects are held in unique_ptrs with small deleter structs, so
 * each early return frees what was built so far.
 */
#include "base/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>

namespace qv::crypto {

namespace {

// The two alphabets differ only in their last two characters.
const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each full 3-byte group becomes 4 characters. A trailing single byte gives 2 characters and a
// trailing pair gives 3, then pad adds "==" or "=". For example, "M" (0x4D) gives n = 0x4D0000,
// which yields "TQ", plus "==" when padding.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Room is reserved for 4 characters per started group.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = (b(i) << 16) | ((i + 1 < bytes.size() ? b(i + 1) : 0) << 8);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    if (i + 1 < bytes.size()) out += alphabet[(n >> 6) & 63];
    if (pad) out += i + 1 < bytes.size() ? "=" : "==";
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A length of 4k+1 characters carries only 6 bits in its last group and cannot come from whole
  // bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  // The reverse table is built from the given alphabet on every call. Characters outside it stay
  // -1 and make the decode fail.
  int8_t table[256];
  for (auto& t : table) t = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is written once 8 bits are pending. Older bits shift off the top of acc, and only the
    // lowest bits + 8 matter.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 255);
    }
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

}  // namespace

void init() {
  // sodium_init returns a negative value only on failure; a repeated call returns 1 and passes.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
}

std::string b64url_encode(std::string_view bytes) { return encode(bytes, kB64Url, false); }
std::optional<std::string> b64url_decode(std::string_view text) { return decode(text, kB64Url); }
std::string b64_encode(std::string_view bytes) { return encode(bytes, kB64, true); }
std::optional<std::string> b64_decode(std::string_view text) { return decode(text, kB64); }

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
  crypto_auth_hmacsha256_final(&st, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

bool equal(std::string_view a, std::string_view b) {
  // A length mismatch returns false before any bytes are compared.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool verify_ed25519(std::string_view pub, std::string_view msg, std::string_view sig) {
  // Inputs of the wrong size are rejected before libsodium sees them.
  if (pub.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(pub.data())) == 0;
}

bool verify_p256(std::string_view pub, std::string_view msg, std::string_view sig) {
  // 65 bytes beginning with 0x04 is the uncompressed point, X then Y at 32 bytes each.
  if (pub.size() != 65 || pub[0] != 0x04 || sig.size() != 64) return false;

  // The key is built from named parameters, the curve name and the raw point, through the OpenSSL
  // 3 fromdata interface.
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()))
    return false;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> kctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) <= 0) return false;
  EVP_PKEY* raw = nullptr;
  // fromdata checks that the point lies on the curve.
  if (EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);

  // Web Crypto gives r||s; OpenSSL verifies DER.
  std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
  // r and s are the first and last 32 bytes of the signature, read as big-endian integers.
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on failure they are freed
  // here. On success they are freed along with es.
  if (!es || !r || !s || !ECDSA_SIG_set0(es.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // Passing a null output pointer makes i2d_ECDSA_SIG allocate the DER buffer, which der_owner
  // then releases with OPENSSL_free.
  int der_len = i2d_ECDSA_SIG(es.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0)
    return false;
  // EVP_DigestVerify hashes msg with SHA-256 itself. Only a return of 1 counts; 0 (bad signature)
  // and negative values (errors) both give false.
  return EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace qv::crypto
