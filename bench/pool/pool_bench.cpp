// Rows per second of Database::Insert against two raw Connector/C loops on the same table:
// (a) the statement prepared once and executed per row, (b) prepared and closed per row.
//
//   pool_bench [stack.env] [rows per round] [rounds]
//
// stack.env defaults to $CR_STACK_ENV; the benchmark works in its own database "bench_pool".
// Rounds interleave the three loops so that drift of the server hits them alike; the figures are
// medians over rounds.
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "platform/sql/mysql/mysql.h"
#include "tests/integration/stack.h"

namespace {

constexpr const char* kInsert =
    "INSERT INTO create_room SET clubid=?,createkey=?,creater=?,gameid=?,hashcode=?,recordid=?,"
    "region=?,roomkey=?,tmCreate=?,tmEnd=?,tmstart=?";

// One row's values, varied by `i` as a stream of events would be.
struct RowValues {
  long long clubid, creater, gameid, recordid, roomkey;
  std::string createkey, hashcode, region, tm_create, tm_end, tm_start;
  explicit RowValues(long long i)
      : clubid(100000 + i % 97), creater(5000000 + i), gameid(i % 13), recordid(900000000 + i),
        roomkey(100000 + i % 900000), createkey(fmt::format("ck-{}", i)),
        hashcode(fmt::format("{:016x}", static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull)),
        region("cn-east"), tm_create("2026-12-20 12:00:00"), tm_end("2026-12-20 12:30:00"),
        tm_start("2026-12-20 12:01:00") {}
};

[[noreturn]] void Die(std::string_view what) {
  fmt::print(stderr, "pool_bench: {}\n", what);
  std::exit(1);
}

void Check(MYSQL* m, int rc, std::string_view what) {
  if (rc != 0) Die(fmt::format("{}: {}", what, mysql_error(m)));
}

// Binds the 11 values of `v` to `stmt` in the statement's order.
void BindRow(MYSQL_STMT* stmt, RowValues& v, std::vector<MYSQL_BIND>& b,
             std::vector<unsigned long>& lengths) {
  b.assign(11, MYSQL_BIND{});
  lengths.assign(11, 0);
  auto integer = [&](int at, long long& x) {
    b[at].buffer_type = MYSQL_TYPE_LONGLONG;
    b[at].buffer = &x;
  };
  auto text = [&](int at, std::string& s) {
    b[at].buffer_type = MYSQL_TYPE_STRING;
    b[at].buffer = s.data();
    lengths[at] = s.size();
    b[at].buffer_length = s.size();
    b[at].length = &lengths[at];
  };
  integer(0, v.clubid);
  text(1, v.createkey);
  integer(2, v.creater);
  integer(3, v.gameid);
  text(4, v.hashcode);
  integer(5, v.recordid);
  text(6, v.region);
  integer(7, v.roomkey);
  text(8, v.tm_create);
  text(9, v.tm_end);
  text(10, v.tm_start);
  if (mysql_stmt_bind_param(stmt, b.data()) != 0) Die(mysql_stmt_error(stmt));
}

void ExecuteRow(MYSQL_STMT* stmt) {
  if (mysql_stmt_execute(stmt) != 0) Die(mysql_stmt_error(stmt));
  if (mysql_stmt_insert_id(stmt) == 0) Die("no insert id");
}

MYSQL_STMT* Prepare(MYSQL* m) {
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  if (!stmt || mysql_stmt_prepare(stmt, kInsert, std::char_traits<char>::length(kInsert)) != 0) {
    Die(mysql_error(m));
  }
  return stmt;
}

// A plain client connection with the driver's settings: TCP, no time-outs, utf8mb4.
MYSQL* RawConnect(const cr::testing::StackEnv& env, const std::string& database) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, env.mysql_host.c_str(), env.mysql_user.c_str(),
                          env.mysql_password.c_str(), database.c_str(),
                          static_cast<unsigned>(env.mysql_port), nullptr, 0)) {
    Die(mysql_error(m));
  }
  return m;
}

double RowsPerSecond(long long rows, const std::function<void(long long)>& insert) {
  static long long next = 0;
  auto start = std::chrono::steady_clock::now();
  for (long long i = 0; i < rows; ++i) insert(next++);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return rows / took.count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_path = argc > 1 ? argv[1] : std::getenv("CR_STACK_ENV");
  if (!env_path) Die("usage: pool_bench [stack.env] [rows per round] [rounds]");
  const long long rows = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  auto [env, env_err] = cr::testing::ReadStackEnv(env_path);
  if (!env_err.ok()) Die(env_err.message());
  auto [database, db_err] = cr::testing::CreateTestDatabase(env, "bench_pool");
  if (!db_err.ok()) Die(db_err.message());

  MYSQL* m = RawConnect(env, database);
  Check(m, mysql_query(m, "CREATE TABLE create_room (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                          "clubid BIGINT, createkey VARCHAR(64), creater BIGINT, gameid BIGINT, "
                          "hashcode VARCHAR(64), recordid BIGINT, region VARCHAR(64), "
                          "roomkey BIGINT, tmCreate VARCHAR(32), tmEnd VARCHAR(32), "
                          "tmstart VARCHAR(32)) DEFAULT CHARSET=utf8mb4"),
        "create table");

  cr::db::Database db;
  auto [pool, open_err] = cr::sql::Pool::Open(
      cr::sql::mysql::kDriverName,
      fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4", env.mysql_user, env.mysql_password,
                  env.mysql_host, env.mysql_port, database));
  if (!open_err.ok()) Die(open_err.message());
  db.DB = pool;

  MYSQL_STMT* once = Prepare(m);
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  auto prepared_once = [&](long long i) {
    RowValues v(i);
    BindRow(once, v, binds, lengths);
    ExecuteRow(once);
  };
  auto prepared_per_row = [&](long long i) {
    RowValues v(i);
    MYSQL_STMT* stmt = Prepare(m);
    BindRow(stmt, v, binds, lengths);
    ExecuteRow(stmt);
    mysql_stmt_close(stmt);
  };
  auto ours = [&](long long i) {
    RowValues v(i);
    auto [id, err] = db.Insert(kInsert, v.clubid, v.createkey, v.creater, v.gameid, v.hashcode,
                               v.recordid, v.region, v.roomkey, v.tm_create, v.tm_end, v.tm_start);
    if (!err.ok() || id <= 0) Die(err.message());
  };

  // Warm up every path once (connections, statement caches, buffer pool).
  RowsPerSecond(200, prepared_once);
  RowsPerSecond(200, prepared_per_row);
  RowsPerSecond(200, ours);

  std::vector<double> a, b, d;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(RowsPerSecond(rows, prepared_once));
    b.push_back(RowsPerSecond(rows, prepared_per_row));
    d.push_back(RowsPerSecond(rows, ours));
  }
  mysql_stmt_close(once);
  mysql_close(m);
  db.Close();

  const double ma = Median(a), mb = Median(b), md = Median(d);
  fmt::print("rows per round {}, rounds {}, medians:\n", rows, rounds);
  fmt::print("  (a) raw, prepared once      {:9.0f} rows/s\n", ma);
  fmt::print("  (b) raw, prepared per row   {:9.0f} rows/s\n", mb);
  fmt::print("  Database::Insert            {:9.0f} rows/s\n", md);
  fmt::print("  Database::Insert / (a) = {:.3f}   Database::Insert / (b) = {:.3f}   (b) / (a) = "
             "{:.3f}\n",
             md / ma, md / mb, mb / ma);
  return 0;
}
