// Uploaded cartridge packages (zip archives), read with the limits the service uses.
#include <cstdlib>

#include "base/util.hpp"
#include "base/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<qv::zip::File> files;
  try {
    files = qv::zip::read_package(bytes);
  } catch (const qv::ApiError& e) {
    if (e.status != 400) std::abort();
    return 0;
  }
  qv::zip::Limits limits;
  if (files.size() > limits.max_entries) std::abort();
  for (const auto& f : files) {
    if (!qv::zip::safe_path(f.path) || f.data.size() > limits.max_file) std::abort();
  }
  // What was accepted survives the service's own writer unchanged.
  auto again = qv::zip::read_package(qv::zip::write(files));
  if (again.size() != files.size()) std::abort();
  for (size_t i = 0; i < files.size(); ++i) {
    if (again[i].path != files[i].path || again[i].data != files[i].data) std::abort();
  }
  return 0;
}
