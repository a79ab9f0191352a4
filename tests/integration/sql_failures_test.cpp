// How the pool and both drivers (MySQL, and ODBC through MariaDB's ODBC driver) classify and
// survive what a real server does to a statement: a connection killed part way through each
// statement path, lock waits and deadlocks, privileges the account lacks. Each pool has one
// connection and never runs its idle check, so a connection that went back to the pool broken is
// met by the very next call.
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

// The failure of a call that used the pool's one connection, and whether the call had read rows
// before it failed.
struct Outcome {
  Error err;
  std::int64_t rows_read = 0;
};

// Reads `rows` to the end; the failure is the query's or the cursor's.
Outcome ReadAll(Result<sql::Rows> query) {
  if (!query.err.ok()) return {query.err};
  Outcome out;
  while (query.value.Next()) ++out.rows_read;
  out.err = query.value.Err();
  return out;
}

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

// Ends connection `id` from a session of its own, once that connection has been running a
// statement containing `marker` for `after` (at once when `marker` is empty), and waits until the
// server has let the connection go.
Error KillConnection(const StackEnv& env, std::int64_t id, std::string_view marker = {},
                     std::chrono::milliseconds after = 0ms) {
  auto [admin, err] = ConnectMysql(env);
  if (!err.ok()) return err;
  if (!marker.empty()) {
    if (Error e = WaitForProcess(admin.get(), id, true, marker, after); !e.ok()) return e;
  }
  if (Error e = MysqlExec(admin.get(), fmt::format("KILL CONNECTION {}", id)); !e.ok()) return e;
  return WaitForProcess(admin.get(), id, false);
}

// A statement path: `run` makes one call that the kill ends and returns its outcome. `kill`
// ends the pool's connection at the moment the path chooses.
struct Path {
  const char* name;
  bool bulk;   // sends rows together, which only the MySQL driver does
  bool reads;  // reads rows, which the MySQL driver streams: the kill comes after the first
  std::function<Outcome(db::Database& db, const std::function<void()>& kill_now,
                        const std::function<std::jthread(const char* marker)>& kill_during)>
      run;
};

// Rows wide enough that the server flushes them as it goes, slow enough that it is still sending
// when the kill arrives.
constexpr const char* kSlowRows =
    "SELECT seq, REPEAT('x', 4000) AS pad, SLEEP(0.002) AS z FROM seq_1_to_5000 /*slow_rows*/";

