// Minisign signatures (Ed25519, plain or over a BLAKE2b-512 prehash) checked with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct VerifyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Standard base64, whitespace ignored; nullopt-like failure throws VerifyError with `what`.
std::vector<std::uint8_t> base64_decode(std::string_view text, std::string_view what);

// The public key file's text ("untrusted comment: ...\n<base64>\n"), or its key line alone.
MinisignKey parse_minisign_key(std::string_view text);

// The updater's key setting: the key file's text, itself base64-encoded on one line.
MinisignKey decode_key_setting(std::string_view setting);

// Checks `data` against a signature file's text; throws VerifyError saying why it fails.
// Returns the trusted comment.
std::string verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_file,
                            const MinisignKey& key);

// The release document's `signature`: the signature file's text in base64.
std::string decode_signature_setting(std::string_view base64_text);

}  // namespace qv
