// Reading and checking uploaded cartridge packages, and writing plain ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::zip {

struct File {
  std::string path;
  std::string data;
};

struct Limits {
  size_t max_package = 10 * 1024 * 1024;  // the archive as uploaded
  size_t max_entries = 300;
  size_t max_file = 16 * 1024 * 1024;
  size_t max_total = 40 * 1024 * 1024;  // everything unpacked
};

// Unpacks and checks a package: zip structure, sizes and counts, safe relative paths (no
// absolute, "..", backslash or drive paths, no links, no duplicates), and an "index.html"
// at its root. Throws ApiError (400, "bad_package") with a sentence on the first fault.
std::vector<File> read_package(std::string_view bytes, const Limits& limits = {});

// Whether `path` is a safe relative file path inside a package.
bool safe_path(std::string_view path);

// A zip archive of the files, stored without compression.
std::string write(const std::vector<File>& files);

// The content type a file is served with, by its extension.
std::string content_type(std::string_view path);

}  // namespace qv::zip
