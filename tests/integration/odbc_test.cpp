// The ODBC driver against the stack's MariaDB through MariaDB's ODBC driver, registered in a
// private odbcinst.ini: value mapping, placeholders, failures, identity answers and the pool.
#include "platform/sql/odbc/odbc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/db.h"
#include "db/mssql.h"
#include "tests/integration/odbc.h"

namespace cr {
namespace {

// Runs statements through db::Database on an "odbc-mariadb" pool and compares the values, ids, row
// counts and errors with fixed expectations. Before each test the fixture creates a database named
// after that test and opens db_ on it, so tables and ids start fresh; the test builds its tables
// with Exec and reads back through db_. Two tests open a second handle on the same database, one
// with a wrong password and one with the driver whose identity is NULL. Pair and Entry name their
// columns in SqlFields for Query2, which fills vectors of them.
struct Pair {
  std::int64_t id = 0;
  std::int64_t v = 0;
  static db::Fields<Pair> SqlFields() { return {{&Pair::id, "id"}, {&Pair::v, "v"}}; }
};

using sql::Bytes;
using sql::DateTime;
using sql::Null;
using sql::Value;
using namespace std::chrono;

class OdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first pool connects, because the driver manager reads its configuration
    // at the first connection.
    testing::UseMariaDbOdbc();
    env_ = testing::Stack();
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto [name, err] = testing::CreateTestDatabase(
        env_, fmt::format("odbc_{}_{}", info->test_suite_name(), info->name()));
    ASSERT_TRUE(err.ok()) << err.message();
    database_ = name;
    db_.DB = Open("odbc-mariadb", env_.mysql_password);
    ASSERT_TRUE(db_.DB);
  }
  void TearDown() override { db_.Close(); }

  // A success here does not prove the login: a wrong password also opens without an error and
  // fails only at the first use, such as Ping.
  std::shared_ptr<sql::Pool> Open(std::string_view driver, std::string_view password) {
    auto [pool, err] =
        sql::Pool::Open(driver, testing::OdbcConnectionString(env_, database_, password));
    EXPECT_TRUE(err.ok()) << err.message();
    return pool;
  }
  // The ASSERT leaves only this helper, so after a failed statement the test is marked failed but
  // its body runs on.
  void Exec(std::string_view statement) {
    auto [result, err] = db_.Exec(statement);
    ASSERT_TRUE(err.ok()) << statement << ": " << err.message();
  }
  std::int64_t Count(std::string_view table) {
    // COUNT(*) never gives -1, so a query that leaves n untouched cannot pass for an empty table.
    std::int64_t n = -1;
    Error err = db_.QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table)).Scan(n);
    EXPECT_TRUE(err.ok()) << err.message();
    return n;
  }

  testing::StackEnv env_;
  std::string database_;
  db::Database db_;
};

TEST_F(OdbcTest, ColumnsArriveTyped) {
  Exec(
      "CREATE TABLE t (i INT, u BIGINT UNSIGNED, d DOUBLE, f FLOAT, dec_col DECIMAL(10,2), "
      "s VARCHAR(20), b BLOB, at DATETIME(6), day DATE, bit_col BIT(1), n INT)");
  // The BIGINT UNSIGNED value is 2^64 - 1, which no signed 64-bit integer can hold.
  Exec(
      "INSERT INTO t VALUES (-7, 18446744073709551615, 1000000, 0.1, 12.50, 'caf\xC3\xA9 "
      "\xE4\xB8\xAD', "
      "x'00FF41', '2019-12-20 11:15:00.5', '2019-12-20', b'1', NULL)");
  auto [rows, err] = db_.Query("SELECT i, u, d, f, dec_col, s, b, at, day, bit_col, n FROM t");
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(rows.Next()) << rows.Err().message();
  sys_days day = 2019y / 12 / 20;
  // In the order of the SELECT list, each with the exact type expected: DECIMAL arrives as bytes
  // that keep the scale, DATE as midnight of that day, BIT(1) as a bool. The blob's length is
  // given because its first byte is NUL, and its literal is split because A would otherwise be
  // read as part of the \xFF escape.
  std::vector<Value> want{std::int64_t{-7},
                          std::uint64_t{18446744073709551615u},
                          1e6,
                          0.1f,
                          Bytes{"12.50"},
                          std::string("caf\xC3\xA9 \xE4\xB8\xAD"),
                          Bytes{std::string("\0\xFF"
                                            "A",
                                            3)},
                          DateTime{day + 11h + 15min + 500ms},
                          DateTime{day},
                          true,
                          Null{}};
  EXPECT_EQ(rows.Values(), want);
  // False means either the end of the rows or a failure, so Err is checked next to tell them
  // apart.
  EXPECT_FALSE(rows.Next());
  EXPECT_TRUE(rows.Err().ok()) << rows.Err().message();

  auto [one, one_err] = db_.SelectOne("SELECT d, bit_col, dec_col, at FROM t");
  ASSERT_TRUE(one_err.ok()) << one_err.message();
  // SelectOne gives text instead of typed values: the double 1000000 becomes 1e+06 and the time
  // loses its trailing zeros.
  EXPECT_EQ(one, (db::OneRow{{"d", "1e+06"},
                             {"bit_col", "true"},
                             {"dec_col", "12.50"},
                             {"at", "2019-12-20T11:15:00.5Z"}}));
}

