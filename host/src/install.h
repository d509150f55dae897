// Replacing the running executable with a downloaded one, in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv {

// Writes `bytes` beside `exe` and renames the new file over it. Throws std::runtime_error
// with a sentence for the person when the folder can't take it; `exe` is then untouched.
void install_executable(const std::string& exe, std::span<const std::uint8_t> bytes);

}  // namespace qv
