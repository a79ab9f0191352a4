/*
 * Prepares a benchmark's database and reads the process and machine figures reported beside its
 * results. Failures go through Check to Die, so callers of OpenBenchTable only ever see a complete
 * BenchTable.
 */
#include "bench/common/setup.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>
#include <fstream>

#include "tests/integration/create_room.h"

namespace cr::bench {

namespace {
std::string_view ProgramName() { return program_invocation_short_name; }
}  // namespace

void Die(std::string_view what) {
  fmt::print(stderr, "{}: {}\n", ProgramName(), what);
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(1);
}

void Check(const Error& err, std::string_view what) {
  if (!err.ok()) Die(fmt::format("{}: {}", what, err.message()));
}

std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

const char* BuildType() { return CR_BUILD_TYPE; }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  // Values that cannot be read print as 0.00 instead of failing the benchmark.
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  return fmt::format("{:.2f} {:.2f} {:.2f}", one, five, fifteen);
}

BenchTable OpenBenchTable(const char* env_path, std::string_view name, std::string_view usage) {
  if (!env_path) Die(usage);
  ::setenv("CR_SOURCE_DIR", CR_SOURCE_DIR, 0);
  auto [env, env_err] = testing::ReadStackEnv(env_path);
  Check(env_err, "stack.env");
  auto [database, db_err] = testing::CreateTestDatabase(env, name);
  Check(db_err, "database");
  // Connects by the name CreateTestDatabase returned, so that step has to come first.
  auto [conn, conn_err] = testing::ConnectMysql(env, database);
  Check(conn_err, "connect");
  Check(testing::CreateRoomTable(conn.get()), "table");
  return {std::move(env), std::move(database), std::move(conn)};
}

}  // namespace cr::bench
