// Saving a file the page made into the person's download folder, never over another file.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

struct SaveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The name a file is saved under: `name` when it is free in `folder`, else `name` with " (2)",
// " (3)"… before its extension. Throws SaveError for a name that is not a plain file name.
void check_file_name(std::string_view name);
std::string numbered_name(std::string_view name, int n);

// Writes `bytes` to a new file in `folder` (made, private to this user, when missing), readable by
// this user only, under the first free name of numbered_name(). Returns the file's path. Throws
// SaveError naming what failed; a file left half-written is removed.
std::string save_new_file(const std::string& folder, std::string_view name, std::string_view bytes);

}  // namespace qv
