// The per-start invocation key that every call from the page must carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Z85: 5 printable characters for every 4 bytes; the length must be a multiple of 4.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// 16 bytes from the kernel's random source as 20 Z85 characters. Throws if the source fails.
std::string make_invocation_key();

// Compares without stopping at the first difference.
bool keys_equal(std::string_view a, std::string_view b);

}  // namespace qv
