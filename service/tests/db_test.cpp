// The engine-neutral pieces of storage that need no server.
#include "db/db.hpp"

#include <gtest/gtest.h>

namespace qv::sql {
namespace {

TEST(DollarParams, NumbersPlaceholdersOutsideQuotesAndComments) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT ?", "SELECT $1"},
           {"UPDATE t SET a = ?, b = ? WHERE c = ?", "UPDATE t SET a = $1, b = $2 WHERE c = $3"},
           {"SELECT '?', ? FROM t WHERE s = 'it''s ?' AND x = ?",
            "SELECT '?', $1 FROM t WHERE s = 'it''s ?' AND x = $2"},
           {"SELECT \"odd?name\" FROM t WHERE a = ?", "SELECT \"odd?name\" FROM t WHERE a = $1"},
           {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
           {"SELECT /* ? */ ?", "SELECT /* ? */ $1"},
           {"SELECT 'unterminated ?", "SELECT 'unterminated ?"},
           {"SELECT 1", "SELECT 1"},
       })
    EXPECT_EQ(dollar_params(c.in), c.out) << c.in;
}

TEST(DollarParams, TellsAddressesFromPaths) {
  EXPECT_TRUE(is_postgresql("postgresql://h/db"));
  EXPECT_TRUE(is_postgresql("postgres://u@h/db"));
  EXPECT_FALSE(is_postgresql("/var/lib/quorvane/quorvane.db"));
  EXPECT_FALSE(is_postgresql(":memory:"));
  EXPECT_FALSE(is_postgresql("postgresql.db"));
}

}  // namespace
}  // namespace qv::sql