const Path kPaths[] = {
    {"rows without arguments", false, true,
     [](db::Database& db, auto&, auto& kill_during) {
       std::jthread killer = kill_during("slow_rows");
       return ReadAll(db.Query(kSlowRows));
     }},
    {"rows with arguments", false, true,
     [](db::Database& db, auto&, auto& kill_during) {
       std::jthread killer = kill_during("slow_rows");
       return ReadAll(db.Query(std::string(kSlowRows) + " WHERE seq > ?", 0));
     }},
    {"exec without arguments", false, false,
     [](db::Database& db, auto&, auto& kill_during) {
       std::jthread killer = kill_during("slow_exec");
       return Outcome{db.Exec("UPDATE t SET v = SLEEP(5) /*slow_exec*/").err};
     }},
    {"exec with arguments", false, false,
     [](db::Database& db, auto&, auto& kill_during) {
       std::jthread killer = kill_during("slow_exec");
       return Outcome{db.Exec("UPDATE t SET v = SLEEP(?) WHERE id > ? /*slow_exec*/", 5, 0).err};
     }},
    {"exec with arguments of a statement that returns rows", false, false,
     [](db::Database& db, auto&, auto& kill_during) {
       std::jthread killer = kill_during("slow_rows");
       return Outcome{db.Exec(std::string(kSlowRows) + " WHERE seq > ?", 0).err};
     }},
    {"rows sent together", true, false,
     [](db::Database& db, auto&, auto& kill_during) {
       auto [lease, err] = db.DB->Take();
       if (!err.ok()) return Outcome{err};
       std::jthread killer = kill_during("slow_bulk");
       const sql::Value args[] = {10, 5, 11, 5, 12, 5};
       return Outcome{
           lease->ExecRows("INSERT INTO t (id, v) VALUES (?, SLEEP(?)) /*slow_bulk*/", args, 3)
               .err};
     }},
    {"transaction on a lease", false, false,
     [](db::Database& db, auto&, auto& kill_during) {
       auto [lease, err] = db.DB->Take();
       if (!err.ok()) return Outcome{err};
       if (Error begin = lease->Exec("BEGIN", {}).err; !begin.ok()) return Outcome{begin};
       const sql::Value row[] = {20, 1};
       if (Error insert = lease->Exec("INSERT INTO t (id, v) VALUES (?, ?)", row).err;
           !insert.ok()) {
         return Outcome{insert};
       }
       std::jthread killer = kill_during("slow_txn");
       const sql::Value args[] = {5, 0};
       return Outcome{lease->Exec("UPDATE t SET v = SLEEP(?) WHERE id > ? /*slow_txn*/", args).err};
     }},
    {"rows with arguments on a lease", false, true,
     [](db::Database& db, auto&, auto& kill_during) {
       auto [lease, err] = db.DB->Take();
       if (!err.ok()) return Outcome{err};
       std::jthread killer = kill_during("slow_rows");
       const sql::Value args[] = {0};
       auto [cursor, query_err] = lease->Query(std::string(kSlowRows) + " WHERE seq > ?", args);
       if (!query_err.ok()) return Outcome{query_err};
       Outcome out;
       std::vector<sql::Value> row;
       while (cursor->Next(row, out.err)) ++out.rows_read;
       if (Error close = cursor->Close(); out.err.ok()) out.err = close;
       return out;
     }},
    {"statement prepared after the loss", false, false,
     [](db::Database& db, auto& kill_now, auto&) {
       auto [lease, err] = db.DB->Take();
       if (!err.ok()) return Outcome{err};
       kill_now();
       const sql::Value args[] = {3};
       return Outcome{lease->Exec("UPDATE t SET v = ? /*prepared_now*/", args).err};
     }},
    // A later call that the driver rejects before sending anything (two arguments for one
    // placeholder; over ODBC first a text that is not UTF-8) leaves the connection lost.
    {"cached statement, then a call rejected, after the loss", false, false,
     [](db::Database& db, auto& kill_now, auto&) {
       auto [lease, err] = db.DB->Take();
       if (!err.ok()) return Outcome{err};
       const sql::Value args[] = {4};
       if (Error first = lease->Exec("UPDATE t SET v = ? /*cached*/", args).err; !first.ok()) {
         return Outcome{first};
       }
       kill_now();
       Outcome lost{lease->Exec("UPDATE t SET v = ? /*cached*/", args).err};
       const sql::Value too_many[] = {std::string("a\xFF"), 6};
       if (lease->Exec("UPDATE t SET v = ? /*cached*/", too_many).err.ok()) return Outcome{};
       return lost;
     }},
};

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

// A connection killed part way through each statement path: the call fails with the driver's
// lost-connection error, transient, and the pool of one connection closes that connection, so
// the next call, with or without arguments, runs on a new one. A transaction's work is gone.
TEST_P(SqlFailures, ConnectionKilledPartWay) {
  Exec(db_, "CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  Exec(db_, "INSERT INTO t VALUES (1, 0), (2, 0)");
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    if (path.bulk && odbc()) continue;  // the ODBC driver sends no rows together
    const std::int64_t id = ConnectionId(db_);
    ASSERT_GT(id, 0);
    Error kill_err;
    auto kill_now = [&] { kill_err = KillConnection(env_, id); };
    auto kill_during = [&](const char* marker) {
      return std::jthread([&, marker] { kill_err = KillConnection(env_, id, marker, 200ms); });
    };
    const Outcome out = path.run(db_, kill_now, kill_during);
    ASSERT_TRUE(kill_err.ok()) << kill_err.message();
    EXPECT_FALSE(out.err.ok()) << "the call reported success on a connection killed part way";
    EXPECT_TRUE(out.err.transient()) << out.err.message();
    EXPECT_TRUE(LostConnection(out.err)) << out.err.message();
    if (path.reads && !odbc()) {
      EXPECT_GT(out.rows_read, 0);
    }
    ExpectNextCallsWork(db_);
    EXPECT_NE(ConnectionId(db_), id);
    EXPECT_LE(db_.DB->Stats().open, 1);
  }
  // The kill rolled back the transaction's insert; the bulk insert wrote none of its rows.
  auto [rows, err] = db_.Select("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(rows.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, SqlFailures,
                         ::testing::Values(sql::mysql::kDriverName.data(), "odbc-mariadb"),
                         [](const auto& info) {
                           return std::string(
                               info.param == std::string_view("odbc-mariadb") ? "odbc" : "mysql");
                         });

}  // namespace
}  // namespace cr::testing
