/*
 * Reads an updater feed's release document and checks it against this copy. The endpoint template
 * is filled from the FeedTarget. The JSON response becomes a Release whose url and signature come
 * from the matching platforms entry or from the top level. After the download's signature is
 * verified, the trusted comment's version, platform and file must match that Release, and
 * is_update compares versions. Errors are UpdateError with a reason. For the "deb" bundle type, a
 * missing entry means no release rather than an error.
 */
#include "release.h"

#include "semver.h"

namespace qv {

namespace {

bool hex_digit(char c, int* out) {
  if (c >= '0' && c <= '9') *out = c - '0';
  else if (c >= 'a' && c <= 'f') *out = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') *out = c - 'A' + 10;
  else return false;
  return true;
}

// The search resumes after the inserted text, so a replacement containing `from` is not scanned
// again and cannot loop.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// Reads exactly n decimal digits at `at`, checking bounds first; `out` is written only on success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::optional<std::string> text_field(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Each {{name}} is replaced in raw form and in percent-encoded form, with all-upper or all-lower
// hex. "/{{target}}/{{arch}}" with linux and x86_64 becomes "/linux/x86_64".
std::string endpoint_url(std::string_view tmpl, const FeedTarget& t) {
  std::string url(tmpl);
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"target", &t.target},
      {"arch", &t.arch},
      {"current_version", &t.current_version},
      {"bundle_type", &t.bundle_type},
  };
  for (const auto& [name, value] : fields) {
    replace_all(url, "{{" + std::string(name) + "}}", *value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", *value);
    replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", *value);
  }
  return url;
}

bool installs_through_package(const FeedTarget& t) { return t.bundle_type == "deb"; }

// Lists keys to look up in `platforms`, most specific first. With target linux and arch x86_64, no
// bundle type gives linux-x86_64 and deb gives only linux-x86_64-deb. Any other type gives
// linux-x86_64-<type>, then linux-x86_64.
std::vector<std::string> platform_keys(const FeedTarget& t) {
  std::string plain = t.target + "-" + t.arch;
  if (t.bundle_type.empty()) return {plain};
  if (installs_through_package(t)) return {plain + "-" + t.bundle_type};
  return {plain + "-" + t.bundle_type, plain};
}

// Returns an empty string for a valid RFC 3339 date-time, otherwise the first problem found. The
// date takes offsets 0–9, the separator 10 and the time 11–18. Then come an optional fraction and
// a Z or ±HH:MM offset, which must end the text.
std::string rfc3339_problem(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, &year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, &day)) {
    return "expected a date as YYYY-MM-DD";
  }
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return "expected a time after the date";
  }
  if (!digits(s, 11, 2, &hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, &minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, &second)) {
    return "expected a time as HH:MM:SS";
  }
  if (month < 1 || month > 12) return "the month is out of range";
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a year divisible by 4 but not by 100, or divisible by 400, is leap; it only
  // adds February's 29th day.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > max_day) return "the day is out of range";
  // A second of 60 is accepted for leap seconds.
  if (hour > 23 || minute > 59 || second > 60) return "the time is out of range";
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return "expected digits after the decimal point";
  }
  if (i >= s.size()) return "the time zone offset is missing";
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || s.size() < i + 4 || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, &om)) {
      return "expected the time zone offset as +HH:MM";
    }
    if (oh > 23 || om > 59) return "the time zone offset is out of range";
    i += 6;
  } else {
    return "the time zone offset is missing";
  }
  if (i != s.size()) return "unexpected text after the time";
  return {};
}

// Returns nullopt only for the deb bundle type when no entry applies; every other shape problem
// throws. `version` falls back to `name`. A string `pub_date` must pass rfc3339_problem, while a
// null or absent one is allowed.
std::optional<Release> read_release(std::string_view body, const FeedTarget& t) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) throw UpdateError("the updater response is not valid JSON");
  if (!doc.is_object()) throw UpdateError("the updater response is not a JSON object");

  Release r;
  r.raw = doc;
  auto version = text_field(doc, "version");
  if (!version) version = text_field(doc, "name");
  if (!version) throw UpdateError("the `version` was not set on the updater response");
  r.version = *version;
  r.notes = text_field(doc, "notes");
  if (auto date = text_field(doc, "pub_date")) {
    if (auto why = rfc3339_problem(*date); !why.empty()) {
      throw UpdateError("the `pub_date` of the updater response is not an RFC 3339 time (" + *date +
                        "): " + why);
    }
    r.pub_date = *date;
  } else if (doc.contains("pub_date") && !doc["pub_date"].is_null()) {
    throw UpdateError("the `pub_date` of the updater response is not an RFC 3339 time: not a text");
  }

  const nlohmann::json* source = &doc;
  // With `platforms`, the first key from platform_keys that names an object supplies url and
  // signature and is recorded in r.platform. Without `platforms`, the top level supplies them and
  // r.platform stays empty.
  if (auto p = doc.find("platforms"); p != doc.end() && !p->is_null()) {
    if (!p->is_object())
      throw UpdateError("the `platforms` of the updater response is not an object");
    source = nullptr;
    for (const auto& key : platform_keys(t)) {
      if (auto e = p->find(key); e != p->end() && e->is_object()) {
        source = &*e;
        r.platform = key;
        break;
      }
    }
    if (!source) {
      if (installs_through_package(t)) return std::nullopt;
      throw UpdateError("the platform `" + t.target + "-" + t.arch +
                        "` was not found on the response `platforms` object");
    }
  } else if (installs_through_package(t)) {
    return std::nullopt;  // a top-level download is the plain executable
  }
  auto url = text_field(*source, "url");
  if (!url || url->empty()) throw UpdateError("the `url` was not set on the updater response");
  auto signature = text_field(*source, "signature");
  if (!signature || signature->empty()) {
    throw UpdateError("the `signature` was not set on the updater response");
  }
  r.url = *url;
  r.signature = *signature;
  return r;
}

