// The game-record connection: pool limits seen from the server, restarts, and login failures.
#include "config/dbconf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sql/mysql/dsn.h"
#include "tests/integration/create_room.h"
#include "tests/integration/stack.h"

namespace cr {
namespace {

using namespace std::chrono_literals;

std::string ConnString(const testing::StackEnv& env, const std::string& database) {
  return config::MySQLConnString(testing::MysqlSettings(env, database));
}

// Connections the server holds on `database`, counted by a separate observer connection.
std::int64_t ServerConnections(MYSQL* observer, const std::string& database) {
  auto [rows, err] = testing::MysqlQuery(
      observer,
      fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='{}'", database));
  EXPECT_TRUE(err.ok()) << err.message();
  return err.ok() && !rows.empty() ? std::stoll(rows[0][0].value_or("-1")) : -1;
}

// Waits until the server's count of connections on `database` settles at `want` (closing a
// connection reaches the server a moment after the client lets it go).
std::int64_t SettlesAt(MYSQL* observer, const std::string& database, std::int64_t want) {
  std::int64_t n = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    n = ServerConnections(observer, database);
    if (n == want) break;
  }
  return n;
}

// The time-out settings reach the driver: the default for 0, none for a negative value, the
// driver's ceiling for more.
TEST(MySQLConnString, TimeOuts) {
  struct Case {
    std::int64_t connect, read, write;
    unsigned want_connect, want_read, want_write;
  } cases[] = {
      {0, 0, 0, 5, 5, 5},
      {1, 30, 2, 1, 30, 2},
      {-1, -5, 0, 0, 0, 5},
      {100000, 86400, 3, 86400, 86400, 3},
  };
  for (const auto& c : cases) {
    config::EntityMysql m{"h:1", "u", "p:@w", "g", "utf8mb4", 0, 0, c.connect, c.read, c.write, ""};
    auto [dsn, err] = sql::mysql::ParseDsn(config::MySQLConnString(m));
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(dsn.password, "p:@w");
    EXPECT_EQ(dsn.charsets, std::vector<std::string>{"utf8mb4"});
    EXPECT_EQ(dsn.connect_timeout, c.want_connect) << c.connect;
    EXPECT_EQ(dsn.read_timeout, c.want_read) << c.read;
    EXPECT_EQ(dsn.write_timeout, c.want_write) << c.write;
  }
}

TEST(InitMySQL, PoolLimitsSeenFromTheServer) {
  const testing::StackEnv env = testing::Stack();
  auto [observer, observer_err] = testing::ConnectMysql(env);  // on the stack's own database
  ASSERT_TRUE(observer_err.ok()) << observer_err.message();

  constexpr int kCallers = 16;
  struct Case {
    std::int64_t max_open, max_idle;
    std::int64_t want_open, want_idle;  // want_open: connections open at once
  } cases[] = {
      {10, 5, 10, 5},
      {5, 20, 5, 5},
      {10, 0, kCallers, 0},
      {0, 5, kCallers, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("max_open {} max_idle {}", c.max_open, c.max_idle));
    auto [database, db_err] = testing::CreateTestDatabase(
        env, fmt::format("InitMySQL_limits_{}_{}", c.max_open, c.max_idle));
    ASSERT_TRUE(db_err.ok()) << db_err.message();
    db::Database handle;
    ASSERT_TRUE(config::initMySQL(handle, ConnString(env, database), c.max_open, c.max_idle).ok());

    std::atomic<int> failures = 0;
    std::atomic<int> running = kCallers;
    std::int64_t most = 0;
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
          if (!handle.Exec("DO SLEEP(0.6)").err.ok()) ++failures;
          --running;
        });
      }
      while (running > 0) {
        most = std::max(most, ServerConnections(observer.get(), database));
        std::this_thread::sleep_for(20ms);
      }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(most, c.want_open);
    EXPECT_EQ(SettlesAt(observer.get(), database, c.want_idle), c.want_idle);
    handle.Close();
  }
}

TEST(InitMySQLZhanJi, PublishesTheHandleEvenWhenThePingFails) {
  const testing::StackEnv env = testing::Stack();
  config::EntityMysql m;
  m.UserName = env.mysql_user;
  m.Password = "not-the-password";
  m.Addr = fmt::format("{}:{}", env.mysql_host, env.mysql_port);
  Error err = config::InitMySQLZhanJi(config::MySQLConnString(m), 10, 5);
  EXPECT_EQ(err.code(), 1045);
  ASSERT_NE(config::MySQLZhanJi, nullptr);
  EXPECT_NE(config::MySQLZhanJi->DB, nullptr);  // the pool is kept
  EXPECT_TRUE(config::MySQLZhanJi->Type.empty());

  m.Password = env.mysql_password;
  ASSERT_TRUE(config::InitMySQLZhanJi(config::MySQLConnString(m), 10, 5).ok());
  std::int64_t one = 0;
  EXPECT_TRUE(config::MySQLZhanJi->QueryRow("SELECT ?", 1).Scan(one).ok());
  EXPECT_EQ(one, 1);
}

// A private server, restarted under an open pool: the first statement afterwards succeeds.
TEST(Pool, FirstStatementAfterARestartSucceeds) {
  testing::ScopedStack stack(testing::PrivateStackDir(), "mysql");
  ASSERT_TRUE(stack.status().ok()) << stack.status().message();
  const testing::StackEnv& env = stack.env();
  db::Database handle;
  ASSERT_TRUE(config::initMySQL(handle, ConnString(env, env.mysql_database), 4, 4).ok());
  ASSERT_TRUE(handle.Exec("CREATE TABLE r (k INT)").err.ok());
  // Two idle connections, one with the prepared statement cached.
  {
    auto [held, err] = handle.Query("SELECT 1");
    ASSERT_TRUE(err.ok());
    ASSERT_TRUE(handle.Insert("INSERT INTO r SET k=?", 1).err.ok());
  }

  ASSERT_TRUE(stack.Run("mysql-stop").ok());
  ASSERT_TRUE(stack.Run("mysql-start").ok());

  auto [id, err] = handle.Insert("INSERT INTO r SET k=?", 2);
  EXPECT_TRUE(err.ok()) << err.message();
  std::int64_t rows = 0;
  ASSERT_TRUE(handle.QueryRow("SELECT COUNT(*) FROM r").Scan(rows).ok());
  EXPECT_EQ(rows, 2);  // the statement ran once
}

// A server that is down: the failure is the client's connect error, transient.
TEST(Pool, ServerDownIsAConnectFailure) {
  testing::ScopedStack stack(testing::PrivateStackDir(), "mysql");
  ASSERT_TRUE(stack.status().ok()) << stack.status().message();
  ASSERT_TRUE(stack.Run("mysql-stop").ok());
  db::Database handle;
  Error err = config::initMySQL(handle, ConnString(stack.env(), "x"), 0, 0);
  EXPECT_EQ(err.code(), 2002);
  EXPECT_TRUE(err.transient());
  EXPECT_EQ(err.message().find(stack.env().mysql_password), std::string::npos);
}

}  // namespace
}  // namespace cr