TEST_F(OdbcTest, ArgumentsAreBoundToPlaceholders) {
  Exec(
      "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, "
      "d DOUBLE, f FLOAT, flag BOOL, s TEXT, b BLOB, at DATETIME(6), n INT)");
  // Quotes would break a statement built by pasting the text in; the four-byte character and the
  // 5000 extra bytes test encoding and length.
  const std::string text = "it's \"q\" caf\xC3\xA9 \xF0\x9F\x98\x80 " + std::string(5000, 'x');
  const std::string blob("\0\x01\xFF", 3);
  DateTime at{sys_days{2019y / 12 / 20} + 11h + 15min + 123456us};
  // Nine arguments for nine placeholders, in column order. 2^63 is one past the largest signed
  // value, and nullptr is stored as NULL. The id is left out, so AUTO_INCREMENT gives 1.
  auto [id, err] =
      db_.Insert("INSERT INTO t (i, u, d, f, flag, s, b, at, n) VALUES (?,?,?,?,?,?,?,?,?)", -5,
                 std::uint64_t{1} << 63, 2.5, 0.5f, true, text, Bytes{blob}, at, nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(id, 1);
  auto [second, second_err] = db_.Insert("INSERT INTO t (i) VALUES (?)", 1);
  EXPECT_EQ(second, 2) << second_err.message();

  auto [rows, q_err] =
      db_.Query("SELECT i, u, d, f, flag, s, b, at, n FROM t WHERE s = ? AND i = ?", text, -5);
  ASSERT_TRUE(q_err.ok()) << q_err.message();
  ASSERT_TRUE(rows.Next()) << rows.Err().message();
  // The flag returns as the integer 1, not as true: BOOL is a TINYINT in MariaDB, unlike the
  // BIT(1) column of the test above.
  std::vector<Value> want{std::int64_t{-5},
                          std::uint64_t{1} << 63,
                          2.5,
                          0.5f,
                          std::int64_t{1},
                          text,
                          Bytes{blob},
                          at,
                          Null{}};
  EXPECT_EQ(rows.Values(), want);

  auto [n, u_err] = db_.Update("UPDATE t SET n = ? WHERE id >= ?", 3, 1);
  EXPECT_EQ(n, 2) << u_err.message();
  // Matching no row is a count of 0.
  EXPECT_EQ(db_.Update("UPDATE t SET n = 4 WHERE id > 100").value, 0);
}

TEST_F(OdbcTest, FailuresCarryStateAndNativeCodeNeverTheConnectionString) {
  auto [rows, err] = db_.Select("SELEC 1");
  EXPECT_EQ(err.code(), 1064);
  EXPECT_NE(err.message().find("odbc-mariadb: [42000]"), std::string::npos) << err.message();
  EXPECT_EQ(db_.Exec("INSERT INTO nowhere VALUES (1)").err.code(), 1146);

  db::Database wrong;
  // An unusual password, so that finding it in the message could only mean that it leaked there.
  wrong.DB = Open("odbc-mariadb", "not-the-password-9f3k");
  Error login = wrong.DB->Ping();
  EXPECT_FALSE(login.ok());
  EXPECT_EQ(login.code(), 1045) << login.message();
  EXPECT_EQ(login.message().find("not-the-password-9f3k"), std::string::npos) << login.message();
  EXPECT_EQ(login.message().find("Pwd="), std::string::npos) << login.message();
  wrong.Close();
}

// A statement that made no identity value (as into a table without one) succeeded: the id is the
// row count, never a failure, and ExecProc gives the row count.
TEST_F(OdbcTest, IdentityAnswerAndTheRowCountFallback) {
  Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  Exec("CREATE PROCEDURE add_two() INSERT INTO t (v) VALUES (1), (2)");
  db::Database none;
  none.DB = Open("odbc-noidentity", env_.mysql_password);
  // With no identity to report, LastInsertId falls back to the row count: 3 for these three rows,
  // then 1 for the single Insert below.
  auto [result, err] = none.Exec("INSERT INTO t (v) VALUES (?), (?), (?)", 1, 2, 3);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(result.RowsAffected().value, 3);
  auto [id, id_err] = result.LastInsertId();
  EXPECT_TRUE(id_err.ok()) << id_err.message();
  EXPECT_EQ(id, 3);
  auto [one, insert_err] = none.Insert("INSERT INTO t (v) VALUES (?)", 4);
  EXPECT_TRUE(insert_err.ok()) << insert_err.message();
  EXPECT_EQ(one, 1);
  EXPECT_EQ(Count("t"), 4);  // each row written once
  EXPECT_EQ(db::mssql::internal::ExecStatement(none, "CALL add_two()", {}).value, 2);
  none.Close();

  // Six rows exist by now (3 + 1 + 2), so this call adds ids 7 and 8. The identity query answers
  // with the first id of a multi-row insert, hence 7 and not the row count 2.
  EXPECT_EQ(db::mssql::internal::ExecStatement(db_, "CALL add_two()", {}).value, 7);
  auto [status, message] = db::mssql::internal::StatusOf(db_, "SELECT COUNT(*), 'rows' FROM t", {});
  // StatusOf takes the status from the first column, here the 8 rows, and the message from the
  // second.
  EXPECT_EQ(status, 8);
  EXPECT_EQ(message, "rows");
}

// Statements and procedures that yield no result set read as no rows, without a failure, through
// every reading call; the connection runs the next statement.
TEST_F(OdbcTest, StatementsWithoutARowsetGiveNoRows) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  Exec("INSERT INTO t VALUES (1, 1), (2, 2)");
  Exec("CREATE PROCEDURE touch() UPDATE t SET v = v + 1");
  Exec(
      "CREATE PROCEDURE maybe(IN k INT) BEGIN IF k > 0 THEN SELECT id, v FROM t WHERE id = k; "
      "END IF; END");
  // With a single connection, a call that failed to give it back would leave the next statement
  // without one.
  db_.DB->SetMaxOpenConns(1);
  struct Case {
    const char* statement;
    sql::Args args;
  } cases[] = {
      {"UPDATE t SET v = v + 1", {}},
      {"UPDATE t SET v = v + ? WHERE id = ?", {1, 2}},
      {"CALL touch()", {}},
      {"CALL maybe(?)", {0}},  // the condition is false: no SELECT runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto [rows, err] = db_.Select(c.statement, c.args);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(rows.empty());
    auto [one, one_err] = db_.SelectOne(c.statement, c.args);
    EXPECT_TRUE(one_err.ok()) << one_err.message();
    EXPECT_TRUE(one.empty());
    // Starts with one element, so that an empty vector afterwards shows Query2 cleared it.
    std::vector<Pair> records(1);
    Error q2 = db_.Query2(c.statement, &records, c.args);
    EXPECT_TRUE(q2.ok()) << q2.message();
    EXPECT_TRUE(records.empty());
    auto [cursor, q_err] = db_.Query(c.statement, c.args);
    ASSERT_TRUE(q_err.ok()) << q_err.message();
    EXPECT_TRUE(cursor.Columns().value.empty());
    EXPECT_FALSE(cursor.Next());
    EXPECT_TRUE(cursor.Err().ok()) << cursor.Err().message();
    std::int64_t id = 0;
    // QueryRow needs the only connection while cursor is still in scope, so the finished cursor
    // must have released it. Scan is the one reading call here that reports the absence of a row
    // as an error.
    EXPECT_EQ(db_.QueryRow(c.statement, c.args).Scan(id).message(), "sql: no rows in result set");
  }
  // Also shows that each call ran its statement once: v of row 2 starts at 2, and three of the
  // cases add 1 in each of the five reading calls, so 2 + 3 * 5 = 17.
  EXPECT_EQ(db_.Select("CALL maybe(?)", 2).value, (db::Results{{{"id", "2"}, {"v", "17"}}}));
}

