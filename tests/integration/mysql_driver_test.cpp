// The MySQL driver's statement cache and cursors against the stack's MariaDB: results after the
// schema changes under a cached statement, a connection killed while rows stream, a server
// failure part-way through the rows; each followed by the next statement on the same pool.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/sql/mysql/mysql.h"
#include "tests/integration/database_fixture.h"

namespace cr {
namespace db {
void PrintTo(const OneRow& row, std::ostream* out) {
  for (const auto& [key, text] : row) *out << key << '=' << text << ' ';
}
}  // namespace db
namespace {

// One connection, so that every statement meets the statement cache of the one before.
class MysqlDriverTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (db_.DB) db_.DB->SetMaxOpenConns(1);
  }
  // The next statement on the pool, with and without arguments, works.
  void ExpectNextStatementWorks() {
    std::int64_t n = 0;
    Error err = db_.QueryRow("SELECT ?", 7).Scan(n);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(n, 7);
    EXPECT_EQ(db_.SelectOne("SELECT 8 AS n").value, (db::OneRow{{"n", "8"}}));
  }
};

struct Pair {
  std::int64_t id = 0;
  std::string a;
  std::string b;
  static db::Fields<Pair> SqlFields() {
    return {{&Pair::id, "id"}, {&Pair::a, "a"}, {&Pair::b, "b"}};
  }
};

TEST_F(MysqlDriverTest, CachedStatementsFollowSchemaChanges) {
  struct Case {
    const char* name;
    std::vector<const char*> change;
    db::OneRow row;  // SELECT * of the row with id 1 afterwards
    Pair record;     // that row through Query2
  } cases[] = {
      {"reordered",
       {"DROP TABLE t", "CREATE TABLE t (id INT, b VARCHAR(5), a VARCHAR(5))",
        "INSERT INTO t VALUES (1, 'B', 'A')"},
       {{"id", "1"}, {"a", "A"}, {"b", "B"}},
       {1, "A", "B"}},
      {"renamed",
       {"ALTER TABLE t RENAME COLUMN b TO c"},
       {{"id", "1"}, {"a", "A"}, {"c", "B"}},
       {1, "A", ""}},
      {"added",
       {"ALTER TABLE t ADD COLUMN d INT"},
       {{"id", "1"}, {"a", "A"}, {"b", "B"}, {"d", ""}},
       {1, "A", "B"}},
      {"added first",
       {"ALTER TABLE t ADD COLUMN z INT DEFAULT 9 FIRST"},
       {{"z", "9"}, {"id", "1"}, {"a", "A"}, {"b", "B"}},
       {1, "A", "B"}},
      {"dropped", {"ALTER TABLE t DROP COLUMN a"}, {{"id", "1"}, {"b", "B"}}, {1, "", "B"}},
      {"retyped",
       {"UPDATE t SET a = '42'", "ALTER TABLE t MODIFY a INT"},
       {{"id", "1"}, {"a", "42"}, {"b", "B"}},
       {1, "42", "B"}},
  };
  // With an argument the statement is prepared and cached; without, it goes as text.
  for (bool prepared : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, prepared ? "prepared" : "text"));
      Exec("DROP TABLE IF EXISTS t");
      Exec("CREATE TABLE t (id INT, a VARCHAR(5), b VARCHAR(5))");
      Exec("INSERT INTO t VALUES (1, 'A', 'B')");
      auto select = [&] {
        return prepared ? db_.SelectOne("SELECT * FROM t WHERE id = ?", 1)
                        : db_.SelectOne("SELECT * FROM t WHERE id = 1");
      };
      auto query2 = [&](std::vector<Pair>& out) {
        return prepared ? db_.Query2("SELECT * FROM t WHERE id = ?", &out, 1)
                        : db_.Query2("SELECT * FROM t WHERE id = 1", &out);
      };
      std::vector<Pair> records;
      ASSERT_EQ(select().value, (db::OneRow{{"id", "1"}, {"a", "A"}, {"b", "B"}}));
      ASSERT_TRUE(query2(records).ok());

      for (const char* statement : c.change) Exec(statement);
      // Twice: the first call meets the cached statement, the second what the first left.
      for (int call = 0; call < 2; ++call) {
        auto [row, err] = select();
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(row, c.row);
        Error q2 = query2(records);
        EXPECT_TRUE(q2.ok()) << q2.message();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].id, c.record.id);
        EXPECT_EQ(records[0].a, c.record.a);
        EXPECT_EQ(records[0].b, c.record.b);
      }
      ExpectNextStatementWorks();
    }
  }
}

