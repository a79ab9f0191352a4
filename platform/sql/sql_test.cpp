#include "platform/sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/scripted_driver.h"

namespace cr::sql {
namespace {

// A scripted driver whose statements fail as a test tells them to; it shows what the pool does
// with each outcome without a server. Its record of statements holds those that reached the
// "server". "EMPTY" has no rows; any other query has the rows (0, "OK") and (1, "second"); an
// Exec's last-insert id is its number of arguments.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_->Respond([this](std::string_view statement, std::span<const Value> args) {
      cr::testing::Script s;
      s.health = next_failure_.exchange(driver::Health::kUsable);
      if (s.health != driver::Health::kUsable) {
        s.query_error = Error::Transient("lost", 2013);
        return s;
      }
      s.exec = ExecResult({static_cast<std::int64_t>(args.size()), Error()}, {1, Error()});
      s.columns = {"status", "message"};
      if (statement != "EMPTY") s.rows = {{0, Bytes{"OK"}}, {1, Bytes{"second"}}};
      return s;
    });
    driver_->OnConnect([](std::string_view dsn) {
      return dsn == "down" ? Error::Transient("refused", 2003) : Error();
    });
    driver::Register("fake", driver_);
    auto [pool, err] = Pool::Open("fake", "dsn");
    ASSERT_TRUE(err.ok());
    pool_ = pool;
  }
  std::size_t executed() const { return driver_->sent().size(); }

  std::shared_ptr<cr::testing::ScriptedDriver> driver_ =
      std::make_shared<cr::testing::ScriptedDriver>();
  // The next statement on any connection fails this way (kUsable: succeeds).
  std::atomic<driver::Health> next_failure_ = driver::Health::kUsable;
  std::shared_ptr<Pool> pool_;
};

TEST(PoolOpen, UnknownDriverOnlyFailure) {
  auto [pool, err] = Pool::Open("no-such-driver", "x");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(pool, nullptr);
  EXPECT_NE(err.message().find("no-such-driver"), std::string::npos);
}

TEST_F(PoolTest, OpenConnectsNothingAndConnectFailureIsReturned) {
  auto [down, err] = Pool::Open("fake", "down");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(driver_->connects(), 0);
  Error ping = down->Ping();
  EXPECT_EQ(ping.code(), 2003);
  EXPECT_EQ(down->Stats().open, 0);
}

TEST_F(PoolTest, RetriesOnlyWhatNeverLeft) {
  struct Case {
    driver::Health failure;
    bool ok;
    int executed;
  } cases[] = {
      {driver::Health::kUsable, true, 1},
      {driver::Health::kBrokenBeforeSend, true, 1},  // moved to a fresh connection
      {driver::Health::kBroken, false, 1},           // may have run: never sent again
  };
  for (const auto& c : cases) {
    const std::size_t executed_before = executed();
    next_failure_ = c.failure;
    auto [result, err] = pool_->Exec("INSERT", Args{1, 2});
    EXPECT_EQ(err.ok(), c.ok);
    EXPECT_EQ(executed() - executed_before, static_cast<std::size_t>(c.executed));
    if (c.ok) {
      EXPECT_EQ(result.LastInsertId().value, 2);
    }
  }
  // Broken connections were discarded, not kept idle.
  EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);
}

TEST_F(PoolTest, DroppedIdleConnectionsAreReplaced) {
  pool_->SetIdleCheckAfter(std::chrono::nanoseconds(0));
  ASSERT_TRUE(pool_->Exec("x").err.ok());
  EXPECT_EQ(driver_->connects(), 1);
  driver_->SetIdleAlive(false);
  ASSERT_TRUE(pool_->Exec("x").err.ok());
  EXPECT_EQ(driver_->connects(), 2);
  EXPECT_EQ(driver_->closed(), 1);
  EXPECT_EQ(executed(), 2u);
}

// A connection back for less than the check's threshold is reused without asking the driver.
TEST_F(PoolTest, RecentlyReturnedConnectionsAreNotChecked) {
  pool_->SetIdleCheckAfter(std::chrono::hours(1));
  ASSERT_TRUE(pool_->Exec("x").err.ok());
  driver_->SetIdleAlive(false);
  ASSERT_TRUE(pool_->Exec("x").err.ok());
  EXPECT_EQ(driver_->connects(), 1);
  EXPECT_EQ(driver_->closed(), 0);
}

// A lease that asks for autocommit off switches its connection once; the connection goes back
// so and is reused so by the next such lease, while any other call switches it back on first. A
// switch that finds the connection lost moves the lease, or the call, to a new connection.
TEST_F(PoolTest, AutocommitOffStaysWithTheConnectionUntilAnotherCallNeedsItOn) {
  const auto statements = [&] {
    std::vector<std::string> out;
    for (const auto& s : driver_->sent()) out.push_back(s.statement);
    return out;
  };
  for (int i = 0; i < 2; ++i) {
    auto [lease, err] = pool_->Take(false, false);
    ASSERT_TRUE(err.ok());
    EXPECT_FALSE(lease->autocommit());
    ASSERT_TRUE(lease->Exec("write", {}).err.ok());
  }
  ASSERT_TRUE(pool_->Exec("plain").err.ok());
  {
    auto [lease, err] = pool_->Take();
    ASSERT_TRUE(err.ok());
    EXPECT_TRUE(lease->autocommit());
  }
  EXPECT_EQ(statements(), (std::vector<std::string>{"SET autocommit=0", "write", "write",
                                                    "SET autocommit=1", "plain"}));
  EXPECT_EQ(driver_->connects(), 1);

  next_failure_ = driver::Health::kBrokenBeforeSend;
  {
    auto [lease, err] = pool_->Take(false, false);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_FALSE(lease->autocommit());
  }
  EXPECT_EQ(driver_->connects(), 2);
  EXPECT_EQ(pool_->Stats().open, 1);
  next_failure_ = driver::Health::kBrokenBeforeSend;
  ASSERT_TRUE(pool_->Exec("moved on").err.ok());
  EXPECT_EQ(statements().back(), "moved on");
  EXPECT_EQ(driver_->connects(), 3);
}

