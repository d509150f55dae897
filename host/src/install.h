// Replacing the running executable with a downloaded one, in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv {

// Where a package notes how it installed the executable, relative to the executable's folder.
inline constexpr const char* kInstallKindFile = "../lib/quorvane/install-kind";

// The kind of package that installed `exe` ("deb"), read from the file the package puts beside
// it; empty for a copy that no package installed, wherever it sits.
std::string install_kind(const std::string& exe);

// Writes `bytes` beside `exe` and renames the new file over it. Throws std::runtime_error
// with a sentence for the person when the folder can't take it; `exe` is then untouched.
void install_executable(const std::string& exe, std::span<const std::uint8_t> bytes);

}  // namespace qv
