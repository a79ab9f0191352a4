/*
 * Runs ParseDsn over tables of inputs: one for how the fields are split, one for the time-out
 * parameters and one for the text of failures. Each table is walked by a single loop that prints
 * the input or the error text with a mismatch, so the row at fault can be found. The rows share no
 * state and can be reordered or extended freely.
 */
#include "platform/sql/mysql/dsn.h"

#include <gtest/gtest.h>

namespace cr::sql::mysql {
namespace {

// The rows cover defaults for missing parts, bracketed hosts, skipped empty charsets and passwords
// made of separators. In "u:a:b@c/d?e@tcp(h:1)/g" the first colon ends the user and the last
// "@tcp(" ends the password, which leaves "a:b@c/d?e" between them.
TEST(ParseDsn, FieldsFromTheUnambiguousEnds) {
  struct Case {
    std::string dsn;
    std::string user, password, host;
    unsigned port;
    std::string database;
    std::vector<std::string> charsets;
  } cases[] = {
      {"root:secret@tcp(db.example:3307)/game?charset=utf8mb4",
       "root",
       "secret",
       "db.example",
       3307,
       "game",
       {"utf8mb4"}},
      {"u:p@tcp(10.0.0.1)/g?charset=utf8", "u", "p", "10.0.0.1", 3306, "g", {"utf8"}},
      {"u:p@tcp()/g?charset=utf8", "u", "p", "127.0.0.1", 3306, "g", {"utf8"}},
      {"u:p@tcp(:3310)/g", "u", "p", "127.0.0.1", 3310, "g", {}},
      {"u:p@tcp([::1]:3311)/g", "u", "p", "::1", 3311, "g", {}},
      {"u:p@tcp(h)/?charset=", "u", "p", "h", 3306, "", {}},
      {"u:p@tcp(h)/g?charset=utf16,,utf8mb4", "u", "p", "h", 3306, "g", {"utf16", "utf8mb4"}},
      {"u:@tcp(h)/g", "u", "", "h", 3306, "g", {}},
      {"u@tcp(h)/g", "u", "", "h", 3306, "g", {}},
      {":@tcp(h)/g", "", "", "h", 3306, "g", {}},
      // Passwords holding every character with a meaning in the string.
      {"u:a:b@c/d?e@tcp(h:1)/g?charset=utf8mb4", "u", "a:b@c/d?e", "h", 1, "g", {"utf8mb4"}},
      {"u:p@tcp(x)/y?z@tcp(h)/g?charset=latin1", "u", "p@tcp(x)/y?z", "h", 3306, "g", {"latin1"}},
      {"u:()&,=?@tcp(h)/g?charset=a,b", "u", "()&,=?", "h", 3306, "g", {"a", "b"}},
      {"u:pw?@tcp(h)/g", "u", "pw?", "h", 3306, "g", {}},
  };
  for (const auto& c : cases) {
    auto [dsn, err] = ParseDsn(c.dsn);
    // Stops the test at a row that fails to parse, since its Dsn would hold only defaults and the
    // comparisons below would add noise.
    ASSERT_TRUE(err.ok()) << c.dsn << ": " << err.message();
    EXPECT_EQ(dsn.user, c.user) << c.dsn;
    EXPECT_EQ(dsn.password, c.password) << c.dsn;
    EXPECT_EQ(dsn.host, c.host) << c.dsn;
    EXPECT_EQ(dsn.port, c.port) << c.dsn;
    EXPECT_EQ(dsn.database, c.database) << c.dsn;
    EXPECT_EQ(dsn.charsets, c.charsets) << c.dsn;
  }
}

// 86400 and 86401 sit on either side of kMaxTimeout. "5s" leaves a character unread, "-1" is not
// accepted for an unsigned number, and the twenty-digit value overflows.
TEST(ParseDsn, TimeOuts) {
  struct Case {
    std::string params;
    bool ok;
    // The zeros let rows that expect a refusal leave the three values out.
    unsigned connect = 0, read = 0, write = 0;
  } cases[] = {
      {"charset=utf8mb4&connect_timeout=5&read_timeout=6&write_timeout=7", true, 5, 6, 7},
      {"read_timeout=0", true, 0, 0, 0},
      {"write_timeout=86400", true, 0, 0, 86400},
      {"read_timeout=86401", false},
      {"read_timeout=", false},
      {"read_timeout", false},
      {"connect_timeout=5s", false},
      {"connect_timeout=-1", false},
      {"connect_timeout=99999999999999999999", false},
  };
  for (const auto& c : cases) {
    auto [dsn, err] = ParseDsn("u:p@tcp(h)/g?" + c.params);
    EXPECT_EQ(err.ok(), c.ok) << c.params << ": " << err.message();
    // A refused row has no parsed fields to compare.
    if (!c.ok) continue;
    EXPECT_EQ(dsn.connect_timeout, c.connect) << c.params;
    EXPECT_EQ(dsn.read_timeout, c.read) << c.params;
    EXPECT_EQ(dsn.write_timeout, c.write) << c.params;
  }
}

TEST(ParseDsn, FailuresNeverShowThePassword) {
  // Holds ':', '@', '/' and '?', so a cut at the wrong separator would put a piece of it into
  // another field or into a message.
  const std::string password = "Sup3r:S3cret@/?";
  for (const std::string& dsn : {
           "u:" + password + "@localhost/g",              // no "@tcp("
           "u:" + password + "@tcp(h/g",                  // no ")/"
           "u:" + password + "@tcp(h:99999)/g",           // bad port
           "u:" + password + "@tcp(h:x)/g",               // bad port
           "u:" + password + "@tcp([::1)/g",              // unclosed bracket
           "u:" + password + "@tcp(h)/g?timeout=1s",      // unknown parameter
           "u:" + password + "@tcp(h)/g?read_timeout=x",  // bad time-out
       }) {
    auto [parsed, err] = ParseDsn(dsn);
    ASSERT_FALSE(err.ok()) << dsn;
    // Looks for a fragment from the middle of the password, which also catches a message that
    // quotes only part of it, such as the text after its colon.
    EXPECT_EQ(err.message().find("S3cret"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(dsn), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace cr::sql::mysql
