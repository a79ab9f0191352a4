// Rows per second of Database::Insert against two raw Connector/C loops on the same table
// (bench/common): (a) the statement prepared once and executed per row, (b) prepared and closed
// per row.
//
//   pool_bench [stack.env] [rows per round] [rounds]
//
// stack.env defaults to $CR_STACK_ENV; the benchmark works in its own database "t_bench_pool" on
// the shipped create_room table. Rounds interleave the three loops so that drift of the server
// and of the machine's load hits them alike; the figures are medians over rounds.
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
  };
  Side sides[] = {
      {"(a) raw, prepared once", [&](std::int64_t i) { return once.Insert(i); }, {}},
      {"(b) raw, prepared per row", [&](std::int64_t i) { return per_row.Insert(i); }, {}},
      {"Database::Insert", [&](std::int64_t i) {
         const cr::bench::RoomRow v(i);
         auto [id, err] = db.Insert(cr::bench::kInsertCreateRoom, v.clubid, v.createkey, v.creater,
                                    v.gameid, v.hashcode, v.recordid, v.region, v.roomkey,
                                    v.tm_create, v.tm_end, v.tm_start);
         if (err.ok() && id <= 0) return cr::Error("no insert id");
         return err;
       }, {}},
  };

  // Every path warmed up once (connections, statement caches, buffer pool), then the rounds,
  // each side's turn moving one place along per round so that none always follows the same one.
  std::int64_t next = 0;
  auto run = [&](Side& side, long long n) {
    auto [rate, err] = cr::bench::RowsPerSecond(next, n, side.insert);
    Check(err, side.name);
    next += n;
    return rate;
  };
  for (Side& side : sides) run(side, 1000);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      Side& side = sides[(r + k) % 3];
      side.rates.push_back(run(side, rows));
    }
  }
  db.Close();

  const double ma = cr::bench::Median(sides[0].rates), mb = cr::bench::Median(sides[1].rates),
               md = cr::bench::Median(sides[2].rates);
  fmt::print("rows per round {}, rounds {}, medians of the rounds' rates:\n", rows, rounds);
  for (const Side& side : sides) {
    fmt::print("  {:<28}{:9.0f} rows/s\n", side.name, cr::bench::Median(side.rates));
  }
  fmt::print("  Database::Insert / (a) = {:.3f}   Database::Insert / (b) = {:.3f}   (b) / (a) = "
             "{:.3f}\n",
             md / ma, md / mb, mb / ma);
  return 0;
}
