// The Database handle, the pool and the MySQL driver against the stack's MariaDB.
#include "db/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "platform/sql/mysql/mysql.h"
#include "tests/integration/database_fixture.h"

namespace cr {
namespace {

using sql::Bytes;
using sql::Value;

using testing::DatabaseTest;

// Runs statements through a Database handle and a connection pool against a live server, and
// checks generated ids, row counts, decoded values and error codes. The tests that use the
// fixture's db_ create the tables they need with Exec, then run the calls under test and compare
// what comes back. A failed insert or update is expected to return -1 together with an error.
// Statements with arguments and statements without them deliver values differently, so several
// tests run both forms. The character-set and login tests open pools of their own, where a bad
// setting shows up only at first use.
TEST_F(DatabaseTest, InsertReturnsTheGeneratedIdOrZero) {
  Exec("CREATE TABLE a (id BIGINT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))");
  Exec("CREATE TABLE plain (k BIGINT, v VARCHAR(20))");
  EXPECT_EQ(db_.Insert("INSERT INTO a SET v=?", "x").value, 1);
  auto [id, err] = db_.Insert("INSERT INTO a SET v=?", "y");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(id, 2);
  // This table has no AUTO_INCREMENT column, so a successful insert reports 0, which stays
  // distinct from the -1 of a failure.
  auto [none, none_err] = db_.Insert("INSERT INTO plain SET k=?, v=?", 7, "z");
  EXPECT_TRUE(none_err.ok()) << none_err.message();
  EXPECT_EQ(none, 0);
  // Without arguments the statement goes as text and answers the same questions.
  EXPECT_EQ(db_.Insert("INSERT INTO a SET v='t'").value, 3);
}

TEST_F(DatabaseTest, UniqueViolationIsTheServersErrorAndRunsOnce) {
  Exec("CREATE TABLE u (id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(20) UNIQUE)");
  ASSERT_EQ(db_.Insert("INSERT INTO u SET k=?", "dup").value, 1);
  auto [id, err] = db_.Insert("INSERT INTO u SET k=?", "dup");
  EXPECT_EQ(id, -1);
  // 1062 is the server's duplicate-key error. Running the same insert again would meet the same
  // row, so it must not count as transient.
  EXPECT_EQ(err.code(), 1062);
  EXPECT_FALSE(err.transient());
  EXPECT_NE(err.message().find("Duplicate entry 'dup'"), std::string::npos) << err.message();
  // The failed attempt used up one auto-increment value; a retry would have used two.
  EXPECT_EQ(db_.Insert("INSERT INTO u SET k=?", "next").value, 3);
  EXPECT_EQ(Count("u"), 2);
}

TEST_F(DatabaseTest, UpdateAndDeleteCountRows) {
  Exec("CREATE TABLE r (k BIGINT, v VARCHAR(20))");
  Exec("INSERT INTO r VALUES (1,'a'),(2,'a'),(3,'b')");
  // The keys are 1, 2 and 3, so binding 99 matches nothing, and zero rows is a success. The same
  // UPDATE text is passed to Delete below to show that both calls report the same count and error
  // for one statement.
  const char* none = "UPDATE r SET v='c' WHERE k=?";
  auto [update, err] = db_.Update(none, 99);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(update, 0);
  auto [del, del_err] = db_.Delete(none, 99);
  EXPECT_EQ(del, update);
  EXPECT_EQ(del_err, err);
  // Two rows hold 'a' and become 'z', so the update counts 2 and the delete after it finds the
  // same two.
  EXPECT_EQ(db_.Update("UPDATE r SET v=? WHERE v=?", "z", "a").value, 2);
  EXPECT_EQ(db_.Delete("DELETE FROM r WHERE v=?", "z").value, 2);
  auto [bad, bad_err] = db_.Update("UPDATE nosuch SET v=1");
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(bad_err.code(), 1146);
}

TEST_F(DatabaseTest, ClosedPoolRefusesEveryOperation) {
  // Closing comes first, so the errors below are the pool's own and it does not matter that table
  // x was never created.
  db_.Close();
  auto [id, err] = db_.Insert("INSERT INTO x SET v=?", 1);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(err.message(), "sql: pool is closed");
  EXPECT_EQ(db_.Update("UPDATE x SET v=1").value, -1);
  EXPECT_EQ(db_.Query("SELECT 1").err.message(), "sql: pool is closed");
  std::int64_t n = 0;
  // QueryRow's failure is read from Scan, which returns the pool's error and not one about a
  // missing row.
  EXPECT_EQ(db_.QueryRow("SELECT 1").Scan(n).message(), "sql: pool is closed");

  // A handle that never had a pool must report an error too, with a message different from that of
  // a closed pool.
  db::Database empty;
  EXPECT_EQ(empty.Insert("SELECT 1").value, -1);
  EXPECT_EQ(empty.Insert("SELECT 1").err.message(), "db: no pool");
}

TEST_F(DatabaseTest, ValuesAsTheDriverDeliversThem) {
  Exec(
      "CREATE TABLE k (i INT, u BIGINT UNSIGNED, f FLOAT, d DOUBLE, m DECIMAL(6,2), "
      "s VARCHAR(10), b BLOB, t DATETIME(3), n INT)");
  // This is 2019-12-20 11:15:00.500. The half second survives because column t is DATETIME(3),
  // which keeps three fractional digits.
  const auto when = std::chrono::sys_days{std::chrono::year(2019) / 12 / 20} +
                    std::chrono::hours(11) + std::chrono::minutes(15) +
                    std::chrono::milliseconds(500);
  // The unsigned value is the largest 64-bit one and would not fit a signed integer. The blob
  // starts with a NUL byte, so its length of 2 is given explicitly.
  ASSERT_TRUE(db_.Exec("INSERT INTO k VALUES (?,?,?,?,?,?,?,?,?)", -5,
                       std::uint64_t{18446744073709551615u}, 1.5f, 0.25, "12.50", "text",
                       Bytes{std::string("\0\1", 2)}, sql::DateTime{when, {}}, nullptr)
                  .err.ok());

  const char* select = "SELECT i, u, f, d, m, s, b, t, n FROM k WHERE i=?";
  auto [rows, err] = db_.Query(select, -5);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(rows.Columns().value,
            (std::vector<std::string>{"i", "u", "f", "d", "m", "s", "b", "t", "n"}));
  ASSERT_TRUE(rows.Next());
  // With a bound argument, integers and floating-point columns arrive as numbers, FLOAT staying a
  // float, while DECIMAL, text, blob and date columns arrive as bytes and NULL as an empty Value.
  // Both 1.5 and 0.25 are exact in binary, so plain equality works.
  const std::vector<Value> typed{std::int64_t{-5},
                                 std::uint64_t{18446744073709551615u},
                                 1.5f,
                                 0.25,
                                 Bytes{"12.50"},
                                 Bytes{"text"},
                                 Bytes{std::string("\0\1", 2)},
                                 Bytes{"2019-12-20 11:15:00.500"},
                                 Value()};
  EXPECT_EQ(rows.Values(), typed);
  EXPECT_FALSE(rows.Next());
  EXPECT_TRUE(rows.Err().ok());

  // Without arguments every column is bytes.
  auto [text, text_err] = db_.Query("SELECT i, f, t, n FROM k");
  ASSERT_TRUE(text_err.ok());
  ASSERT_TRUE(text.Next());
  EXPECT_EQ(text.Values(), (std::vector<Value>{Bytes{"-5"}, Bytes{"1.5"},
                                               Bytes{"2019-12-20 11:15:00.500"}, Value()}));
}

TEST_F(DatabaseTest, LongValuesAndManyStatementsOnOneConnection) {
  // With a single connection allowed, the statements sent through this pool share one statement
  // cache, and a connection left in a bad state could not be hidden by opening another.
  db_.DB->SetMaxOpenConns(1);
  Exec("CREATE TABLE l (k INT, v LONGTEXT)");
  const std::string big(100000, 'x');
  ASSERT_TRUE(db_.Exec("INSERT INTO l VALUES (?, ?)", 1, big).err.ok());
  std::string got;
  std::int64_t k = 0;
  ASSERT_TRUE(db_.QueryRow("SELECT k, v FROM l WHERE k=?", 1).Scan(k, got).ok());
  EXPECT_EQ(got, big);
  // More distinct statements than the statement cache holds, then the first ones again.
  for (int round = 0; round < 2; ++round) {
    // Each i gives a different statement text, and the result shows that the right one ran: i = 39
    // with 1 bound must give 40, in the second round as well.
    for (int i = 0; i < 40; ++i) {
      std::int64_t n = 0;
      ASSERT_TRUE(db_.QueryRow(fmt::format("SELECT ? + {}", i), 1).Scan(n).ok());
      EXPECT_EQ(n, 1 + i);
    }
  }
  // A cursor left half-read gives a connection that still runs the next statement.
  {
    // The query yields 1000 rows and only one is read. The enclosing block destroys rows with 999
    // still pending, before the count below runs.
    auto [rows, err] = db_.Query("SELECT seq FROM seq_1_to_1000 WHERE seq > ?", 0);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(rows.Next());
  }
  EXPECT_EQ(Count("l"), 1);
}

// Scan converts where the value allows it: '7' becomes the integer 7 and 12.5 the text "12.5". An
// empty result, a third column for two targets, NULL for a string, 'x1' for an integer and a
// missing table must each fail.
TEST_F(DatabaseTest, QueryRowScanFailures) {
  std::int64_t status = 0;
  std::string message;
  struct Case {
    const char* query;
    bool ok;
    std::int64_t status;
    std::string message;
  } cases[] = {
      {"SELECT 0, 'OK'", true, 0, "OK"},
      {"SELECT '7', 12.5", true, 7, "12.5"},
      {"SELECT ?, 'OK'", true, 3, "OK"},  // bound 3.0, a whole double
      {"SELECT 1, 'a' FROM DUAL WHERE 1=0", false, 0, ""},
      {"SELECT 1, 'a', 'b'", false, 0, ""},
      {"SELECT 1, NULL", false, 0, ""},
      {"SELECT 'x1', 'a'", false, 0, ""},
      {"SELECT * FROM nosuch", false, 0, ""},
  };
  for (const auto& c : cases) {
    // A query with a placeholder gets 3.0 bound to it, and the others go without arguments, so
    // both ways of sending are covered.
    Error err = std::string_view(c.query).find('?') != std::string_view::npos
                    ? db_.QueryRow(c.query, 3.0).Scan(status, message)
                    : db_.QueryRow(c.query).Scan(status, message);
    EXPECT_EQ(err.ok(), c.ok) << c.query << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(status, c.status) << c.query;
      EXPECT_EQ(message, c.message) << c.query;
    }
  }
  EXPECT_EQ(db_.QueryRow("SELECT 1, 'a' FROM DUAL WHERE 1=0").Scan(status, message).message(),
            "sql: no rows in result set");
}

TEST_F(DatabaseTest, CharsetsAreTriedInOrder) {
  struct Case {
    const char* charsets;
    bool ok;
    const char* want;
  } cases[] = {
      {"utf16,utf8mb4", true, "utf8mb4"},  // the server refuses utf16 as a client character set
      {"latin1", true, "latin1"},
      {"utf16,ucs2", false, ""},
  };
  for (const auto& c : cases) {
    auto [pool, err] = sql::Pool::Open("mysql", testing::MysqlDsn(env_, database_, c.charsets));
    // Open succeeds even for a list the server refuses entirely. The sets are tried when a
    // connection is made, so that failure reaches the caller through Scan.
    ASSERT_TRUE(err.ok());
    std::string got;
    Error scan = pool->QueryRow("SELECT @@character_set_client").Scan(got);
    EXPECT_EQ(scan.ok(), c.ok) << c.charsets << ": " << scan.message();
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      // The list is spelled out because only one case fails; a second failing case would need its
      // own text here.
      EXPECT_NE(scan.message().find("none of the character sets utf16,ucs2"), std::string::npos)
          << scan.message();
    }
  }
}

TEST_F(DatabaseTest, LoginFailuresNeverShowThePassword) {
  // The password holds ':', '@', '/' and '?', characters that often separate the parts of a
  // connection string.
  const std::string password = "Wr0ng:p@ss/wo?rd";
  auto [pool, err] =
      sql::Pool::Open("mysql", testing::MysqlDsn(env_, database_, "utf8mb4", password));
  ASSERT_TRUE(err.ok());
  Error ping = pool->Ping();
  EXPECT_EQ(ping.code(), 1045);
  EXPECT_NE(ping.message().find("Access denied"), std::string::npos) << ping.message();
  // Searching for the first five characters also catches a message that shows only the part before
  // the colon.
  EXPECT_EQ(ping.message().find("Wr0ng"), std::string::npos) << ping.message();
}

}  // namespace
}  // namespace cr
