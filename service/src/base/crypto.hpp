// Encodings, hashes and the two signature checks the service accepts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::crypto {

// Calls sodium_init once; safe to call again.
void init();

std::string b64url_encode(std::string_view bytes);
// Base64url without padding (a trailing "=" is tolerated); nullopt on any other character.
std::optional<std::string> b64url_decode(std::string_view text);
std::string b64_encode(std::string_view bytes);
std::optional<std::string> b64_decode(std::string_view text);

std::array<uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string hex(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);

std::string random_bytes(size_t n);
bool equal(std::string_view a, std::string_view b);  // constant time for equal lengths

// Ed25519: 32-byte public key, 64-byte signature.
bool verify_ed25519(std::string_view pub, std::string_view msg, std::string_view sig);
// ECDSA P-256 with SHA-256: 65-byte uncompressed point, 64-byte r||s signature.
bool verify_p256(std::string_view pub, std::string_view msg, std::string_view sig);

}  // namespace qv::crypto
