/*
 * Tests install_executable, which replaces a program file with new bytes, and install_kind, which
 * reports how a copy was installed. A successful install leaves the file at mode 0755 with nothing
 * else beside it; a failed one throws runtime_error and leaves the old bytes in place.
 * install_kind reads one word from an install-kind file in the lib folder next to the executable's
 * bin folder, and it returns an empty string for a copy with no such file or with text it does not
 * accept.
 */
#include "install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Reads a whole file in binary so the bytes compare exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-install-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Install, ReplacesTheExecutableInPlace) {
  TempDir dir;
  fs::path exe = dir.path / "quorvane";
  std::ofstream(exe) << "old";
  const std::string update = "new executable bytes";
  install_executable(exe.string(),
                     {reinterpret_cast<const std::uint8_t*>(update.data()), update.size()});
  EXPECT_EQ(slurp(exe), update);
  struct stat st {};
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Install, AFolderThatCantTakeItLeavesTheExecutableAlone) {
  const std::uint8_t bytes[] = {1, 2, 3};
  // /proc refuses new files even to root.
  try {
    install_executable("/proc/quorvane", bytes);
    FAIL() << "installed into /proc";
  } catch (const std::runtime_error& e) {
    // The message names the folder that refused the write.
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Cannot install the update: the folder /proc is not writable"))
        << e.what();
  }
  TempDir dir;
  fs::path exe = dir.path / "quorvane";
  std::ofstream(exe) << "old";
  // An empty update is refused and the old bytes stay as they were.
  EXPECT_THROW(install_executable(exe.string(), {}), std::runtime_error);
  EXPECT_EQ(slurp(exe), "old");
}

}  // namespace

TEST(InstallKind, ComesFromThePackagesFileNotFromThePath) {
  TempDir dir;
  fs::path bin = dir.path / "usr" / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir.path / "usr" / "lib" / "quorvane");
  std::string exe = (bin / "quorvane").string();
  // A copy under /usr (or /usr/local) that no package installed is portable.
  EXPECT_EQ(install_kind(exe), "");
  EXPECT_EQ(install_kind("/usr/local/bin/quorvane"), "");
  EXPECT_EQ(install_kind("quorvane"), "");

  // Only a lowercase word is accepted, with or without a trailing newline; capitals, path text,
  // spaces, an empty file or 17 letters all give an empty kind.
  const std::pair<std::string, std::string> cases[] = {
      {"deb\n", "deb"},
      {"deb", "deb"},
      {"", ""},
      {"DEB\n", ""},
      {"../x\n", ""},
      {"deb with words\n", ""},
      {std::string(17, 'a'), ""},
  };
  for (const auto& [text, kind] : cases) {
    // The same file is rewritten for each case, so each check sees only that case's text.
    std::ofstream(dir.path / "usr" / "lib" / "quorvane" / "install-kind") << text;
    EXPECT_EQ(install_kind(exe), kind) << text;
  }
}