// The session setup runs once on each connection opened after it is set, before the call's own
// statement; connections opened before it are not reused, and a failed setup fails the call
// without sending it.
TEST_F(PoolTest, SessionSetupRunsOnceOnEveryNewConnection) {
  const auto statements = [&] {
    std::vector<std::string> out;
    for (const auto& s : driver_->sent()) out.push_back(s.statement);
    return out;
  };
  ASSERT_TRUE(pool_->Exec("before").err.ok());
  pool_->SetSessionSetup("SET a");
  EXPECT_EQ(driver_->closed(), 1);
  EXPECT_EQ(pool_->Stats().open, 0);
  ASSERT_TRUE(pool_->Exec("first").err.ok());
  ASSERT_TRUE(pool_->Exec("again").err.ok());
  EXPECT_EQ(driver_->connects(), 2);
  EXPECT_EQ(statements(), (std::vector<std::string>{"before", "SET a", "first", "again"}));

  pool_->SetSessionSetup("SET b");
  next_failure_ = driver::Health::kBroken;
  const Error err = pool_->Exec("refused").err;
  EXPECT_EQ(err.code(), 2013);
  EXPECT_EQ(pool_->Stats().open, 0);
  EXPECT_EQ(statements().back(), "SET b");
  ASSERT_TRUE(pool_->Exec("after").err.ok());
  EXPECT_EQ(statements(), (std::vector<std::string>{"before", "SET a", "first", "again", "SET b",
                                                    "SET b", "after"}));
}

TEST_F(PoolTest, OpenLimitQueuesWaitersAndIdleLimitFollowsIt) {
  pool_->SetMaxIdleConns(20);
  pool_->SetMaxOpenConns(3);
  constexpr int kThreads = 8;
  std::atomic<int> failures = 0;
  std::atomic<std::int64_t> max_open = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          if (!pool_->Exec("x").err.ok()) ++failures;
          std::int64_t open = pool_->Stats().open;
          for (auto seen = max_open.load();
               open > seen && !max_open.compare_exchange_weak(seen, open);) {
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LE(max_open, 3);
  EXPECT_EQ(executed(), static_cast<std::size_t>(kThreads * 200));

  {
    Rows held[3];
    for (Rows& r : held) r = std::move(pool_->Query("SELECT").value);
    EXPECT_EQ(pool_->Stats().open, 3);
  }
  EXPECT_EQ(pool_->Stats().idle, 3);  // 20 lowered to the open limit
  pool_->SetMaxOpenConns(2);
  EXPECT_EQ(pool_->Stats().idle, 2);
  EXPECT_EQ(pool_->Stats().open, 2);
}

TEST_F(PoolTest, NoIdleMeansEveryCallConnects) {
  pool_->SetMaxIdleConns(0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool_->Exec("x").err.ok());
  EXPECT_EQ(driver_->connects(), 3);
  EXPECT_EQ(pool_->Stats().open, 0);
}

TEST_F(PoolTest, CloseRefusesLaterCallsWakesWaitersAndClosesReturnedLeases) {
  pool_->SetMaxOpenConns(1);
  auto [rows, err] = pool_->Query("SELECT");  // holds the only connection
  ASSERT_TRUE(err.ok());
  Error waiter_err;
  std::jthread waiter([&] { waiter_err = pool_->Exec("x").err; });
  while (pool_->Stats().waiting == 0) std::this_thread::yield();

  EXPECT_TRUE(pool_->Close().ok());
  waiter.join();
  EXPECT_EQ(waiter_err.message(), "sql: pool is closed");
  EXPECT_TRUE(pool_->Close().ok());
  EXPECT_EQ(pool_->Exec("x").err.message(), "sql: pool is closed");
  EXPECT_EQ(pool_->Ping().message(), "sql: pool is closed");
  std::int64_t n = 0;
  EXPECT_EQ(pool_->QueryRow("x").Scan(n).message(), "sql: pool is closed");

  EXPECT_EQ(driver_->closed(), 0);
  EXPECT_TRUE(rows.Next());  // a cursor already open still reads
  EXPECT_TRUE(rows.Close().ok());
  EXPECT_EQ(driver_->closed(), 1);
  EXPECT_EQ(pool_->Stats().open, 0);
}

TEST_F(PoolTest, RowScanReadsFirstRowOnly) {
  std::int64_t status = 0;
  std::string message;
  EXPECT_TRUE(pool_->QueryRow("SELECT").Scan(status, message).ok());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(message, "OK");
  EXPECT_EQ(pool_->QueryRow("EMPTY").Scan(status, message).message(), "sql: no rows in result set");
  EXPECT_FALSE(pool_->QueryRow("SELECT").Scan(status).ok());  // two columns, one destination
  EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);        // every cursor gave its lease back
}

}  // namespace
}  // namespace cr::sql
