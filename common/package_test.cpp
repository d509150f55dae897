// The shared package rules against the table of cases that the JavaScript side reads too.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "package.hpp"

namespace qv::package {
namespace {

using json = nlohmann::json;

// Reads the whole cases file at QV_PACKAGE_CASES. A missing file leaves the text empty, so
// json::parse throws and the test fails.
json cases() {
  std::ifstream in(QV_PACKAGE_CASES);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Marks the central directory record of `name` as a symbolic link.
void make_link(std::string& zip, const std::string& name) {
  // Walks central directory records by their "PK\1\2" signature. The name length is read
  // little-endian at offset 28 and the name at offset 46. A name of another length never compares
  // equal.
  for (size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 4)) {
    size_t len = static_cast<unsigned char>(zip[at + 28]) |
                 (static_cast<unsigned char>(zip[at + 29]) << 8);
    if (zip.compare(at + 46, len, name) != 0) continue;
    // Unix mode 0120777, a symbolic link with all permissions, goes in the high half of the
    // external attributes at offset 38, written little-endian.
    uint32_t attrs = 0120777u << 16;
    for (int i = 0; i < 4; ++i) zip[at + 38 + i] = static_cast<char>((attrs >> (8 * i)) & 0xFF);
    return;
  }
  FAIL() << "no entry " << name;
}

TEST(PackageRules, NamesThatCollideAreRefusedWithASentenceNamingBoth) {
  json all = cases();
  // A null fault means the names must be accepted; otherwise the sentence must match exactly.
  // "(accepted)" shows up in the failure when a fault was expected but none came.
  for (const auto& c : all["names"]) {
    std::vector<std::string> paths = c["paths"];
    auto fault = name_fault(paths);
    if (c["fault"].is_null()) {
      EXPECT_FALSE(fault) << c["case"] << ": " << fault.value_or("");
    } else {
      EXPECT_EQ(fault.value_or("(accepted)"), c["fault"].get<std::string>()) << c["case"];
    }
  }
}

TEST(PackageRules, EveryCaseHoldsForAZipAndForUnpackedFiles) {
  json all = cases();
  for (const auto& c : all["packages"]) {
    Limits limits;
    // A case's limits replace the file, total and entry limits; max_package keeps its default.
    if (c.contains("limits")) {
      limits.max_file = c["limits"]["file"];
      limits.max_total = c["limits"]["total"];
      limits.max_entries = c["limits"]["entries"];
    }
    std::vector<File> files;
    // Each file is filled with that many 'x' bytes. nlohmann::json objects iterate in key order,
    // so files are in sorted path order.
    for (const auto& [path, size] : c["files"].items())
      files.push_back({path, std::string(size.get<size_t>(), 'x')});
    bool link = c.contains("link");
    if (link) files.push_back({c["link"], "/etc/passwd"});
    std::string zip = write_zip(files);
    if (link) make_link(zip, c["link"]);

    std::string zip_fault, files_fault;
    try {
      read_zip(zip, limits);
    } catch (const Fault& e) {
      zip_fault = e.what();
    }
    try {
      check_files(files, limits);
    } catch (const Fault& e) {
      files_fault = e.what();
    }
    if (c["refused"].is_null()) {
      EXPECT_EQ(zip_fault, "") << c["case"];
      EXPECT_EQ(files_fault, "") << c["case"];
      continue;
    }
    // Each refusal needs only to contain the case's text, so the two readers may word the rest of
    // their messages differently.
    std::string want = c["refused"];
    EXPECT_NE(zip_fault.find(want), std::string::npos) << c["case"] << ": " << zip_fault;
    // A link is a property of the archive; unpacked, the same files are plain.
    if (!link) {
      EXPECT_NE(files_fault.find(want), std::string::npos) << c["case"] << ": " << files_fault;
    }
  }
}

// The round trip must keep order and contents, including an empty file and a nested path.
TEST(PackageRules, AZipKeepsItsFilesInOrder) {
  std::vector<File> in = {{"index.html", "<p>hi"}, {"demo/index.html", ""}, {"a.js", "1"}};
  auto out = read_zip(write_zip(in));
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].path, in[i].path);
    EXPECT_EQ(out[i].data, in[i].data);
  }
}

}  // namespace
}  // namespace qv::package