// For callers that need a Release. A nullopt from read_release becomes a not-found error naming
// the most specific key.
Release parse_release(std::string_view body, const FeedTarget& t) {
  if (auto r = read_release(body, t)) return std::move(*r);
  throw UpdateError("the platform `" + platform_keys(t).front() +
                    "` was not found on the response `platforms` object");
}

// Splits on tabs and then at each field's first colon, keeping values untrimmed. Fields without a
// colon are skipped, and the first of repeated keys wins: "file:a.bin\tversion:1.2\tversion:9"
// gives file a.bin and version 1.2.
std::vector<std::pair<std::string, std::string>> trusted_fields(std::string_view comment) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!comment.empty()) {
    auto tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (auto colon = field.find(':'); colon != std::string_view::npos) {
      std::string key(field.substr(0, colon));
      bool seen = false;
      for (const auto& [k, v] : out) seen |= k == key;
      if (!seen) out.emplace_back(std::move(key), std::string(field.substr(colon + 1)));
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return out;
}

// Drops the query and fragment, then the scheme and host, keeps the last path segment and decodes
// %XX escapes; an invalid escape is kept as is. A last segment a%20b.tar with a ?x=1 query gives
// "a b.tar", and a URL with no path gives an empty name.
std::string download_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  std::string_view last = url.substr(url.rfind('/') + 1);
  // The release script writes names percent-encoded; the claim holds the name itself.
  std::string name;
  for (std::size_t i = 0; i < last.size(); ++i) {
    int hi = 0, lo = 0;
    if (last[i] == '%' && i + 2 < last.size() && hex_digit(last[i + 1], &hi) &&
        hex_digit(last[i + 2], &lo)) {
      name.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      name.push_back(last[i]);
    }
  }
  return name;
}

// All three claims are required. The version must equal r.version as text, and the file must equal
// the name decoded from r.url. The platform must equal r.platform, or any of this copy's
// platform_keys for a top-level download.
void check_signed_claims(std::string_view trusted_comment, const Release& r, const FeedTarget& t) {
  std::optional<std::string> version, platform, file;
  for (auto& [key, value] : trusted_fields(trusted_comment)) {
    if (key == "version") version = std::move(value);
    if (key == "platform") platform = std::move(value);
    if (key == "file") file = std::move(value);
  }
  if (!version || !platform || !file) {
    throw UpdateError(
        "the update's signature does not say which release it belongs to (its trusted comment "
        "must name the file, the version and the platform)");
  }
  if (*version != r.version) {
    throw UpdateError("the update is signed as version " + *version + ", not " + r.version);
  }
  // A top-level download stands for this copy's own keys.
  auto keys = r.platform.empty() ? platform_keys(t) : std::vector<std::string>{r.platform};
  bool match = false;
  for (const auto& k : keys) match |= k == *platform;
  if (!match) {
    throw UpdateError("the update is signed for " + *platform + ", not " +
                      (r.platform.empty() ? keys.front() : r.platform));
  }
  std::string name = download_file_name(r.url);
  if (*file != name) {
    throw UpdateError("the update is signed as the file " + *file + ", not " + name);
  }
}

// Throws when either version does not parse. Only a strictly higher offered version counts, so an
// equal one is no update.
bool is_update(const Release& r, std::string_view current_version) {
  std::string why;
  auto offered = parse_version(r.version, &why);
  if (!offered) throw UpdateError("the `version` of the updater response is not valid: " + why);
  auto current = parse_version(current_version, &why);
  if (!current) throw UpdateError("the running version is not valid: " + why);
  return compare_versions(*offered, *current) > 0;
}

}  // namespace qv
