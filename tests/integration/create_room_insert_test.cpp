// InsertData against the stack's MariaDB: what lands in each column, and which of the server's
// refusals count as a rejection of the row's content.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "config/dbconf.h"
#include "models/create_room.h"
#include "tests/integration/create_room.h"
#include "tests/integration/stack.h"

namespace cr {
namespace {

// A record with only `member` set.
models::CreateRoom Field(std::string models::CreateRoom::*member, std::string text) {
  models::CreateRoom room;
  room.*member = std::move(text);
  return room;
}

// Two routes lead into the test's database: conn_ runs the test's own DDL and reads, while
// InsertData, which takes no handle, relies on the connection that SetUp prepares through config.
class InsertData : public ::testing::Test {
 protected:
  // The order matters: the database must exist before either connection names it. A failed
  // assertion here ends SetUp, and GoogleTest then skips the test body, so no test runs on a null
  // conn_.
  void SetUp() override {
    env_ = testing::Stack();
    auto [name, err] = testing::CreateTestDatabase(env_, "insert_data");
    ASSERT_TRUE(err.ok()) << err.message();
    auto [conn, conn_err] = testing::ConnectMysql(env_, name);
    ASSERT_TRUE(conn_err.ok()) << conn_err.message();
    conn_ = std::move(conn);
    ASSERT_TRUE(
        config::InitMySQLZhanJi(config::MySQLConnString(testing::MysqlSettings(env_, name)), 2, 2)
            .ok());
  }

  // ASSERT_TRUE returns from this helper only. A failed statement marks the test as failed, but
  // the caller carries on with its next line.
  void Exec(const std::string& sql) {
    const Error err = testing::MysqlExec(conn_.get(), sql);
    ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
  }

  testing::StackEnv env_;
  testing::MysqlHandle conn_;
};

// Text that is no plain decimal integer in the signed 64-bit range is stored as 0: " 7", "7.0",
// "0x10" and the empty string all give 0, while "+7" gives 7. The largest value,
// 9223372036854775807, is kept; one more gives 0 instead of being clamped.
TEST_F(InsertData, ColumnsInOrderAndIntegersParsedLeniently) {
  ASSERT_TRUE(testing::CreateRoomTable(conn_.get()).ok());
  const std::string big(200'000, 'x');  // beyond TEXT's 64 KiB
  struct Case {
    models::CreateRoom room;
    std::string want;  // the row as "clubid|createkey|...|tmstart"
  } cases[] = {
      {{"1", "ck", "2", "3", "hc", "4", "eu", "5", "c", "e", "s"}, "1|ck|2|3|hc|4|eu|5|c|e|s"},
      {{}, "0||0|0||0||0|||"},
      {{" 7", "", "7.0", "0x10", "", "+7", "", "-7", "", "", ""}, "0||0|0||7||-7|||"},
      {{"9223372036854775807", "", "-9223372036854775808", "9223372036854775808", "", "", "",
        "99999999999999999999", "", "", ""},
       "9223372036854775807||-9223372036854775808|0||0||0|||"},
      {{"", "\xF0\x9F\x98\x80", "", "", "", "", "caf\xC3\xA9", "", "", "", big},
       "0|\xF0\x9F\x98\x80|0|0||0|caf\xC3\xA9|0|||" + big},
  };
  // Starting at 0 makes the first id positive, and each later one must be greater than the last.
  std::int64_t last_id = 0;
  for (const Case& c : cases) {
    auto [id, err] = c.room.InsertData();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_GT(id, last_id);
    last_id = id;
    // Selecting by the returned id also proves that the id belongs to this row. CONCAT_WS skips
    // NULL together with its separator, so a column stored as NULL instead of an empty string
    // would leave a bar out and fail the comparison.
    auto [rows, query_err] = testing::MysqlQuery(
        conn_.get(),
        fmt::format("SELECT CONCAT_WS('|',clubid,createkey,creater,gameid,hashcode,recordid,region,"
                    "roomkey,tmCreate,tmEnd,tmstart) FROM create_room WHERE id={}",
                    id));
    ASSERT_TRUE(query_err.ok()) << query_err.message();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].value_or("NULL"), c.want);
  }
}

// Each table refuses the row for one reason; the row's own content is to blame in the first
// group, the table or the server in the second (the operator can mend those).
TEST_F(InsertData, RefusalsOfTheContentTellFromTheRest) {
  // Shared by the cases that only append a constraint; those that change a column's type spell out
  // their own list.
  constexpr char kColumns[] =
      "clubid BIGINT, createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, "
      "recordid BIGINT, region TEXT, roomkey BIGINT, tmCreate TEXT, tmEnd TEXT, tmstart TEXT";
  // Each value just has to miss its column's limit: "europe" has six characters for VARCHAR(4),
  // 1000 exceeds TINYINT's 127, and gameid 0 fails the check for more than 0. The length, range,
  // character and date cases need the server's strict mode, as otherwise MariaDB stores an
  // adjusted value with a warning.
  struct Case {
    std::string ddl;  // of create_room; empty: no such table
    models::CreateRoom room;
    int code;
    bool content;
  } cases[] = {
      {"clubid BIGINT, createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, recordid "
       "BIGINT, region VARCHAR(4), roomkey BIGINT, tmCreate TEXT, tmEnd TEXT, tmstart TEXT",
       Field(&models::CreateRoom::Region, "europe"), 1406, true},
      {std::string(kColumns) + ", CHECK (gameid > 0)", Field(&models::CreateRoom::Gameid, "0"),
       4025, true},
      {std::string(kColumns) + ", UNIQUE KEY (recordid)", Field(&models::CreateRoom::Recordid, "1"),
       1062, true},
      {"clubid TINYINT, createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, recordid "
       "BIGINT, region TEXT, roomkey BIGINT, tmCreate TEXT, tmEnd TEXT, tmstart TEXT",
       Field(&models::CreateRoom::Clubid, "1000"), 1264, true},
      {"clubid BIGINT, createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, recordid "
       "BIGINT, region TEXT CHARACTER SET latin1, roomkey BIGINT, tmCreate TEXT, tmEnd TEXT, "
       "tmstart TEXT",
       Field(&models::CreateRoom::Region, "\xF0\x9F\x98\x80"), 1366, true},
      {"clubid BIGINT, createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, recordid "
       "BIGINT, region TEXT, roomkey BIGINT, tmCreate DATETIME, tmEnd TEXT, tmstart TEXT",
       Field(&models::CreateRoom::TmCreate, "yesterday"), 1292, true},
      {"", {}, 1146, false},
      {"clubid BIGINT", {}, 1054, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ddl);
    // The cases share one table name, so the previous table must go first; for the empty ddl this
    // leaves no table at all.
    Exec("DROP TABLE IF EXISTS create_room");
    if (!c.ddl.empty()) {
      Exec("CREATE TABLE create_room (" + c.ddl + ") DEFAULT CHARSET=utf8mb4");
    }
    // A duplicate needs a row to collide with: this insert stores recordid 1, and the one below
    // repeats it.
    if (c.code == 1062) {
      ASSERT_TRUE(c.room.InsertData().err.ok());  // the first of the two rows
    }
    auto [id, err] = c.room.InsertData();
    EXPECT_EQ(id, -1);
    EXPECT_EQ(err.code(), c.code) << err.message();
    EXPECT_EQ(models::RejectsContent(err), c.content) << err.message();
  }
}

}  // namespace
}  // namespace cr
