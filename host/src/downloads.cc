/*
 * Validates a file name, derives numbered variants of it and writes the bytes to the first variant
 * that does not exist yet, relying on exclusive creation rather than a prior existence check.
 * Failures become SaveError carrying the path and the system's reason, and a file that was created
 * but not fully written or synced is removed.
 */
#include "downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qv {

namespace {

// Beyond this many files of one name, something else is wrong.
constexpr int kMaxNumber = 999;

std::string why() { return std::strerror(errno); }

}  // namespace

// Refuses empty, over-long, hidden and path-like names and any control character; the message
// quotes at most 80 characters of the name.
void check_file_name(std::string_view name) {
  bool plain = !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
               name.front() != '.' && name.find('/') == std::string_view::npos &&
               name.find('\0') == std::string_view::npos;
  for (char c : name) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  if (!plain) throw SaveError("Not a file name: " + std::string(name.substr(0, 80)));
}

std::string numbered_name(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  // The number goes before the last dot: "notes.txt" with 3 gives "notes (3).txt", "a.tar.gz" with
  // 2 gives "a.tar (2).gz"; a name with no dot gets it at the end.
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" +
         std::string(name.substr(dot));
}

std::string save_new_file(const std::string& folder, std::string_view name, std::string_view bytes) {
  check_file_name(name);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) throw SaveError("Could not make the folder " + folder + ": " + ec.message());
    ::chmod(folder.c_str(), 0700);
  }
  for (int n = 1; n <= kMaxNumber; n++) {
    std::string path = folder + "/" + numbered_name(name, n);
    // O_EXCL: a file already there is never opened, so never replaced, whatever made it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // The name is taken; the next number is tried.
      if (errno == EEXIST) continue;
      throw SaveError("Could not save " + path + ": " + why());
    }
    std::string_view left = bytes;
    while (!left.empty()) {
      ssize_t w = ::write(fd, left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as a failure, so the loop cannot spin forever.
      if (w <= 0) {
        std::string reason = why();
        ::close(fd);
        ::unlink(path.c_str());
        throw SaveError("Could not save " + path + ": " + reason);
      }
      left.remove_prefix(static_cast<size_t>(w));
    }
    bool synced = ::fsync(fd) == 0;
    std::string reason = synced ? "" : why();
    // An fsync error wins over a close error; close runs either way.
    if (::close(fd) != 0 && synced) reason = why();
    if (!reason.empty()) {
      ::unlink(path.c_str());
      throw SaveError("Could not save " + path + ": " + reason);
    }
    return path;
  }
  throw SaveError("Could not save " + std::string(name) + ": too many files of that name in " + folder);
}

}  // namespace qv
