#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.h"
#include "tests/integration/stack.h"

namespace cr::testing {

// The connection string of the stack's MariaDB for `database`, in the form the "mysql" driver
// takes; `password` replaces the stack's own when given.
std::string MysqlDsn(const StackEnv& env, std::string_view database,
                     std::string_view charset = "utf8mb4", std::string_view password = {});

// A test on a fresh database of its own, named after the running test, with a Database handle on
// a "mysql" pool over it (closed after the test).
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { db_.Close(); }

  // Runs a statement that must succeed.
  void Exec(std::string_view statement);
  // The number of rows of `table`; -1 (and a test failure) when it can't be read.
  std::int64_t Count(std::string_view table);

  StackEnv env_;
  std::string database_;
  db::Database db_;
};

}  // namespace cr::testing
