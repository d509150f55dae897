/*
 * Runs the package library's reader and checker, turning any package::Fault they throw into
 * ApiError 400 "bad_package" with the fault's message.
 */
#include "base/zip.hpp"

#include "base/util.hpp"

namespace qv::zip {

std::vector<File> read_package(std::string_view bytes, const Limits& limits) {
  try {
    return package::read_zip(bytes, limits);
  } catch (const package::Fault& e) {
    throw ApiError(400, "bad_package", e.what());
  }
}

void check_stored(const std::vector<File>& files) {
  try {
    package::check_files(files);
  } catch (const package::Fault& e) {
    throw ApiError(400, "bad_package", e.what());
  }
}

}  // namespace qv::zip
