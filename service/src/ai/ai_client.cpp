/*
 * Sends one JSON POST to a chat-completions URL with libcurl and sorts the outcome into a Reply
 * kind. Client::post builds a fresh easy handle per call and fills a Transfer record that three
 * callbacks share: on_body collects the answer up to max_answer_, on_header keeps a Retry-After
 * value, and on_progress asks the caller's cancel function. After curl_easy_perform, the result
 * code, the too_large flag and the connect time decide the kind. parse_retry_after turns the kept
 * header into milliseconds.
 */
#include "ai/ai_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "base/util.hpp"

namespace qv::ai {

namespace {

// State shared by the three callbacks through their user pointer. It lives on post's stack only
// while curl_easy_perform runs, so `cancelled` points at the caller's function only for that time.
struct Transfer {
  std::string body;
  std::string retry_after;
  size_t max = 0;
  bool too_large = false;
  const std::function<bool()>* cancelled = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // A chunk that would take the body past `max` is refused whole. libcurl then ends with
  // CURLE_WRITE_ERROR, which post reads as kTooLarge through `too_large`.
  if (t->body.size() + len > t->max) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string line(data, len);
  const std::string name = "retry-after:";
  // Matches the header name without regard to case. The line must be longer than the name. The
  // value is trimmed of spaces and the line ending and cut to 100 characters; a later Retry-After
  // line overwrites an earlier one.
  if (line.size() > name.size()) {
    bool match = true;
    for (size_t i = 0; i < name.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    if (match) {
      std::string v = line.substr(name.size());
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
      t->retry_after = v.substr(0, 100);
    }
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which post reports as
  // kCancelled.
  return (*t->cancelled)() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void init_http() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::optional<int64_t> parse_retry_after(const std::string& value, int64_t now_ms) {
  if (value.empty()) return std::nullopt;
  // An all-digit value is a delay in seconds, so "120" gives 120000. More than seven digits (over
  // about 115 days) is refused, which keeps stoll and the multiplication in range.
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    if (value.size() > 7) return std::nullopt;
    return std::stoll(value) * 1000;
  }
  // Anything else is read as an HTTP date. An unreadable date gives nullopt; a date already past
  // gives 0.
  time_t at = curl_getdate(value.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  int64_t ms = static_cast<int64_t>(at) * 1000 - now_ms;
  return ms > 0 ? ms : 0;
}

Client::Client(std::string base, std::string key, int64_t timeout_ms, size_t max_answer)
    : url_(std::move(base) + "/chat/completions"),
      key_(std::move(key)),
      timeout_ms_(timeout_ms),
      max_answer_(max_answer) {}

Reply Client::post(const std::string& json_body, const std::function<bool()>& cancelled) const {
  Reply r;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    r.detail = "curl_easy_init failed";
    return r;
  }
  Transfer t;
  t.max = max_answer_;
  t.cancelled = &cancelled;
  // An "Expect:" line with no value stops libcurl from sending Expect: 100-continue and waiting
  // before it sends the body. The Authorization line is left out when no key was given.
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Accept: application/json");
  raw = curl_slist_append(raw, "Expect:");
  std::string auth;
  if (!key_.empty()) {
    auth = "Authorization: Bearer " + key_;
    raw = curl_slist_append(raw, auth.c_str());
  }
  // Owns the list from here. It must outlive curl_easy_perform, since the handle keeps only a
  // pointer to it.
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  // Only http and https are allowed and redirects aren't followed, so the request and its key go
  // only to the configured URL. The TLS peer and host name are verified.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // NOSIGNAL lets the timeouts work in threaded use without signals. The connect limit is 10 s;
  // timeout_ms_ bounds the whole call.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms_));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // POSTFIELDS doesn't copy the body, so json_body must stay alive through the perform. It does,
  // being the caller's reference.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress callbacks are off by default; turning them on is what lets on_progress poll
  // `cancelled`.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvane-service");

  CURLcode rc = curl_easy_perform(c);
  // The status stays 0 when no response came. detail always gets libcurl's text for the code,
  // success included.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.detail = curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OK:
      r.kind = Reply::kAnswered;
      r.body = std::move(t.body);
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      r.kind = Reply::kCancelled;
      break;
    case CURLE_WRITE_ERROR:
      r.kind = t.too_large ? Reply::kTooLarge : Reply::kFailed;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      r.kind = Reply::kUnreachable;
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      // No connection within the connect limit counts as unreachable; a slow answer doesn't.
      curl_off_t connected = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      // Example: DNS and TCP didn't finish within 10 s, so connect time and status are both 0,
      // giving kUnreachable. A connection made but no answer within timeout_ms_ gives kTimedOut.
      r.kind = r.status == 0 && connected == 0 ? Reply::kUnreachable : Reply::kTimedOut;
      break;
    }
    // A connection that drops before or during the exchange is reported like no connection, so the
    // caller retries it.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      r.kind = Reply::kUnreachable;
      break;
    default:
      r.kind = Reply::kFailed;
  }
  // Checked again after the switch, so a body overflow is reported as kTooLarge whatever code
  // libcurl gave.
  if (t.too_large) r.kind = Reply::kTooLarge;
  // The header is kept from any answer, not only 429 or 5xx; the caller decides whether to use it.
  if (!t.retry_after.empty()) r.retry_after_ms = parse_retry_after(t.retry_after, now_ms());
  return r;
}

}  // namespace qv::ai
