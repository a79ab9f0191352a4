// Text rows, record mapping and procedure-call semantics against the stack's MariaDB through the
// MySQL driver.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "db/db.h"
#include "db/mssql.h"
#include "platform/sql/mysql/mysql.h"
#include "tests/integration/database_fixture.h"

namespace cr {
namespace {

// A Database on a fresh database of its own, named after the running test.
class RowsTest : public testing::DatabaseTest {};

// The same rows are read without and with arguments because the values arrive differently in the
// two cases and the expected text differs with them: the DOUBLE 1000000 reads "1000000" in the
// first and "1e+06" in the second.
TEST_F(RowsTest, SelectGivesTextRows) {
  Exec(
      "CREATE TABLE t (id INT, name VARCHAR(20), price DECIMAL(10,2), f DOUBLE, fl FLOAT, "
      "at DATETIME)");
  Exec(
      "INSERT INTO t VALUES (1, NULL, 12.50, 1000000, 0.1, '2019-12-20 11:15:00'), "
      "(2, 'b', -3.00, 0.0001, 1.5, NULL)");

  // Without arguments every column arrives as bytes.
  auto [rows, err] = db_.Select("SELECT id, name, price, f, fl, at FROM t ORDER BY id");
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (db::OneRow{{"id", "1"},
                                 {"name", ""},
                                 {"price", "12.50"},
                                 {"f", "1000000"},
                                 {"fl", "0.1"},
                                 {"at", "2019-12-20 11:15:00"}}));
  // A NULL column keeps its key with empty text, so Exist tells whether the column was selected,
  // not whether it held a value.
  EXPECT_TRUE(rows[0].Exist("name"));
  EXPECT_EQ(rows[0].GetInt("name"), 0);
  // The getter wants the whole text to be an integer: "12.50" gives 0, not 12.
  EXPECT_EQ(rows[0].GetInt("price"), 0);
  EXPECT_EQ(rows[1].GetInt64("id"), 2);

  // With arguments integers and floats arrive typed and are written by the text rules.
  auto [one, one_err] = db_.SelectOne("SELECT id, f, fl, price, at FROM t WHERE id = ?", 1);
  ASSERT_TRUE(one_err.ok()) << one_err.message();
  EXPECT_EQ(one, (db::OneRow{{"id", "1"},
                             {"f", "1e+06"},
                             {"fl", "0.1"},
                             {"price", "12.50"},
                             {"at", "2019-12-20 11:15:00"}}));
  auto [second, second_err] = db_.SelectOne("SELECT f FROM t WHERE id = ?", 2);
  EXPECT_EQ(second.Get("f"), "0.0001");

