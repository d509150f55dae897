/*
 * Tests the helpers that save a file into a downloads folder. check_file_name refuses anything but
 * a plain name with SaveError, and numbered_name puts an " (n)" counter before the extension.
 * save_new_file creates the folder when it is missing and writes to the first free numbered name,
 * so it never replaces or follows what is already there.
 */
#include "downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A unique folder under /tmp, made by mkdtemp and removed with its contents when the test ends.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qv-downloads-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Downloads, NumbersGoBeforeTheExtension) {
  // Number 1 leaves the name as it is, and a name with no extension gets the counter at its end.
  EXPECT_EQ(qv::numbered_name("quorvane-data-2026-12-14.json", 1), "quorvane-data-2026-12-14.json");
  EXPECT_EQ(qv::numbered_name("quorvane-data-2026-12-14.json", 2), "quorvane-data-2026-12-14 (2).json");
  EXPECT_EQ(qv::numbered_name("r_1.json", 12), "r_1 (12).json");
  EXPECT_EQ(qv::numbered_name("notes", 3), "notes (3)");
}

TEST(Downloads, OnlyPlainFileNames) {
  for (const char* bad : {"", ".", "..", "../x.json", "a/b.json", "/etc/passwd", ".hidden", "a\nb"}) {
    EXPECT_THROW(qv::check_file_name(bad), qv::SaveError) << bad;
  }
  EXPECT_THROW(qv::check_file_name(std::string("a\0b", 3)), qv::SaveError);
  // A name of 201 characters is already too long.
  EXPECT_THROW(qv::check_file_name(std::string(201, 'a')), qv::SaveError);
  EXPECT_NO_THROW(qv::check_file_name("quorvane-data-2026-12-14.json"));
}

TEST(Downloads, NewFilesArePrivateAndNeverReplaceOne) {
  TempDir dir;
  fs::path folder = dir.path / "Downloads";  // made when missing
  std::string first = qv::save_new_file(folder, "data.json", "one");
  std::string second = qv::save_new_file(folder, "data.json", "two");
  EXPECT_EQ(first, (folder / "data.json").string());
  EXPECT_EQ(second, (folder / "data (2).json").string());
  EXPECT_EQ(read(first), "one");
  EXPECT_EQ(read(second), "two");
  struct stat st {};
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  // The mode bits show new files are created 0600 and a folder that had to be made is created
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link lying in wait under the next name is not followed, and not replaced.
  fs::create_symlink(dir.path / "elsewhere", folder / "data (3).json");
  // The name data (3).json is taken by a dangling link, so the save moves on to (4) and never
  // writes through the link.
  EXPECT_EQ(qv::save_new_file(folder, "data.json", "four"), (folder / "data (4).json").string());
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));

  EXPECT_THROW(qv::save_new_file(folder, "../data.json", "x"), qv::SaveError);
  // A folder that cannot be created under /proc makes the save fail with SaveError.
  EXPECT_THROW(qv::save_new_file("/proc/qv-no-such", "data.json", "x"), qv::SaveError);
}
