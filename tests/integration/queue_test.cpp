// Database::Queue on the process-wide statement queue, at its real pace, against the stack's
// MariaDB.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "platform/sql/mysql/mysql.h"
#include "tests/integration/database_fixture.h"
#include "tests/support/net.h"

namespace cr {
namespace {

using namespace std::chrono_literals;

// A handle on `pool` that lives until the process ends, so that statements still queued when a
// test fails early never run on a destroyed handle (they meet a closed pool instead).
db::Database& LastingHandle(std::shared_ptr<sql::Pool> pool) {
  static auto* handles = new std::deque<db::Database>();
  db::Database& handle = handles->emplace_back();
  handle.DB = std::move(pool);
  return handle;
}

// The test's own database with the table `log`; statements are queued on `queued_`, a lasting
// handle on the fixture's pool.
class QueueTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    Exec("CREATE TABLE log (id BIGINT AUTO_INCREMENT PRIMARY KEY, n BIGINT, seen BIGINT)");
    queued_ = &LastingHandle(db_.DB);
  }

  // The rows of `log` as "n/seen" in insertion order, once there are `n` of them (or what there is
  // when 15 seconds have passed).
  std::vector<std::string> WaitForRows(std::size_t n) {
    std::vector<std::string> rows;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    do {
      rows.clear();
      auto [cursor, err] = db_.Query("SELECT n, seen FROM log ORDER BY id");
      EXPECT_TRUE(err.ok()) << err.message();
      while (err.ok() && cursor.Next()) {
        std::int64_t value = 0, seen = 0;
        EXPECT_TRUE(cursor.Scan(value, seen).ok());
        rows.push_back(fmt::format("{}/{}", value, seen));
      }
      if (rows.size() >= n) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return rows;
  }

  db::Database* queued_ = nullptr;
};

TEST_F(QueueTest, StatementsRunInQueueOrderEachAfterThePreviousReturned) {
  // Each statement records how many rows it found committed; the first ones take a while, so a
  // statement started before its predecessor had finished would see too few.
  for (int n : {1, 2, 3}) {
    queued_->Queue(
        "INSERT INTO log (n, seen) SELECT ?, (SELECT COUNT(*) FROM log) FROM DUAL WHERE SLEEP(?) = "
        "0",
        {n, n < 3 ? 0.3 : 0.0});
  }
  EXPECT_EQ(WaitForRows(3), (std::vector<std::string>{"1/0", "2/1", "3/2"}));
}

TEST_F(QueueTest, FailuresAreDiscardedAndTheNextStatementRuns) {
  auto [pool, err] = sql::Pool::Open(sql::mysql::kDriverName,
                                     fmt::format("{}:{}@tcp(127.0.0.1:{})/x", env_.mysql_user,
                                                 env_.mysql_password, testing::ClosedPort()));
  ASSERT_TRUE(err.ok()) << err.message();
  db::Database& unreachable = LastingHandle(pool);
  ASSERT_FALSE(unreachable.Exec("SELECT 1").err.ok());  // the port is really closed

  queued_->Queue("INSERT INTO log (n, seen) VALUES (?, 0)", {1});
  queued_->Queue("INSERTT INTO log VALUES (1)");
  queued_->Queue("INSERT INTO no_such_table (n) VALUES (?)", {1});
  unreachable.Queue("INSERT INTO log (n, seen) VALUES (?, 0)", {99});
  queued_->Queue("INSERT INTO log (n, seen) VALUES (?, ?)", 2, 7);  // arguments one by one
  EXPECT_EQ(WaitForRows(2), (std::vector<std::string>{"1/0", "2/7"}));
}

}  // namespace
}  // namespace cr
