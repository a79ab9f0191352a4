#include "bench/common/setup.h"

#include <cstdlib>

#include <fmt/format.h>

#include "tests/integration/create_room.h"

namespace cr::bench {

namespace {
std::string_view ProgramName() { return program_invocation_short_name; }
}  // namespace

void Die(std::string_view what) {
  fmt::print(stderr, "{}: {}\n", ProgramName(), what);
  std::exit(1);
}

void Check(const Error& err, std::string_view what) {
  if (!err.ok()) Die(fmt::format("{}: {}", what, err.message()));
}

BenchTable OpenBenchTable(const char* env_path, std::string_view name, std::string_view usage) {
  if (!env_path) Die(usage);
  ::setenv("CR_SOURCE_DIR", CR_SOURCE_DIR, 0);
  auto [env, env_err] = testing::ReadStackEnv(env_path);
  Check(env_err, "stack.env");
  auto [database, db_err] = testing::CreateTestDatabase(env, name);
  Check(db_err, "database");
  auto [conn, conn_err] = testing::ConnectMysql(env, database);
  Check(conn_err, "connect");
  Check(testing::CreateRoomTable(conn.get()), "table");
  return {std::move(env), std::move(database), std::move(conn)};
}

}  // namespace cr::bench
