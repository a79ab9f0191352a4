// Rows per second of Database::Insert against two raw Connector/C loops on the same table
// (bench/common): (a) the statement prepared once and executed per row, (b) prepared and closed
// per row.
//
//   pool_bench [stack.env] [rows per round] [rounds]
//
// stack.env defaults to $CR_STACK_ENV; the benchmark works in its own database "t_bench_pool" on
// the shipped create_room table. Rounds interleave the three loops so that drift of the server
// and of the machine's load hits them alike; the figures are medians over rounds of the rates and
// of the ratios between the sides within a round. Beside the rates it gives the calling thread's
// CPU time per row, the client-side cost of each loop, which the server's commit time does not
// blur.
#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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
  auto [pool, open_err] =
      cr::sql::Pool::Open(cr::sql::mysql::kDriverName, cr::testing::MysqlDsn(env, database));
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
      {"Database::Insert",
       [&](std::int64_t i) {
         const cr::bench::RoomRow v(i);
         auto [id, err] = db.Insert(cr::bench::kInsertCreateRoom, v.clubid, v.createkey, v.creater,
                                    v.gameid, v.hashcode, v.recordid, v.region, v.roomkey,
                                    v.tm_create, v.tm_end, v.tm_start);
         if (err.ok() && id <= 0) return cr::Error("no insert id");
         return err;
       },
       {},
       {}},
  };

  // Every path warmed up once (connections, statement caches, buffer pool), then the rounds,
  // each side's turn moving one place along per round so that none always follows the same one.
  std::int64_t next = 0;
  auto run = [&](Side& side, long long n, bool record) {
    const std::int64_t cpu_start = cr::bench::ThreadCpuNs();
    auto [rate, err] = cr::bench::RowsPerSecond(next, n, side.insert);
    Check(err, side.name);
    next += n;
    if (record) {
      side.rates.push_back(rate);
      side.cpu_us.push_back((cr::bench::ThreadCpuNs() - cpu_start) / 1e3 / static_cast<double>(n));
    }
  };
  const std::string load_before = cr::bench::LoadAverage();
  for (Side& side : sides) run(side, 1000, false);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) run(sides[(r + k) % 3], rows, true);
  }
  db.Close();

  fmt::print(
      "build {}; rows per round {}, rounds {}; load average (1, 5, 15 min) before {}, "
      "after {}\nmedians of the rounds' rates:\n",
      cr::bench::BuildType(), rows, rounds, load_before, cr::bench::LoadAverage());
  for (const Side& side : sides) {
    fmt::print("  {:<28}{:9.0f} rows/s {:8.2f} us CPU/row\n", side.name,
               cr::bench::Median(side.rates), cr::bench::Median(side.cpu_us));
  }
  // Ratios of two sides within each round: a change of load between rounds hits both alike.
  auto ratio = [&](const std::vector<double> Side::*of, const Side& x, const Side& y) {
    std::vector<double> r;
    for (int i = 0; i < rounds; ++i) r.push_back((x.*of)[i] / (y.*of)[i]);
    return cr::bench::Median(r);
  };
  fmt::print(
      "medians of the rounds' ratios: Database::Insert / (a) = {:.3f}   Database::Insert / "
      "(b) = {:.3f}   (b) / (a) = {:.3f}\n",
      ratio(&Side::rates, sides[2], sides[0]), ratio(&Side::rates, sides[2], sides[1]),
      ratio(&Side::rates, sides[1], sides[0]));
  fmt::print("  CPU per row: Database::Insert / (a) = {:.3f}\n",
             ratio(&Side::cpu_us, sides[2], sides[0]));
  return 0;
}