// A write that returns rows is never run twice for a changed layout: it comes with the columns of
// the table as it is, and its row is written once.
TEST_F(MysqlDriverTest, WriteReturningRowsFollowsSchemaChangesAndRunsOnce) {
  Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, a INT)");
  const char* insert = "INSERT INTO t (a) VALUES (?) RETURNING *";
  ASSERT_EQ(db_.Select(insert, 1).value, (db::Results{{{"id", "1"}, {"a", "1"}}}));
  Exec("ALTER TABLE t ADD COLUMN c INT DEFAULT 5");
  auto [rows, err] = db_.Select(insert, 2);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(rows, (db::Results{{{"id", "2"}, {"a", "2"}, {"c", "5"}}}));
  EXPECT_EQ(Count("t"), 2);
  ExpectNextStatementWorks();
}

// The rows of a query are streamed while a second connection kills the first: the cursor fails
// with the client's lost-connection error, transient, and the pool discards that connection.
TEST_F(MysqlDriverTest, ConnectionKilledWhileRowsStream) {
  auto [killer_pool, open_err] =
      sql::Pool::Open(sql::mysql::kDriverName, testing::MysqlDsn(env_, database_));
  ASSERT_TRUE(open_err.ok()) << open_err.message();
  db::Database killer;
  killer.DB = killer_pool;
  // Rows wide enough that the server is still sending when the kill arrives.
  const std::string query =
      "SELECT CONNECTION_ID() AS conn, seq, REPEAT('x', 4000) AS pad FROM seq_1_to_200000";
  for (bool with_args : {true, false}) {
    SCOPED_TRACE(with_args ? "with arguments" : "without arguments");
    auto [rows, err] = with_args ? db_.Query(query + " WHERE seq > ?", 0) : db_.Query(query);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(rows.Next()) << rows.Err().message();
    std::int64_t conn = 0, seq = 0;
    std::string pad;
    ASSERT_TRUE(rows.Scan(conn, seq, pad).ok());
    ASSERT_TRUE(killer.Exec(fmt::format("KILL {}", conn)).err.ok());
    std::int64_t read = 1;
    while (rows.Next()) ++read;
    EXPECT_LT(read, 200000);
    Error lost = rows.Err();
    EXPECT_TRUE(lost.code() == 2013 || lost.code() == 2006 || lost.code() == 1927)
        << lost.message();
    EXPECT_TRUE(lost.transient()) << lost.message();
    EXPECT_NE(lost.message().find("Error " + std::to_string(lost.code()) + " ("), std::string::npos)
        << lost.message();
    for (int k = 0; k < 3; ++k) ExpectNextStatementWorks();
  }
  killer.Close();
}

// A server failure part-way through the rows comes with the server's number and text on both
// protocols, and leaves the connection usable.
TEST_F(MysqlDriverTest, ServerFailureAtARowCarriesTheServersError) {
  const std::string query =
      "SELECT s.seq, (SELECT x.seq FROM seq_1_to_2 x WHERE s.seq >= {}) AS sub "
      "FROM seq_1_to_50 s ORDER BY s.seq";
  for (bool with_args : {true, false}) {
    SCOPED_TRACE(with_args ? "with arguments" : "without arguments");
    auto [rows, err] = with_args ? db_.Query(fmt::format(fmt::runtime(query), "?"), 30)
                                 : db_.Query(fmt::format(fmt::runtime(query), "30"));
    ASSERT_TRUE(err.ok()) << err.message();
    int read = 0;
    while (rows.Next()) ++read;
    EXPECT_EQ(read, 29);
    Error failed = rows.Err();
    EXPECT_EQ(failed.code(), 1242) << failed.message();
    EXPECT_EQ(failed.message(), "Error 1242 (21000): Subquery returns more than 1 row");
    EXPECT_FALSE(failed.transient());

    auto [all, select_err] = with_args ? db_.Select(fmt::format(fmt::runtime(query), "?"), 30)
                                       : db_.Select(fmt::format(fmt::runtime(query), "30"));
    EXPECT_EQ(select_err.code(), 1242) << select_err.message();
    EXPECT_TRUE(all.empty());
    ExpectNextStatementWorks();
  }
}

