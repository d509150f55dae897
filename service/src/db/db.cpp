/*
 * Chooses the engine a Db opens from its address, and turns the shared `?` placeholder SQL into
 * PostgreSQL's numbered form. The scanner copies quoted strings, quoted identifiers and comments
 * through whole, so a `?` inside them stays as it is.
 */
#include "db/db.hpp"

namespace qv::sql {

bool is_postgresql(std::string_view where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

Db::Db(const std::string& where)
    : e_(is_postgresql(where) ? open_postgresql(where) : open_sqlite(where)) {}

// For example, "SELECT '?', ? -- ?\n" becomes "SELECT '?', $1 -- ?\n" with count 1.
std::string dollar_params(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    auto copy_until = [&](std::string_view end) {
      auto j = sql.find(end, i + 1);
      j = j == std::string_view::npos ? sql.size() : j + end.size();
      out.append(sql.substr(i, j - i));
      // An unclosed quote or comment runs to the end of the text; i lands on the last copied
      // character so the loop's ++i resumes just after it.
      i = j - 1;
    };
    if (c == '\'') {
      copy_until("'");  // '' inside a string is two strings back to back: still outside `?`
    } else if (c == '"') {
      copy_until("\"");
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      copy_until("\n");
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      copy_until("*/");
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  if (count) *count = n;
  return out;
}

}  // namespace qv::sql
