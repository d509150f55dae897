// The rules every cartridge package meets, wherever it comes from: an upload, a draft, a copy,
// or the host's cached download. One rule set, shared by the service and the host.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::package {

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

// A package that breaks a rule; what() is a sentence for the person.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether `path` is a safe relative file path: no absolute, ".", "..", empty, backslash,
// control or drive parts, valid UTF-8, at most 255 bytes.
bool safe_path(std::string_view path);

// The first pair of names that other systems would take for one (the same name in another
// case or accent form, a file beside a folder of its name, a name written twice), or a name
// with a control that changes text direction; nullopt when the names can live side by side.
// `paths` are in package order; the sentence names the paths concerned.
std::optional<std::string> name_fault(const std::vector<std::string>& paths);

// Checks a set of unpacked files: safe paths, names, counts, sizes, "index.html" at the top.
// Throws Fault on the first fault.
void check_files(const std::vector<File>& files, const Limits& limits = {});

// The same checks for files known by path and size only (a folder on disk).
struct Entry {
  std::string path;
  uint64_t size = 0;
};
void check_entries(const std::vector<Entry>& entries, const Limits& limits = {});

// Unpacks and checks a zip package: its structure, no links or encryption, then check_files.
// Throws Fault on the first fault.
std::vector<File> read_zip(std::string_view bytes, const Limits& limits = {});

// A zip archive of the files, stored without compression.
std::string write_zip(const std::vector<File>& files);

// The content type a file is served with, by its extension.
std::string content_type(std::string_view path);

bool valid_utf8(std::string_view s);

}  // namespace qv::package
