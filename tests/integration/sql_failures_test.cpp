// How the pool and both drivers (MySQL, and ODBC through MariaDB's ODBC driver) classify and
// survive what a real server does to a statement: lock waits and deadlocks, privileges the
// account lacks. Each pool has one connection and never runs its idle check, so a connection that
// went back to the pool broken is met by the very next call.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "platform/sql/mysql/mysql.h"
#include "tests/integration/database_fixture.h"
#include "tests/integration/odbc.h"

namespace cr::testing {
namespace {

using namespace std::chrono_literals;

// Waits until connection `id` has been running a statement containing `marker` for `after`
// (`present`), or until the server has no connection `id` any more (not `present`, with an empty
// marker). Bounded: gives up after 20 s.
Error WaitForProcess(MYSQL* admin, std::int64_t id, bool present, std::string_view marker = {},
                     std::chrono::milliseconds after = 0ms) {
  const std::string query =
      fmt::format("SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = {}", id) +
      (marker.empty()
           ? std::string()
           : fmt::format(" AND INFO LIKE '%{}%' AND TIME_MS >= {}", marker, after.count()));
  for (int i = 0; i < 2000; ++i) {
    auto [rows, err] = MysqlQuery(admin, query);
    if (!err.ok()) return err;
    if (rows.empty() != present) return Error();
    std::this_thread::sleep_for(10ms);
  }
  return Error(fmt::format("timed out waiting for: {}", query));
}

class SqlFailures : public ::testing::TestWithParam<const char*> {
 protected:
  bool odbc() const { return std::string_view(GetParam()) != sql::mysql::kDriverName; }

  void SetUp() override {
    UseMariaDbOdbc();
    env_ = Stack();
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto [name, err] = CreateTestDatabase(env_, fmt::format("sqlf_{}", info->name()));
    ASSERT_TRUE(err.ok()) << err.message();
    database_ = name;
    db_.DB = OpenPool();
    ASSERT_TRUE(db_.DB);
  }
  void TearDown() override { db_.Close(); }

  // A pool of one connection on the test's database that never asks an idle connection whether
  // the server dropped it.
  std::shared_ptr<sql::Pool> OpenPool(std::string_view user = {}, std::string_view password = {}) {
    StackEnv env = env_;
    if (!user.empty()) env.mysql_user = user;
    auto [pool, err] =
        sql::Pool::Open(GetParam(), odbc() ? OdbcConnectionString(env, database_, password)
                                           : MysqlDsn(env, database_, "utf8mb4", password));
    EXPECT_TRUE(err.ok()) << err.message();
    if (!pool) return nullptr;
    pool->SetMaxOpenConns(1);
    pool->SetIdleCheckAfter(24h);
    return pool;
  }

  void Exec(db::Database& db, std::string_view statement) {
    auto [result, err] = db.Exec(statement);
    ASSERT_TRUE(err.ok()) << statement << ": " << err.message();
  }

  // The server's id of the pool's one connection.
  std::int64_t ConnectionId(db::Database& db) {
    std::int64_t id = 0;
    Error err = db.QueryRow("SELECT CONNECTION_ID()").Scan(id);
    EXPECT_TRUE(err.ok()) << err.message();
    return id;
  }

  // The next calls on the pool, without and with arguments, succeed.
  void ExpectNextCallsWork(db::Database& db) {
    std::int64_t n = 0;
    Error text = db.QueryRow("SELECT 8").Scan(n);
    EXPECT_TRUE(text.ok()) << "without arguments: " << text.message();
    EXPECT_EQ(n, 8);
    Error prepared = db.QueryRow("SELECT ?", 7).Scan(n);
    EXPECT_TRUE(prepared.ok()) << "with arguments: " << prepared.message();
    EXPECT_EQ(n, 7);
    Error exec = db.Exec("UPDATE t SET v = ? WHERE id = ?", 1, 1).err;
    EXPECT_TRUE(exec.ok()) << "exec with arguments: " << exec.message();
  }

  // The driver's lost-connection failure: the client's 2006 or 2013, or the server's 1927 sent
  // as it closes the connection; over ODBC SQLSTATE 08S01 or 08003.
  bool LostConnection(const Error& err) const {
    if (odbc()) {
      return err.message().find("[08S01]") != std::string::npos ||
             err.message().find("[08003]") != std::string::npos;
    }
    return err.code() == 2006 || err.code() == 2013 || err.code() == 1927;
  }