  // Two columns named id: the later one's text.
  EXPECT_EQ(db_.SelectOne("SELECT id, name AS id FROM t WHERE id = 2").value.Get("id"), "b");
}

// An empty result is a success with an empty value, so a caller has to look at the error to tell
// it from a failure. The failures carry the server's own numbers: 1146 for an unknown table, 1064
// for a syntax error.
TEST_F(RowsTest, NoRowsAndFailures) {
  Exec("CREATE TABLE t (id INT)");
  auto [rows, err] = db_.Select("SELECT id FROM t");
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(rows.empty());
  auto [row, row_err] = db_.SelectOne("SELECT id FROM t WHERE id = ?", 5);
  EXPECT_TRUE(row_err.ok());
  EXPECT_TRUE(row.empty());
  EXPECT_FALSE(row.Exist("id"));

  auto [missing, missing_err] = db_.Select("SELECT id FROM nowhere");
  EXPECT_EQ(missing_err.code(), 1146) << missing_err.message();
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(db_.SelectOne("SELEC 1").err.code(), 1064);
}

enum class Rank : std::int32_t {};

// Several field types differ from the column types of table m below, so that filling them needs a
// conversion. The zero defaults matter: they are what a field still holds when its column's text
// does not convert.
struct Member {
  bool active = false;
  std::int8_t small = 0;
  std::int64_t id = 0;
  Rank rank{};
  float ratio = 0;
  double score = 0;
  std::string name;
  std::uint32_t unsigned_count = 0;
  std::string first;
  std::string second;
  std::int64_t userid = 0;
  // Pairs each field with a column name, which need not be the field's own: unsigned_count reads
  // cnt. Both first and second claim dup, which shows which of two fields with one name is filled.
  static db::Fields<Member> SqlFields() {
    return {
        {&Member::active, "active"}, {&Member::small, "small"},        {&Member::id, "id"},
        {&Member::rank, "rank"},     {&Member::ratio, "ratio"},        {&Member::score, "score"},
        {&Member::name, "name"},     {&Member::unsigned_count, "cnt"}, {&Member::first, "dup"},
        {&Member::second, "dup"},    {&Member::userid, "userid"}};
  }
};

TEST_F(RowsTest, Query2ConvertsColumnsToFields) {
  Exec(
      "CREATE TABLE m (active VARCHAR(8), small SMALLINT, id VARCHAR(8), `rank` INT, "
      "ratio VARCHAR(8), score VARCHAR(8), name VARCHAR(8), cnt INT, dup VARCHAR(8), UserId INT)");
  // The values d, e and f in dup fix the row order, and cnt is 9 in every row so that the query
  // with an argument selects the same three.
  Exec(
      "INSERT INTO m VALUES ('false', 200, '42', 7, '0.1', '2.5', 'ann', 9, 'd', 5), "
      "('0', -1, '12.0', NULL, NULL, 'abc', NULL, 9, 'e', 5), "
      "('1', 1, NULL, 3, '1e400', NULL, '', 9, 'f', 5)");
  const std::string columns =
      "SELECT active, small, id, `rank`, ratio, score, name, cnt, dup, "
      "UserId FROM m ";
  // Without arguments (all bytes) and with one (integers typed): the same records.
  for (bool typed : {false, true}) {
    std::vector<Member> members(5);
    Error err = typed ? db_.Query2(columns + "WHERE cnt = ? ORDER BY dup", &members, 9)
                      : db_.Query2(columns + "ORDER BY dup", &members);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(members.size(), 3u);
    const Member& a = members[0];
    EXPECT_FALSE(a.active);
    // 200 does not fit into 8 signed bits and wraps: 200 - 256 = -56.
    EXPECT_EQ(a.small, -56);
    EXPECT_EQ(a.id, 42);
    EXPECT_EQ(a.rank, Rank{7});
    EXPECT_EQ(a.ratio, 0.1f);
    EXPECT_EQ(a.score, 2.5);
    EXPECT_EQ(a.name, "ann");
    // The column holds 9, yet the std::uint32_t field stays at its default: the mapping does not
    // fill it.
    EXPECT_EQ(a.unsigned_count, 0u);
    // Of two fields naming one column, the later in SqlFields gets the value.
    EXPECT_EQ(a.first, "");
    EXPECT_EQ(a.second, "d");
    EXPECT_EQ(a.userid, 0);  // the column is UserId
    const Member& b = members[1];
    // The text 0 counts as true here, while the text false in the first row gave false.
    EXPECT_TRUE(b.active);
    EXPECT_EQ(b.small, -1);
    EXPECT_EQ(b.id, 0);  // 12.0 is no integer
    EXPECT_EQ(b.rank, Rank{0});
    EXPECT_EQ(b.ratio, 0.0f);
    EXPECT_EQ(b.score, 0.0);  // abc is no number
    const Member& c = members[2];
    EXPECT_TRUE(c.active);
    EXPECT_EQ(c.id, 0);
    EXPECT_EQ(c.ratio, 0.0f);  // beyond the double range: unchanged
  }
}

// The sequence s is a witness of execution: NEXTVAL advances it whenever a statement runs, so its
// value tells whether the calls before reached the server.
TEST_F(RowsTest, Query2ReplacesOnSuccessKeepsOnFailureAndChecksShapeFirst) {
  Exec("CREATE TABLE m (id INT)");
  Exec("CREATE SEQUENCE s START WITH 1");
  std::vector<Member> members(2);
  members[0].id = 5;

  EXPECT_EQ(db_.Query2("SELECT id FROM nowhere", &members).code(), 1146);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].id, 5);

  // A wrong shape fails before the statement runs: the sequence does not move.
  Member one;
  std::vector<std::string> texts;
  EXPECT_EQ(db_.Query2("SELECT NEXTVAL(s) AS id", one), Error("is not pointer"));
  EXPECT_EQ(db_.Query2("SELECT NEXTVAL(s) AS id", &one), Error("is not slice pointer"));
  EXPECT_EQ(db_.Query2("SELECT NEXTVAL(s) AS id", &texts), Error("is not struct slice pointer"));
  ASSERT_TRUE(db_.Query2("SELECT NEXTVAL(s) AS id", &members).ok());
  ASSERT_EQ(members.size(), 1u);
  // The first number the sequence hands out is 1; had one of the three rejected calls run, this
  // would be 2 or more.
  EXPECT_EQ(members[0].id, 1);

  EXPECT_TRUE(db_.Query2("SELECT id FROM m", &members).ok());
  EXPECT_TRUE(members.empty());
}

