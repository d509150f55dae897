/*
 * Checks minisign signatures with libsodium. Key and signature text is parsed into fixed byte
 * layouts. A key blob is 42 bytes: a two-byte algorithm tag, an 8-byte key id and a 32-byte
 * Ed25519 key. A signature blob is 74 bytes: a tag, the key id and a 64-byte signature.
 * verify_minisign first checks the data against that signature, either directly or over a BLAKE2b
 * digest. It then checks the global signature over the signature plus the trusted comment, and
 * returns the comment only after both pass. Parse and check failures throw VerifyError with a
 * reason.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>

namespace qv {

namespace {

// sodium_init returns a negative value only on failure and may be called again, so calling it
// before each verification costs nothing once it has started.
void ensure_sodium() {
  if (sodium_init() < 0) throw VerifyError("the crypto library failed to start");
}

// Walks the bytes from last to first, two uppercase digits each: bytes {0x01, 0xAB} give "AB01".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Minisign prints the key id as a little-endian number.
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    out += kDigits[*it >> 4];
    out += kDigits[*it & 15];
  }
  return out;
}

// Splits on LF and drops one trailing CR per line, so CRLF text reads the same. Empty lines inside
// are kept, but a final newline adds no empty line: "a\r\nb\n" gives ["a", "b"].
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> base64_decode(std::string_view text, std::string_view what) {
  // Four base64 characters decode to at most three bytes, and the +3 covers a short final group.
  // Ignored whitespace only makes the buffer larger than needed: a 56-character key line gets 45
  // bytes and decodes to 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    throw VerifyError(std::string(what) + " could not be decoded: it is not valid base64");
  }
  out.resize(len);
  return out;
}

MinisignKey parse_minisign_key(std::string_view text) {
  std::string_view key_line;
  // Takes the first non-empty line that is not an untrusted comment. With none, key_line stays
  // empty and the decode or the 42-byte check below throws.
  for (auto line : lines_of(text)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto raw = base64_decode(key_line, "the update key");
  // 42 bytes: the two-byte algorithm tag, the 8-byte key id at offset 2 and the 32-byte public key
  // at offset 10.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') {
    throw VerifyError("the update key is not a minisign Ed25519 public key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.public_key.data(), raw.data() + 10, 32);
  return key;
}

// Decodes twice: the setting's base64 yields the key file text, whose key line is base64 again.
MinisignKey decode_key_setting(std::string_view setting) {
  auto text = base64_decode(setting, "the update key setting");
  return parse_minisign_key(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::string decode_signature_setting(std::string_view base64_text) {
  auto raw = base64_decode(base64_text, "the signature");
  return std::string(raw.begin(), raw.end());
}

std::string verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_file,
                            const MinisignKey& key) {
  ensure_sodium();
  auto lines = lines_of(signature_file);
  // untrusted comment, signature, trusted comment, global signature
  std::size_t i = 0;
  if (i < lines.size() && lines[i].starts_with("untrusted comment:")) ++i;
  // After the optional untrusted comment, three lines must follow: signature, trusted comment and
  // global signature; fewer cannot be checked.
  if (i + 2 >= lines.size()) throw VerifyError("the signature is incomplete");
  auto sig = base64_decode(lines[i], "the signature line");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[i + 1].starts_with(kTrusted))
    throw VerifyError("the signature has no trusted comment");
  std::string_view trusted = lines[i + 1].substr(kTrusted.size());
  auto global = base64_decode(lines[i + 2], "the trusted comment's signature");
  // 74 bytes are the tag, the 8-byte key id and the 64-byte Ed25519 signature, which starts at
  // offset 10.
  if (sig.size() != 74 || global.size() != crypto_sign_BYTES) {
    throw VerifyError("the signature has the wrong length");
  }

  bool prehashed;
  if (sig[0] == 'E' && sig[1] == 'd') {
    prehashed = false;
  } else if (sig[0] == 'E' && sig[1] == 'D') {
    prehashed = true;
  } else {
    throw VerifyError("the signature uses an unknown algorithm");
  }
  // Comparing key ids before verifying gives a clearer error when the file was signed with another
  // key.
  if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0) {
    throw VerifyError("the signature was made with another key (key id " +
                      hex(std::span(sig.data() + 2, 8)) + ", expected " + hex(key.key_id) + ")");
  }
  const std::uint8_t* signature = sig.data() + 10;

  int ok;
  if (prehashed) {
    // The prehashed form signs the unkeyed 64-byte BLAKE2b digest of the data rather than the data
    // itself.
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, key.public_key.data());
  } else {
    ok = crypto_sign_verify_detached(signature, data.data(), data.size(), key.public_key.data());
  }
  if (ok != 0) throw VerifyError("the signature does not match the downloaded file");

  // The trusted comment is signed together with the signature itself.
  std::vector<std::uint8_t> global_msg(signature, signature + crypto_sign_BYTES);
  global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
  // This binds the trusted comment to this exact file signature; the comment is returned only
  // after both checks pass.
  if (crypto_sign_verify_detached(global.data(), global_msg.data(), global_msg.size(),
                                  key.public_key.data()) != 0) {
    throw VerifyError("the trusted comment's signature does not match");
  }
  return std::string(trusted);
}

}  // namespace qv
