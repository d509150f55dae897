// Helpers shared by the storage domains.
#pragma once

#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.hpp"
#include "base/zip.hpp"
#include "store/store_core.hpp"

namespace qv::detail {

[[noreturn]] inline void fail(int status, const char* code, const std::string& message) {
  throw ApiError(status, code, message);
}

// Adds a member whose value is JSON text already to an object's text, so a stored value
// leaves exactly as it came in.
inline void add_member(std::string& object, std::string_view name, std::string_view raw) {
  object.pop_back();
  if (object.size() > 1) object += ',';
  json_string(object, name);
  object += ':';
  object += raw;
  object += '}';
}

inline std::string with_member(const json& obj, std::string_view name, std::string_view raw) {
  std::string out = obj.dump();
  add_member(out, name, raw);
  return out;
}

// A room item as {"value", "v", "by", "at"} from a row of key, value, v, by, at.
inline std::string room_item(sql::Stmt& st) {
  return with_member({{"v", st.i64(2)}, {"by", st.text(3)}, {"at", iso_time(st.i64(4))}}, "value",
                     st.text(1));
}

// A room's items as {key: item} from rows of key, value, v, by, at.
inline std::string room_items_text(sql::Stmt& st) {
  std::string items = "{";
  while (st.step()) {
    if (items.size() > 1) items += ',';
    json_string(items, st.text(0));
    items += ':';
    items += room_item(st);
  }
  items += '}';
  return items;
}

// The files of a version that is still kept, in the order they were stored.
inline std::vector<zip::File> kept_version_files(sql::Db& db, const std::string& cart,
                                                 int64_t version) {
  std::vector<zip::File> files;
  auto st = db.prepare(
      "SELECT f.path, f.data FROM files f JOIN versions v ON v.cart_id = f.cart_id AND v.version "
      "= f.version WHERE f.cart_id = ? AND f.version = ? AND v.state <> 'discarded' ORDER BY "
      "f.ord");
  st.with(cart, version);
  while (st.step()) files.push_back({st.text(0), st.text(1)});
  return files;
}

// The notices that wait for any device of `person`, each with the keys of those devices, for the
// person's export (store_notices.cpp).
json waiting_for_person(sql::Db& db, const std::string& person);

// A cartridge as its owner's requests see it.
struct CartRow {
  std::string id, owner, name;
  int64_t version = 0;
  bool taken_down = false;
};

// The person's own cartridge; refuses with "not_found" otherwise.
CartRow owned_cart(sql::Db& db, const Actor& a, const std::string& id);

// Stores `files` as the cartridge's next version; answers its number.
int64_t insert_version(sql::Db& db, const std::string& cart, const std::string& state,
                       const std::string& summary, const std::vector<zip::File>& files,
                       int64_t now);

// Typed codes avoid look-alike characters (0/O, 1/I/L).
inline constexpr char kCodeAlphabet[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

inline std::string make_code() {
  std::string c;
  for (int i = 0; i < 8; ++i) c += kCodeAlphabet[randombytes_uniform(sizeof kCodeAlphabet - 1)];
  return c;
}

inline std::string show_code(const std::string& c) {
  return c.size() == 8 ? c.substr(0, 4) + "-" + c.substr(4) : c;
}

// What was typed, in the stored form: upper case, letters and digits only.
inline std::string normalize_code(std::string_view typed) {
  std::string c;
  for (char ch : typed) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) c += ch;
  }
  return c;
}

inline int64_t unpacked_size(const std::vector<zip::File>& files) {
  int64_t n = 0;
  for (const auto& f : files) n += static_cast<int64_t>(f.data.size());
  return n;
}

inline json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
inline json opt_time(const std::optional<int64_t>& v) {
  return v ? json(iso_time(*v)) : json(nullptr);
}

// A string member of a JSON body, or `fallback` when it is absent or not text.
inline std::string str(const json& body, const char* name, const std::string& fallback = "") {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

inline std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r'))
    --b;
  return std::string(s.substr(a, b - a));
}

inline bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Percent-encodes each segment of a file path, keeping the slashes.
inline std::string encode_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    out += percent_encode(
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

}  // namespace qv::detail