// A statement larger than the server's max_allowed_packet: the server refuses it and closes the
// connection. The client sees the server's 1153, or 2006 or 2013 when it is still writing as the
// connection closes; either way the error is transient, names the packet limit as the likely
// cause, and the next statement works on a fresh connection of the same pool. On both protocols,
// a little and far above the limit. The limit is lowered on a private server, so that no other
// test meets it.
TEST(MysqlPacketLimit, DroppedStatementNamesTheLimit) {
  testing::ScopedStack stack(testing::PrivateStackDir(), "mysql");
  ASSERT_TRUE(stack.status().ok()) << stack.status().message();
  const testing::StackEnv& env = stack.env();
  {
    auto [admin, err] = testing::ConnectMysql(env);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(testing::MysqlExec(admin.get(), "SET GLOBAL max_allowed_packet=65536").ok());
  }
  auto [database, db_err] = testing::CreateTestDatabase(env, "packet_limit");
  ASSERT_TRUE(db_err.ok()) << db_err.message();
  auto [pool, open_err] =
      sql::Pool::Open(sql::mysql::kDriverName, testing::MysqlDsn(env, database));
  ASSERT_TRUE(open_err.ok()) << open_err.message();
  db::Database db;
  db.DB = pool;
  db.DB->SetMaxOpenConns(1);
  ASSERT_TRUE(db.Exec("CREATE TABLE t (v LONGTEXT)").err.ok());

  for (std::size_t size : {100'000, 8'000'000}) {
    for (bool with_args : {true, false}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, with_args ? "with arguments" : "as text"));
      const std::string big(size, 'x');
      const std::string text = "INSERT INTO t VALUES ('" + big + "')";
      const Error err =
          with_args ? db.Exec("INSERT INTO t VALUES (?)", big).err : db.Exec(text).err;
      EXPECT_TRUE(err.code() == 1153 || err.code() == 2006 || err.code() == 2013) << err.message();
      EXPECT_TRUE(err.transient()) << err.message();
      EXPECT_TRUE(err.message().ends_with(
          fmt::format(" (the statement's {} bytes exceed the server's max_allowed_packet of "
                      "65536 bytes)",
                      with_args ? big.size() : text.size())))
          << err.message();
      const Error next = db.Exec("INSERT INTO t VALUES (?)", std::string(1000, 'y')).err;
      EXPECT_TRUE(next.ok()) << next.message();
    }
  }
  db.Close();
}

// Rows sent together (ExecRows) on one connection: all of them with their NULLs and kinds, or
// on a refusal none; values of one placeholder in two kinds are not sent and say so; the cached
// statement runs for one row again afterwards.
// More statements than a connection's cache holds, each run twice in a row and all of them
// twice over: every statement answers for itself, whether it was kept, evicted or just prepared.
TEST_F(MysqlDriverTest, StatementsBeyondTheCacheAnswerForThemselves) {
  constexpr int kStatements = 20;  // the cache holds 16
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kStatements; ++i) {
      for (int run = 0; run < 2; ++run) {
        std::int64_t n = 0;
        Error err = db_.QueryRow(fmt::format("SELECT ? + {}", i), 1000 * (pass + 1)).Scan(n);
        ASSERT_TRUE(err.ok()) << i << ": " << err.message();
        EXPECT_EQ(n, 1000 * (pass + 1) + i) << "statement " << i << ", pass " << pass;
      }
    }
  }
}