// Text that is not valid UTF-8 is refused before anything runs, never rewritten; as bytes it is
// stored unchanged.
TEST_F(OdbcTest, InvalidUtf8TextIsRefusedAndBytesPassUnchanged) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY, b VARBINARY(16), s VARCHAR(16))");
  // Split because b is a hex digit and would be read as part of the \xFF escape.
  const std::string bad =
      "a\xFF"
      "b";
  auto [result, err] = db_.Exec("INSERT INTO t (id, s) VALUES (?, ?)", 1, bad);
  EXPECT_EQ(err.message(),
            "odbc-mariadb: argument 2: the text is not valid UTF-8 (byte 0xFF at "
            "offset 1); bind it as bytes to store it unchanged");
  // The same text would be refused on every try, so the error must not invite a retry.
  EXPECT_FALSE(err.transient());
  EXPECT_EQ(Count("t"), 0);
  // The text is U+FFFD, the character that decoders put in place of bad bytes. It is valid UTF-8
  // when sent as such and must be accepted.
  ASSERT_TRUE(db_.Exec("INSERT INTO t (id, b, s) VALUES (?, ?, ?)", 2, Bytes{bad},
                       std::string("\xEF\xBF\xBD"))
                  .err.ok());
  auto [row, row_err] = db_.SelectOne("SELECT HEX(b) AS b, HEX(s) AS s FROM t WHERE id = ?", 2);
  ASSERT_TRUE(row_err.ok()) << row_err.message();
  EXPECT_EQ(row, (db::OneRow{{"b", "61FF62"}, {"s", "EFBFBD"}}));
}

