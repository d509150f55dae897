// Cartridge packages on the service: the shared package rules, with their faults as the
// service's refusals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "package.hpp"

namespace qv::zip {

using File = package::File;
using Limits = package::Limits;

// Unpacks and checks a package with the package rules (zip structure, sizes and counts, safe
// relative paths, no links, names that other systems would take for one, "index.html" at its
// root). Throws ApiError (400, "bad_package") with a sentence on the first fault.
std::vector<File> read_package(std::string_view bytes, const Limits& limits = {});

// The same rules for files already stored (a copy, a restore): ApiError (400, "bad_package").
void check_stored(const std::vector<File>& files);

// Whether `path` is a safe relative file path inside a package.
inline bool safe_path(std::string_view path) { return package::safe_path(path); }

// A zip archive of the files, stored without compression.
inline std::string write(const std::vector<File>& files) { return package::write_zip(files); }

// The content type a file is served with, by its extension.
inline std::string content_type(std::string_view path) { return package::content_type(path); }

}  // namespace qv::zip