  StackEnv env_;
  std::string database_;
  db::Database db_;
};

// A statement that waits too long for another session's row lock, and one chosen to end a
// deadlock, fail transient (trying again may succeed once the other session is done), with the
// server's number, and the pool keeps the connection: the next call runs on the same one.
TEST_P(SqlFailures, LockWaitAndDeadlockAreTransientAndKeepTheConnection) {
  Exec(db_, "CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  Exec(db_, "INSERT INTO t VALUES (1, 0), (2, 0)");
  db::Database other;
  other.DB = OpenPool();
  ASSERT_TRUE(other.DB);
  auto [holder, take_err] = other.DB->Take();
  ASSERT_TRUE(take_err.ok()) << take_err.message();
  ASSERT_TRUE(holder->Exec("BEGIN", {}).err.ok());
  ASSERT_TRUE(holder->Exec("UPDATE t SET v = 1 WHERE id = 1", {}).err.ok());

  Exec(db_, "SET SESSION innodb_lock_wait_timeout = 1");
  const std::int64_t id = ConnectionId(db_);
  for (bool with_args : {true, false}) {
    SCOPED_TRACE(with_args ? "lock wait, with arguments" : "lock wait, without arguments");
    Error err = with_args ? db_.Exec("UPDATE t SET v = ? WHERE id = ?", 2, 1).err
                          : db_.Exec("UPDATE t SET v = 2 WHERE id = 1").err;
    EXPECT_EQ(err.code(), 1205) << err.message();
    EXPECT_TRUE(err.transient()) << err.message();
    EXPECT_FALSE(err.privilege());
    EXPECT_EQ(ConnectionId(db_), id);
  }

  // The pool's connection takes row 2 and waits for row 1, which the other session holds and
  // asks for row 2: one of the two is rolled back.
  auto [taker, lease_err] = db_.DB->Take();
  ASSERT_TRUE(lease_err.ok()) << lease_err.message();
  ASSERT_TRUE(taker->Exec("SET SESSION innodb_lock_wait_timeout = 20", {}).err.ok());
  ASSERT_TRUE(taker->Exec("BEGIN", {}).err.ok());
  ASSERT_TRUE(taker->Exec("UPDATE t SET v = 3 WHERE id = 2", {}).err.ok());
  Error waiting;
  {
    std::jthread wait([&] {
      const sql::Value args[] = {3, 1};
      waiting = taker->Exec("UPDATE t SET v = ? WHERE id = ? /*deadlock*/", args).err;
    });
    auto [admin, admin_err] = ConnectMysql(env_);
    ASSERT_TRUE(admin_err.ok()) << admin_err.message();
    ASSERT_TRUE(WaitForProcess(admin.get(), id, true, "deadlock").ok());
    const sql::Value args[] = {4, 2};
    Error closing = holder->Exec("UPDATE t SET v = ? WHERE id = ?", args).err;
    wait.join();
    const Error& victim = waiting.ok() ? closing : waiting;
    EXPECT_TRUE(waiting.ok() != closing.ok()) << waiting.message() << " / " << closing.message();
    EXPECT_EQ(victim.code(), 1213) << victim.message();
    EXPECT_TRUE(victim.transient()) << victim.message();
    EXPECT_FALSE(victim.privilege());
  }
  ASSERT_TRUE(taker->Exec("ROLLBACK", {}).err.ok());
  ASSERT_TRUE(holder->Exec("ROLLBACK", {}).err.ok());
  taker.Release();
  holder.Release();
  EXPECT_EQ(ConnectionId(db_), id);
  other.Close();
}

// Privileges the account lacks, at login and per statement, with and without arguments, are
// marked as such, permanent; other failures of the same account are not.
TEST_P(SqlFailures, PrivilegeErrorsAreMarked) {
  Exec(db_, "CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  auto [admin, admin_err] = ConnectMysqlAsAdmin(env_);
  ASSERT_TRUE(admin_err.ok()) << admin_err.message();
  const std::string user = fmt::format("cr_priv_{}", odbc() ? "odbc" : "mysql");
  const std::string account = fmt::format("'{}'@'127.0.0.1'", user);
  for (const std::string& sql :
       {fmt::format("DROP USER IF EXISTS {}", account),
        fmt::format("CREATE USER {} IDENTIFIED BY 'priv-password'", account),
        fmt::format("GRANT SELECT (id) ON {}.t TO {}", database_, account)}) {
    ASSERT_TRUE(MysqlExec(admin.get(), sql).ok()) << sql;
  }
  db::Database limited;
  limited.DB = OpenPool(user, "priv-password");
  ASSERT_TRUE(limited.DB);
  struct Case {
    const char* statement;
    sql::Args args;
    int code;  // 0: success
    bool privilege;
  } cases[] = {
      {"INSERT INTO t VALUES (?, ?)", {1, 2}, 1142, true},
      {"INSERT INTO t VALUES (1, 2)", {}, 1142, true},
      {"SELECT v FROM t WHERE id = ?", {1}, 1143, true},
      {"FLUSH TABLES", {}, 1227, true},
      {"SELECT id FROM t WHERE id = ?", {1}, 0, false},
      {"SELEC id FROM t", {}, 1064, false},
      {"SELECT id FROM t WHERE id = (SELECT 1 UNION SELECT 2)", {}, 1242, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Error err = limited.Select(c.statement, c.args).err;
    EXPECT_EQ(err.code(), c.code) << err.message();
    EXPECT_EQ(err.privilege(), c.privilege) << err.message();
    if (c.privilege) {
      EXPECT_EQ(err.kind(), ErrorKind::kPermanent) << err.message();
    }
  }
  limited.Close();

  struct Login {
    const char* name;
    std::string user, password;
    int code;
  } logins[] = {
      {"wrong password", user, "not-the-password", 1045},
      {"database not granted", user, "priv-password", 1044},
  };
  ASSERT_TRUE(
      MysqlExec(admin.get(), fmt::format("REVOKE SELECT (id) ON {}.t FROM {}", database_, account))
          .ok());
  for (const Login& l : logins) {
    SCOPED_TRACE(l.name);
    db::Database login;
    login.DB = OpenPool(l.user, l.password);
    ASSERT_TRUE(login.DB);
    Error err = login.DB->Ping();
    EXPECT_EQ(err.code(), l.code) << err.message();
    EXPECT_TRUE(err.privilege()) << err.message();
    EXPECT_FALSE(err.transient()) << err.message();
    EXPECT_EQ(err.message().find("not-the-password"), std::string::npos) << err.message();
    login.Close();
  }
  ASSERT_TRUE(MysqlExec(admin.get(), fmt::format("DROP USER {}", account)).ok());
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, SqlFailures,
                         ::testing::Values(sql::mysql::kDriverName.data(), "odbc-mariadb"),
                         [](const auto& info) {
                           return std::string(
                               info.param == std::string_view("odbc-mariadb") ? "odbc" : "mysql");
                         });

}  // namespace
}  // namespace cr::testing
