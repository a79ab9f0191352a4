#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "tests/integration/stack.h"

// What every database benchmark does first, each failure ending the program with a message.
namespace cr::bench {

// Writes "<program>: <what>" to standard error and exits with status 1.
[[noreturn]] void Die(std::string_view what);
// Dies with `what` and the failure's message when `err` is a failure.
void Check(const Error& err, std::string_view what);

// The stack, a fresh database of its own and a raw connection to it holding the shipped
// create_room table.
struct BenchTable {
  testing::StackEnv env;
  std::string database;
  testing::MysqlHandle conn;
};

// The build type the benchmarks were compiled with (CMAKE_BUILD_TYPE; "none" when unset).
const char* BuildType();
// CPU time of the calling thread so far, in nanoseconds.
std::int64_t ThreadCpuNs();
// The load averages over 1, 5 and 15 minutes (/proc/loadavg), as "1.23 4.56 7.89".
std::string LoadAverage();

// Reads the stack's addresses from `env_path` (dies with `usage` when it is null), recreates the
// database "t_<name>" with the create_room table and connects to it.
BenchTable OpenBenchTable(const char* env_path, std::string_view name, std::string_view usage);

}  // namespace cr::bench
