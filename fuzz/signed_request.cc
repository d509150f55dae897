// Signed requests: the four signed values as headers or as a room socket's query, checked
// against the method, path and body. A leading "!" makes the target sign the request itself
// with its own key, so that accepted requests and replays are reached too.
#include <sodium.h>

#include <cstdlib>

#include "api/app.hpp"
#include "api/auth.hpp"
#include "base/crypto.hpp"
#include "base/util.hpp"

namespace {

constexpr int64_t kNow = 1700000000;
constexpr int64_t kWindow = 300;

unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];

std::string_view next_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::crypto::init();
  unsigned char seed[crypto_sign_SEEDBYTES] = {7};
  crypto_sign_seed_keypair(pk, sk, seed);
  return 0;
}

// Lines: key, time, nonce, signature, method, path and query, then the body. With a leading
// "?" the first line is a socket query holding qv_key, qv_time, qv_nonce and qv_sig instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool self_signed = !rest.empty() && rest[0] == '!';
  bool query = !rest.empty() && rest[0] == '?';
  if (self_signed || query) rest.remove_prefix(1);

  qv::SignedParts parts;
  if (query) {
    auto q = qv::parse_query(std::string(next_line(rest)));
    parts = {q["qv_key"], q["qv_time"], q["qv_nonce"], q["qv_sig"]};
  } else {
    parts.key = next_line(rest);
    parts.time = next_line(rest);
    parts.nonce = next_line(rest);
    parts.sig = next_line(rest);
  }
  std::string method(next_line(rest));
  std::string path(next_line(rest));
  std::string body_hash = qv::crypto::sha256_hex(rest);

  if (self_signed) {
    parts.key = "ed25519:" + qv::crypto::b64url_encode({reinterpret_cast<char*>(pk), sizeof pk});
    std::string text = qv::signing_string(method, path, parts.time, parts.nonce, body_hash);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), sk);
    parts.sig = qv::crypto::b64url_encode({reinterpret_cast<char*>(sig), sizeof sig});
  }

  qv::NonceBook nonces("", kWindow);
  bool accepted = false;
  try {
    accepted = qv::verify_request(parts, method, path, body_hash, nonces, kNow, kWindow) == parts.key;
    if (!accepted) std::abort();  // an accepted request answers its own key
  } catch (const qv::ApiError& e) {
    if (e.status != 401) std::abort();
  }
  if (accepted) {
    // The same request again is a replay.
    try {
      qv::verify_request(parts, method, path, body_hash, nonces, kNow, kWindow);
      std::abort();
    } catch (const qv::ApiError& e) {
      if (e.code != "replayed") std::abort();
    }
  }
  return 0;
}
