// Rows per second of the create-room service, end to end (Kafka topic to create_room rows),
// against a raw Connector/C loop that inserts the same rows with one statement prepared once.
//
//   service_bench [stack.env] [messages]
//
// stack.env defaults to $CR_STACK_ENV (scripts/stack start writes it); messages defaults to
// 100000. The benchmark works in its own database "t_bench_service" and a fresh topic of four
// partitions. The raw loop runs before and after the service on the same table and its mean is
// the baseline, so that drift of the server hits both sides alike. The service is timed from its
// start and, apart, from its first row to its last (start-up and the group join left out).
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

[[noreturn]] void Die(std::string_view what) {
  fmt::print(stderr, "service_bench: {}\n", what);
  std::exit(1);
}

void Check(const cr::Error& err, std::string_view what) {
  if (!err.ok()) Die(fmt::format("{}: {}", what, err.message()));
}

// `aggregate` of create_room, e.g. "COUNT(*)".
std::int64_t Rows(MYSQL* m, std::string_view aggregate) {
  auto [rows, err] = cr::testing::MysqlQuery(m, fmt::format("SELECT {} FROM create_room", aggregate));
  Check(err, "count");
  return std::stoll(rows.at(0).at(0).value_or("0"));
}

// The raw loop: the service's statement prepared once, then bound and executed per row with the
// values of CreateRoomMessage(i). Returns rows per second.
double RawRowsPerSecond(MYSQL* m, std::int64_t first, std::int64_t n) {
  static constexpr char kInsert[] =
      "INSERT INTO create_room SET clubid=?,createkey=?,creater=?,gameid=?,hashcode=?,recordid=?,"
      "region=?,roomkey=?,tmCreate=?,tmEnd=?,tmstart=?";
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  if (!stmt || mysql_stmt_prepare(stmt, kInsert, sizeof kInsert - 1) != 0) Die(mysql_error(m));
  long long ints[5];
  std::string texts[6];
  unsigned long lengths[6];
  MYSQL_BIND b[11] = {};
  const int int_at[5] = {0, 2, 3, 5, 7}, text_at[6] = {1, 4, 6, 8, 9, 10};
  const auto start = Clock::now();
  for (std::int64_t i = first; i < first + n; ++i) {
    ints[0] = i;
    ints[1] = i * 3 + 1;
    ints[2] = 7;
    ints[3] = i;
    ints[4] = 100000 + i;
    texts[0] = fmt::format("ck{}", i);
    texts[1] = fmt::format("h{}", i);
    texts[2] = "eu";
    texts[3] = "2024-05-01 10:00:00";
    texts[4] = "2024-05-01 11:00:00";
    texts[5] = "2024-05-01 10:01:00";
    for (int k = 0; k < 5; ++k) {
      b[int_at[k]].buffer_type = MYSQL_TYPE_LONGLONG;
      b[int_at[k]].buffer = &ints[k];
    }
    for (int k = 0; k < 6; ++k) {
      lengths[k] = texts[k].size();
      b[text_at[k]].buffer_type = MYSQL_TYPE_STRING;
      b[text_at[k]].buffer = texts[k].data();
      b[text_at[k]].buffer_length = lengths[k];
      b[text_at[k]].length = &lengths[k];
    }
    if (mysql_stmt_bind_param(stmt, b) != 0 || mysql_stmt_execute(stmt) != 0) {
      Die(mysql_stmt_error(stmt));
    }
  }
  const Seconds took = Clock::now() - start;
  mysql_stmt_close(stmt);
  return n / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_path = argc > 1 ? argv[1] : std::getenv("CR_STACK_ENV");
  if (!env_path) Die("usage: service_bench [stack.env] [messages]");
  const std::int64_t n = argc > 2 ? std::atoll(argv[2]) : 100000;
  ::setenv("CR_SOURCE_DIR", CR_SOURCE_DIR, 0);
  auto [env, env_err] = cr::testing::ReadStackEnv(env_path);
  Check(env_err, "stack.env");
  auto [database, db_err] = cr::testing::CreateTestDatabase(env, "bench_service");
  Check(db_err, "database");
  auto [conn, conn_err] = cr::testing::ConnectMysql(env, database);
  Check(conn_err, "connect");
  MYSQL* m = conn.get();
  Check(cr::testing::CreateRoomTable(m), "table");

  const std::string topic = cr::testing::UniqueName("bench_service");
  Check(cr::testing::CreateTopic(env, topic, 4), "topic");
  std::vector<std::string> values;
  values.reserve(n);
  for (std::int64_t i = 0; i < n; ++i) values.push_back(cr::testing::CreateRoomMessage(i));
  Check(cr::testing::ProduceValues(env, topic, values, std::chrono::minutes(5)), "produce");
  values = {};

  RawRowsPerSecond(m, 0, 1000);  // warm-up: buffer pool, statement path
  const double raw_before = RawRowsPerSecond(m, 0, n);
  Check(cr::testing::MysqlExec(m, "TRUNCATE TABLE create_room"), "truncate");

  const cr::testing::ServiceSetup setup{env, database, env.kafka_brokers, topic, topic};
  const auto start = Clock::now();
  cr::testing::ServiceProcess service(
      "service_bench", {CREATE_ROOM_BINARY, "create-room", cr::testing::ServiceConfig(setup),
                        false, "", ""});
  std::optional<Clock::time_point> first_row;
  std::int64_t at_first = 0;
  for (std::int64_t rows = 0; rows < n;) {
    if (!service.Running()) Die("the service ended:\n" + service.out() + service.err());
    if (Clock::now() - start > std::chrono::minutes(10)) Die("no end in 10 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The highest id is read from the primary key at once, where a count would scan the table
    // and slow the inserts it measures; ids start at 1 after TRUNCATE and have no gaps here.
    rows = Rows(m, "MAX(id)");
    if (!first_row && rows > 0) {
      first_row = Clock::now();
      at_first = rows;
    }
  }
  const auto done = Clock::now();
  const std::int64_t peak_kib = service.PeakRssKiB();
  service.Signal(SIGTERM);
  service.Finish(std::chrono::seconds(30));
  const std::int64_t recorded = Rows(m, "COUNT(*)");

  Check(cr::testing::MysqlExec(m, "TRUNCATE TABLE create_room"), "truncate");
  const double raw_after = RawRowsPerSecond(m, 0, n);
  const double raw = (raw_before + raw_after) / 2;
  const double whole = n / Seconds(done - start).count();
  const double steady = (n - at_first) / Seconds(done - *first_row).count();

  fmt::print("messages {}, topic of 4 partitions, rows recorded {}\n", n, recorded);
  fmt::print("  raw loop, prepared once       {:9.0f} rows/s  (before {:.0f}, after {:.0f})\n",
             raw, raw_before, raw_after);
  fmt::print("  service, from its start       {:9.0f} rows/s  ({:.2f} s)\n", whole,
             Seconds(done - start).count());
  fmt::print("  service, first row to last    {:9.0f} rows/s  ({:.2f} s)\n", steady,
             Seconds(done - *first_row).count());
  fmt::print("  ratio service / raw: from start {:.3f}, first row to last {:.3f}\n", whole / raw,
             steady / raw);
  fmt::print("  service peak RSS (VmHWM)      {:.1f} MiB\n", peak_kib / 1024.0);
  return 0;
}