// A statement's arguments are bound in the driver's own storage up to a count and beyond it on
// the heap: each count around that bound gives back every value, of every kind, in its place.
TEST_F(MysqlDriverTest, EveryArgumentInItsPlaceWhateverTheirCount) {
  for (const std::size_t count : {1, 15, 16, 17, 40}) {
    std::vector<sql::Value> args;
    std::vector<std::string> want;
    std::string query = "SELECT CONCAT_WS('|'";
    for (std::size_t i = 0; i < count; ++i) {
      query += ", IFNULL(?, 'N')";
      switch (i % 4) {
        case 0:
          args.emplace_back(static_cast<std::int64_t>(i) * 1000003);
          want.push_back(std::to_string(i * 1000003));
          break;
        case 1:
          args.emplace_back(fmt::format("text number {} of the statement", i));
          want.push_back(fmt::format("text number {} of the statement", i));
          break;
        case 2:
          args.emplace_back(sql::Null{});
          want.push_back("N");
          break;
        default:
          args.emplace_back(static_cast<double>(i) + 0.5);
          want.push_back(fmt::format("{}.5", i));
          break;
      }
    }
    query += ") AS v";
    auto [row, err] = db_.SelectOne(query, args);
    ASSERT_TRUE(err.ok()) << count << ": " << err.message();
    EXPECT_EQ(row, (db::OneRow{{"v", fmt::format("{}", fmt::join(want, "|"))}})) << count;
  }
  ExpectNextStatementWorks();
}

TEST_F(MysqlDriverTest, RowsSentTogether) {
  ASSERT_TRUE(db_.Exec("CREATE TABLE r (id INT AUTO_INCREMENT PRIMARY KEY, n BIGINT, "
                       "s VARCHAR(4), b BLOB)")
                  .err.ok());
  const char* insert = "INSERT INTO r (n, s, b) VALUES (?, ?, ?)";
  using sql::Bytes;
  using sql::Null;
  struct Case {
    const char* name;
    std::vector<sql::Value> args;
    std::size_t rows;
    int code;                        // 0: success
    std::vector<std::string> table;  // n|s|hex(b) of every row afterwards, N for NULL
  } cases[] = {
      {"three rows",
       {1, "a", Bytes{"x"}, Null{}, "bb", Null{}, 3, Null{}, Bytes{""}},
       3,
       0,
       {"1|a|78", "N|bb|N", "3|N|"}},
      {"a refused row", {4, "ok", Null{}, 5, "too long", Null{}}, 2, 1406, {}},
      {"two kinds", {6, "a", Null{}, 7, 8, Null{}}, 2, sql::driver::kNoBulk, {}},
  };
  auto [lease, err] = db_.DB->Take();
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::string> table;
  for (const Case& c : cases) {
    auto [result, exec_err] = lease->ExecRows(insert, c.args, c.rows);
    EXPECT_EQ(exec_err.code(), c.code) << c.name << ": " << exec_err.message();
    if (c.code == 0 && exec_err.ok()) {
      EXPECT_EQ(result.RowsAffected().value, 3) << c.name;
    }
    table.insert(table.end(), c.table.begin(), c.table.end());
    auto [rows, query_err] = lease->Query(
        "SELECT CONCAT_WS('|', IFNULL(n, 'N'), IFNULL(s, 'N'), IFNULL(HEX(b), 'N')) "
        "FROM r ORDER BY id",
        {});
    ASSERT_TRUE(query_err.ok()) << query_err.message();
    std::vector<std::string> got;
    std::vector<sql::Value> row;
    Error row_err;
    while (rows->Next(row, row_err)) got.push_back(sql::ToText(row[0]));
    EXPECT_TRUE(row_err.ok()) << row_err.message();
    EXPECT_EQ(got, table) << c.name;
  }
  const sql::Value one[] = {11, "one", Null{}};
  EXPECT_TRUE(lease->Exec(insert, one).err.ok());
}

}  // namespace
}  // namespace cr
