/*
 * Reads how this copy was installed from a small file beside the executable, and replaces the
 * executable by writing a temporary file in the same folder and renaming it over the old one. Fd
 * and TempPath tie the descriptor and the temporary file to scope, so any thrown failure closes
 * the one and removes the other.
 */
#include "install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace qv {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release_and_close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the rename took it.
class TempPath {
 public:
  explicit TempPath(std::string p) : path_(std::move(p)) {}
  ~TempPath() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::string install_kind(const std::string& exe) {
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  // A missing file, an empty or over-16-character first line, or any character other than a
  // lowercase letter or digit gives an empty kind.
  std::ifstream in(exe.substr(0, slash + 1) + kInstallKindFile);
  std::string kind;
  if (!in || !std::getline(in, kind)) return {};
  if (kind.empty() || kind.size() > 16) return {};
  for (char c : kind) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  return kind;
}

void install_executable(const std::string& exe, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw std::runtime_error("Cannot install the update: the download is empty");
  auto slash = exe.rfind('/');
  if (slash == std::string::npos)
    throw std::runtime_error("Cannot install the update: unknown location");
  // An executable directly under the root has its slash at 0, so its folder is "/".
  std::string dir = slash == 0 ? "/" : exe.substr(0, slash);
  auto fail = [&](const std::string& what, int err) {
    throw std::runtime_error("Cannot install the update: " + what + " (" + std::strerror(err) +
                             ")");
  };
  if (::access(dir.c_str(), W_OK) != 0) {
    fail("the folder " + dir + " is not writable", errno);
  }

  // Same folder as the target, so the rename replaces the old file in one step on one filesystem.
  std::vector<char> tmpl(dir.begin(), dir.end());
  const std::string name = "/.quorvane-update-XXXXXX";
  tmpl.insert(tmpl.end(), name.begin(), name.end());
  tmpl.push_back('\0');
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) fail("the folder " + dir + " is not writable", errno);
  TempPath temp(tmpl.data());

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("writing the new executable failed", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), 0755) != 0) fail("making the new executable runnable failed", errno);
  if (::fsync(fd.get()) != 0) fail("writing the new executable failed", errno);
  // Closed before the rename, so a close error still aborts and leaves the old executable in
  // place.
  if (fd.release_and_close() != 0) fail("writing the new executable failed", errno);
  if (::rename(tmpl.data(), exe.c_str()) != 0) fail("replacing " + exe + " failed", errno);
  // The file now lives at exe; without this TempPath would unlink the new executable.
  temp.keep();
}

}  // namespace qv