struct Entry {
  std::int64_t id = 0;
  std::string name;
  double score = 0;
  static db::Fields<Entry> SqlFields() {
    return {{&Entry::id, "id"}, {&Entry::name, "name"}, {&Entry::score, "score"}};
  }
};

TEST_F(OdbcTest, PoolAndRecordMappingOverOdbc) {
  Exec("CREATE TABLE e (id INT PRIMARY KEY, name VARCHAR(20), score DOUBLE)");
  // Fewer connections than the four workers, so that they have to share and wait.
  db_.DB->SetMaxOpenConns(2);
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([this, w] {
      for (int k = 0; k < 10; ++k) {
        // Worker w owns the ids from w * 100 to w * 100 + 9, so no two workers insert the same
        // primary key.
        int id = w * 100 + k;
        EXPECT_TRUE(db_.Exec("INSERT INTO e VALUES (?, ?, ?)", id, fmt::format("n{}", id), id / 4.0)
                        .err.ok());
        EXPECT_EQ(db_.SelectOne("SELECT name FROM e WHERE id = ?", id).value.Get("name"),
                  fmt::format("n{}", id));
      }
    });
  }
  // Destroying a jthread joins it, so all inserts are done before the pool's figures and the table
  // are read.
  workers.clear();
  EXPECT_LE(db_.DB->Stats().open, 2);
  std::vector<Entry> entries;
  // Ids below 100 belong to worker 0 alone, which gives ten rows, 0 to 9.
  ASSERT_TRUE(
      db_.Query2("SELECT id, name, score FROM e WHERE id < ? ORDER BY id", &entries, 100).ok());
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[9].id, 9);
  EXPECT_EQ(entries[9].name, "n9");
  // 9 / 4.0, exact in binary, so plain equality holds.
  EXPECT_EQ(entries[9].score, 2.25);
}

}  // namespace
}  // namespace cr