// The procedure calls' semantics on statements MariaDB runs (it calls procedures with CALL; the
// EXEC text itself is a unit test).
TEST_F(RowsTest, ProcedureStatusAndRows) {
  // StatusOf expects one row of a status number and a message. The procedures ok and code give
  // that; none, three, nullmsg and boom each break it in another way: no row, a third column, a
  // NULL message, an error from the server. Those four must end in status -99 with some message.
  Exec("CREATE PROCEDURE ok() SELECT 0, 'OK'");
  Exec("CREATE PROCEDURE code(IN n INT) SELECT n * 2 AS status, CONCAT('got ', n) AS message");
  Exec("CREATE PROCEDURE none() SELECT 1, 'x' FROM DUAL WHERE FALSE");
  Exec("CREATE PROCEDURE three() SELECT 1, 'a', 'b'");
  Exec("CREATE PROCEDURE nullmsg() SELECT 1, NULL");
  Exec("CREATE PROCEDURE boom() SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'");
  using db::mssql::internal::StatusOf;
  EXPECT_EQ(StatusOf(db_, "CALL ok()", {}), std::make_pair(std::int64_t{0}, std::string("OK")));
  EXPECT_EQ(StatusOf(db_, "CALL code(?)", sql::Args{21}),
            std::make_pair(std::int64_t{42}, std::string("got 21")));
  for (const char* call : {"CALL none()", "CALL three()", "CALL nullmsg()", "CALL boom()"}) {
    auto [status, message] = StatusOf(db_, call, {});
    EXPECT_EQ(status, -99) << call;
    EXPECT_FALSE(message.empty()) << call;
  }
  EXPECT_NE(StatusOf(db_, "CALL boom()", {}).second.find("boom"), std::string::npos);

  // The same empty result that StatusOf turns into -99 is a plain success for SelectOne.
  auto [row, err] = db_.SelectOne("CALL none()");
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(row.empty());
  auto [rows, rows_err] = db_.Select("CALL code(?)", 2);
  ASSERT_TRUE(rows_err.ok()) << rows_err.message();
  EXPECT_EQ(rows, (db::Results{{{"status", "4"}, {"message", "got 2"}}}));

  auto [n, exec_err] = db::mssql::internal::ExecStatement(db_, "CALL boom()", {});
  EXPECT_EQ(n, 0);
  // 1644 is the server's number for an unhandled SIGNAL.
  EXPECT_EQ(exec_err.code(), 1644) << exec_err.message();
}

}  // namespace
}  // namespace cr
