/*
 * Checks signed API requests and remembers their nonces so a request can't be accepted twice.
 * check_signature splits the key text into algorithm and key, checks the time against now plus or
 * minus the window, checks the shapes of the nonce and signature, rebuilds the signing string and
 * verifies it. verify_request then hands the nonce to a Nonces store and refuses a repeat.
 * NonceBook keeps nonces in a set and in an expiry-ordered map under one mutex, and appends each
 * to a log in its directory. On construction it reloads both logs, and on a record call it rotates
 * the current log once two windows have passed since it was opened.
 */
#include "api/auth.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/crypto.hpp"
#include "base/util.hpp"

namespace qv {

namespace {

// Log names inside dir_: rotation renames the current log to the previous name, so at most these
// two logs are read back at startup.
const char kCurrent[] = "nonces.log";
const char kPrevious[] = "nonces.old.log";

// Always throws, with status 401, so callers can use it as a one-line guard.
[[noreturn]] void refuse(const char* code, const char* message) {
  throw ApiError(401, code, message);
}

// True only when every byte is an ASCII letter, digit, '-' or '_'. An empty string passes, so
// callers check lengths separately.
bool url_safe(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

// With an empty dir, fd_ stays -1, so rotate_locked and the write in record are skipped and nonces
// live in memory only. The previous log is loaded first; load files a nonce only on its first
// sighting, so a nonce in both logs keeps the previous log's expiry.
NonceBook::NonceBook(std::string dir, int64_t window_s) : dir_(std::move(dir)), window_(window_s) {
  if (dir_.empty()) return;
  int64_t now = now_ms() / 1000;
  load(dir_ + "/" + kPrevious, now);
  load(dir_ + "/" + kCurrent, now);
  fd_ = ::open((dir_ + "/" + kCurrent).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open the nonce log in " + dir_);
  // The rotation clock restarts at each construction, even if the current log already holds older
  // lines.
  opened_at_ = now;
}

NonceBook::~NonceBook() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads whitespace-separated "time nonce" pairs until end of file or the first line that doesn't
// parse; a missing file yields nothing. Example: window 300, t 1000 gives expiry 1300, so the
// entry is kept when now is 1250 and skipped when now is 1400.
void NonceBook::load(const std::string& path, int64_t now_s) {
  std::ifstream in(path);
  std::string nonce;
  int64_t t;
  while (in >> t >> nonce) {
    int64_t expiry = t + window_;
    if (expiry < now_s) continue;
    if (seen_.insert(nonce).second) by_expiry_[expiry].push_back(nonce);
  }
}

// Caller holds mu_. After the rename, whatever the previous log held is replaced, which the
// two-window spacing above allows.
void NonceBook::rotate_locked(int64_t now_s) {
  // An entry is written at most one window before its time and expires one window after
  // it, so the log it went into can go once two rotations (2 windows each) have passed.
  if (fd_ < 0 || now_s - opened_at_ < 2 * window_) return;
  ::close(fd_);
  std::string cur = dir_ + "/" + kCurrent, prev = dir_ + "/" + kPrevious;
  std::rename(cur.c_str(), prev.c_str());
  fd_ = ::open(cur.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open the nonce log");
  opened_at_ = now_s;
}

// Caller holds mu_. Runs once per distinct now_s and drops each expiry bucket strictly before
// now_s. Example: a nonce with expiry 1300 is still refused at 1300 and forgotten at 1301. Such a
// forgotten nonce's time is then more than one window old, so check_signature already refuses it
// as stale.
void NonceBook::prune_locked(int64_t now_s) {
  if (now_s == pruned_at_) return;
  pruned_at_ = now_s;
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now_s) {
    for (auto& n : by_expiry_.begin()->second) seen_.erase(n);
    by_expiry_.erase(by_expiry_.begin());
  }
}

// Order under the lock: prune, rotate, look up, write, then remember. A duplicate returns false
// before anything is written. A failed write throws before the nonce enters memory, so it is
// neither logged nor recorded.
bool NonceBook::record(std::string_view nonce, int64_t time_s, int64_t now_s) {
  std::lock_guard lock(mu_);
  prune_locked(now_s);
  rotate_locked(now_s);
  std::string n(nonce);
  if (seen_.count(n)) return false;
  if (fd_ >= 0) {
    // Written before the request runs: a killed process has it in the log already.
    std::string line = std::to_string(time_s) + " " + n + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot write the nonce log");
  }
  seen_.insert(n);
  // Same expiry rule as load, so a nonce recorded now and one reloaded after a restart are pruned
  // at the same second.
  by_expiry_[time_s + window_].push_back(std::move(n));
  return true;
}

// Counts the nonces still remembered; pruning happens only inside record, so expired ones may
// still be counted.
size_t NonceBook::size() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

// Builds a fixed version line followed by method, path with query, time, nonce and body hash,
// joined by "\n" with no trailing newline. The 32 reserved bytes cover the version line and the
// four separators. The signature is verified against exactly this text, so any change to a field
// or the order makes every signature fail.
std::string signing_string(std::string_view method, std::string_view path_and_query,
                           std::string_view time, std::string_view nonce,
                           std::string_view body_hash) {
  std::string s;
  s.reserve(32 + method.size() + path_and_query.size() + time.size() + nonce.size() +
            body_hash.size());
  s += "quorvane-v1\n";
  s += method;
  s += '\n';
  s += path_and_query;
  s += '\n';
  s += time;
  s += '\n';
  s += nonce;
  s += '\n';
  s += body_hash;
  return s;
}

// The only refusal with code "replayed".
void refuse_replay() { refuse("replayed", "This request was already received once."); }

// Cheap shape checks run first: presence, key, time, nonce and signature length. The costly
// verification runs only on input that passed them. Each failure throws with its own code.
Signed check_signature(const SignedParts& p, std::string_view method,
                       std::string_view path_and_query, std::string_view body_hash, int64_t now_s,
                       int64_t window_s) {
  if (p.key.empty() || p.time.empty() || p.nonce.empty() || p.sig.empty())
    refuse("unsigned", "This request isn't signed. Update Quorvane and try again.");

  std::string_view key = p.key;
  // The key reads "alg:text", split at the first colon. Without a colon, alg is empty, want
  // becomes 0, and the key is refused as bad_key.
  auto colon = key.find(':');
  std::string_view alg = colon == std::string_view::npos ? "" : key.substr(0, colon);
  std::string_view pub_text = colon == std::string_view::npos ? "" : key.substr(colon + 1);
  size_t want = alg == "ed25519" ? 43 : alg == "p256" ? 87 : 0;
  if (want == 0 || pub_text.size() != want || !url_safe(pub_text))
    refuse("bad_key", "This device key isn't one Quorvane understands.");
  auto pub = crypto::b64url_decode(pub_text);
  // A decode failure, or a p256 key whose first decoded byte isn't 0x04, is refused the same way
  // as a wrong length.
  if (!pub || (alg == "p256" && (*pub)[0] != 0x04))
    refuse("bad_key", "This device key isn't one Quorvane understands.");

  // At most 12 decimal digits, and p.time was checked non-empty above. stoll therefore can't
  // overflow, and no sign or spaces get through.
  if (p.time.size() > 12 || p.time.find_first_not_of("0123456789") != std::string::npos)
    refuse("stale_time", "This device's clock is off. Set the date and time automatically.");
  int64_t t = std::stoll(p.time);
  // The window is inclusive on both sides. Example: now 1000 and window 300 accept times 700 to
  // 1300.
  if (t < now_s - window_s || t > now_s + window_s)
    refuse("stale_time", "This device's clock is off. Set the date and time automatically.");

  if (p.nonce.size() < 16 || p.nonce.size() > 64 || !url_safe(p.nonce))
    refuse("bad_nonce", "This request's nonce isn't valid.");

  // Signature text must be exactly 86 URL-safe characters and decode to 64 bytes; otherwise sig
  // stays empty and the request is refused.
  auto sig = p.sig.size() == 86 && url_safe(p.sig) ? crypto::b64url_decode(p.sig) : std::nullopt;
  if (!sig || sig->size() != 64) refuse("bad_signature", "The request's signature doesn't match.");

  std::string text = signing_string(method, path_and_query, p.time, p.nonce, body_hash);
  // Any alg other than ed25519 reaching here is p256, since the key check admitted only those two.
  bool ok = alg == "ed25519" ? crypto::verify_ed25519(*pub, text, *sig)
                             : crypto::verify_p256(*pub, text, *sig);
  if (!ok) refuse("bad_signature", "The request's signature doesn't match.");
  // The key is returned as received, with its algorithm prefix; the nonce is not recorded here.
  return {p.key, p.nonce, t};
}

std::string verify_request(const SignedParts& p, std::string_view method,
                           std::string_view path_and_query, std::string_view body_hash,
                           Nonces& nonces, int64_t now_s, int64_t window_s) {
  // A request that fails the signature throws before the nonce store is touched.
  Signed s = check_signature(p, method, path_and_query, body_hash, now_s, window_s);
  // Only signed nonces are remembered, so nobody can spend someone else's in advance.
  if (!nonces.record(s.nonce, s.time_s, now_s)) refuse_replay();
  // The full "alg:text" key, which callers receive as the device key.
  return s.key;
}

}  // namespace qv
