/*
 * Reads release documents from a folder, parses semantic versions and picks the newest document
 * that is newer than the client's version and offers its platform. The update route calls load on
 * every request, so files placed in the folder count without a restart. pick takes each document's
 * version from `version`, or else from `name`, and orders versions with compare.
 */
#include "api/updates.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::updates {

namespace {

bool numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<long> number(const std::string& s) {
  // A part may have at most 9 digits and no leading zero (except "0" itself), so std::stol never
  // overflows and "01" is rejected.
  if (!numeric(s) || s.size() > 9 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return std::stol(s);
}

// Empty pieces are kept. For example, "1..2" splits into three parts with an empty middle, which
// number then rejects.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<Version> parse_version(const std::string& text) {
  std::string s = text;
  // A leading 'v' and build metadata after '+' are dropped. For example, "v1.2.3-beta.1+abc"
  // parses as 1.2.3 with pre {"beta", "1"}.
  if (!s.empty() && s[0] == 'v') s = s.substr(1);
  if (auto plus = s.find('+'); plus != std::string::npos) s = s.substr(0, plus);
  Version v;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (const auto& p : v.pre)
      if (p.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below its release.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Numeric identifiers compare by length first, then as text, so "10" ranks above "9" without
      // parsing.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers rank lower
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-a < 1.0.0-a.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::optional<nlohmann::json> pick(const std::vector<nlohmann::json>& docs,
                                   const std::string& target, const std::string& arch,
                                   const Version& current) {
  std::string key = target + "-" + arch;
  std::optional<nlohmann::json> best;
  std::optional<Version> best_v;
  for (const auto& d : docs) {
    std::string text;
    if (d.contains("version") && d["version"].is_string())
      text = d["version"];
    else if (d.contains("name") && d["name"].is_string())
      text = d["name"];
    auto v = parse_version(text);
    // Documents with no parsable version, or one not newer than the client's, are skipped.
    if (!v || compare(*v, current) <= 0) continue;
    bool offers = false;
    if (d.contains("platforms") && d["platforms"].is_object()) {
      for (const auto& [k, entry] : d["platforms"].items())
        if (k == key || k.rfind(key + "-", 0) == 0) offers = true;
    } else {
      offers = d.contains("url") && d["url"].is_string();
    }
    if (!offers) continue;
    // On equal versions the first one seen wins, and directory iteration order is unspecified.
    if (!best_v || compare(*v, *best_v) > 0) {
      best = d;
      best_v = v;
    }
  }
  return best;
}

std::vector<nlohmann::json> load(const std::string& dir) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  // The error_code overloads mean a missing or unreadable folder gives an empty list instead of
  // throwing.
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing runs with exceptions off; invalid files and files that are not objects are skipped.
    auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
    if (doc.is_object()) out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace qv::updates
