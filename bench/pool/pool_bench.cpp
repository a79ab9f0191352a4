// Rows per second of Database::Insert against two raw Connector/C loops on the same table
// (bench/common): (a) the statement prepared once and executed per row, (b) prepared and closed
// per row.
//
//   pool_bench [stack.env] [rows per round] [rounds]
//
// stack.env defaults to $CR_STACK_ENV; the benchmark works in its own database "t_bench_pool" on
// the shipped create_room table. Rounds interleave the three loops so that drift of the server
// and of the machine's load hits them alike; the figures are medians over rounds. Beside the
// rates it gives the calling thread's CPU time per row, the client-side cost of each loop, which
// the server's commit time does not blur.
#include <time.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/raw_insert.h"
#include "bench/common/setup.h"
#include "db/db.h"
#include "platform/sql/mysql/mysql.h"
#include "tests/integration/create_room.h"
#include "tests/integration/database_fixture.h"

namespace {

using cr::bench::RawInsert;

using cr::bench::Check;
using cr::bench::Die;

}  // namespace

int main(int argc, char** argv) {
  const long long rows = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  auto [env, database, conn] =
      cr::bench::OpenBenchTable(argc > 1 ? argv[1] : std::getenv("CR_STACK_ENV"), "bench_pool",
                                "usage: pool_bench [stack.env] [rows per round] [rounds]");

  cr::db::Database db;
  auto [pool, open_err] = cr::sql::Pool::Open(
      cr::sql::mysql::kDriverName,
      cr::testing::MysqlDsn(env, database));
  Check(open_err, "pool");
  db.DB = pool;

  RawInsert once(conn.get(), RawInsert::Mode::kPreparedOnce);
  Check(once.status(), "prepare");
  RawInsert per_row(conn.get(), RawInsert::Mode::kPreparedPerRow);
  struct Side {
    const char* name;
    std::function<cr::Error(std::int64_t)> insert;
    std::vector<double> rates;
    std::vector<double> cpu_us;  // the calling thread's CPU time per row, per round
  };
  Side sides[] = {
      {"(a) raw, prepared once", [&](std::int64_t i) { return once.Insert(i); }, {}, {}},
      {"(b) raw, prepared per row", [&](std::int64_t i) { return per_row.Insert(i); }, {}, {}},
      {"Database::Insert", [&](std::int64_t i) {
         const cr::bench::RoomRow v(i);
         auto [id, err] = db.Insert(cr::bench::kInsertCreateRoom, v.clubid, v.createkey, v.creater,
                                    v.gameid, v.hashcode, v.recordid, v.region, v.roomkey,
                                    v.tm_create, v.tm_end, v.tm_start);
         if (err.ok() && id <= 0) return cr::Error("no insert id");
         return err;
       }, {}, {}},
  };

  // Every path warmed up once (connections, statement caches, buffer pool), then the rounds,
  // each side's turn moving one place along per round so that none always follows the same one.
  std::int64_t next = 0;
  auto thread_cpu_us = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
  };
  auto run = [&](Side& side, long long n, bool record) {
    const double cpu_start = thread_cpu_us();
    auto [rate, err] = cr::bench::RowsPerSecond(next, n, side.insert);
    Check(err, side.name);
    next += n;
    if (record) {
      side.rates.push_back(rate);
      side.cpu_us.push_back((thread_cpu_us() - cpu_start) / static_cast<double>(n));
    }
  };
  for (Side& side : sides) run(side, 1000, false);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) run(sides[(r + k) % 3], rows, true);
  }
  db.Close();

  const double ma = cr::bench::Median(sides[0].rates), mb = cr::bench::Median(sides[1].rates),
               md = cr::bench::Median(sides[2].rates);
  fmt::print("rows per round {}, rounds {}, medians of the rounds' rates:\n", rows, rounds);
  for (const Side& side : sides) {
    fmt::print("  {:<28}{:9.0f} rows/s {:8.2f} us CPU/row\n", side.name,
               cr::bench::Median(side.rates), cr::bench::Median(side.cpu_us));
  }
  fmt::print("  Database::Insert / (a) = {:.3f}   Database::Insert / (b) = {:.3f}   (b) / (a) = "
             "{:.3f}\n",
             md / ma, md / mb, mb / ma);
  fmt::print("  CPU per row: Database::Insert / (a) = {:.3f}\n",
             cr::bench::Median(sides[2].cpu_us) / cr::bench::Median(sides[0].cpu_us));
  return 0;
}
