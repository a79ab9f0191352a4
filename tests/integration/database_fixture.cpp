/*
 * Gives each test a MariaDB database of its own and a pool over it. SetUp creates the database
 * under a name built from the running suite and test, then opens the pool with the string from
 * MysqlDsn. Exec and Count go through that pool, so they need a completed SetUp.
 */
#include "tests/integration/database_fixture.h"

#include <fmt/format.h>

#include "platform/sql/mysql/mysql.h"

namespace cr::testing {

std::string MysqlDsn(const StackEnv& env, std::string_view database, std::string_view charset,
                     std::string_view password) {
  return fmt::format("{}:{}@tcp({}:{})/{}?charset={}", env.mysql_user,
                     password.empty() ? env.mysql_password : password, env.mysql_host,
                     env.mysql_port, database, charset);
}

void DatabaseTest::SetUp() {
  env_ = Stack();
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto [name, err] =
      CreateTestDatabase(env_, fmt::format("{}_{}", info->test_suite_name(), info->name()));
  ASSERT_TRUE(err.ok()) << err.message();
  database_ = name;
  auto [pool, open_err] = sql::Pool::Open(sql::mysql::kDriverName, MysqlDsn(env_, database_));
  ASSERT_TRUE(open_err.ok()) << open_err.message();
  db_.DB = pool;
}

void DatabaseTest::Exec(std::string_view statement) {
  auto [result, err] = db_.Exec(statement);
  ASSERT_TRUE(err.ok()) << statement << ": " << err.message();
}

// Returning -1 keeps a failed read apart from an empty table's 0. The check is an EXPECT because
// GoogleTest's fatal assertions only work in functions returning void.
std::int64_t DatabaseTest::Count(std::string_view table) {
  std::int64_t n = -1;
  Error err = db_.QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table)).Scan(n);
  EXPECT_TRUE(err.ok()) << err.message();
  return err.ok() ? n : -1;
}

}  // namespace cr::testing
