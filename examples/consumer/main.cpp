// The smallest use of each installed library: the lenient integer parse (utils), the levelled
// logger writing to standard output (logs), and the data access handle over a pool of the MySQL
// driver, which registers itself when linked (db, sql_mysql). It makes no connection: the pool
// connects at its first statement. Exits 0 when every step behaved as documented.
#include <cstdio>

#include "db/db.h"
#include "logs/logs.h"
#include "platform/sql/mysql/mysql.h"
#include "utils/convert.h"

int main() {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
  };

  check(cr::utils::Atoi("42") == 42 && cr::utils::Atoi("4x") == 0, "utils: Atoi");

  cr::logs::Init("", "consumer", 2, false);
  cr::logs::Info("consumer:", "the logger writes to standard output");
  check(cr::logs::Flush(std::chrono::seconds(5)), "logs: Info and Flush");

  auto [pool, err] = cr::sql::Pool::Open(cr::sql::mysql::kDriverName,
                                         "user:secret@tcp(127.0.0.1:3306)/game?charset=utf8mb4");
  check(err.ok() && pool != nullptr, "sql_mysql: the driver is registered");
  cr::db::Database db;
  db.DB = pool;
  cr::db::OneRow row{{"id", "7"}};
  check(row.GetInt("id") == 7, "db: a text row");
  db.Close();
  auto [closed, closed_err] = db.Exec("SELECT ?", 1);
  check(closed_err.message() == "sql: pool is closed", "db: a closed pool refuses statements");
  return failures == 0 ? 0 : 1;
}
