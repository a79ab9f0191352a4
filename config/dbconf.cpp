/*
 * Builds the MySQL connection string from the settings and opens the pool behind the global handle
 * MySQLZhanJi. InitMySQLZhanJi replaces the handle first, then lets initMySQL open, tune and ping
 * the pool. After a failure the handle therefore still exists, with or without a pool in it.
 */
#include "config/dbconf.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/sql/mysql/dsn.h"

namespace cr::config {

std::shared_ptr<db::Database> MySQLZhanJi;

namespace {

// Unset (0) takes the fallback. Otherwise a negative value becomes 0 and a large one is cut to
// kMaxTimeout, so -3 gives 0, not the default of 5.
std::int64_t Timeout(std::int64_t setting, std::int64_t fallback) {
  if (setting == 0) return fallback;
  return std::clamp<std::int64_t>(setting, 0, sql::mysql::kMaxTimeout);
}

}  // namespace

std::string MySQLConnString(const EntityMysql& m) {
  return fmt::format(
      "{}:{}@tcp({})/{}?charset={}&connect_timeout={}&read_timeout={}&write_timeout={}", m.UserName,
      m.Password, m.Addr, m.Database, m.Charset, Timeout(m.ConnectTimeout, kDefaultConnectTimeout),
      Timeout(m.ReadTimeout, kDefaultReadTimeout), Timeout(m.WriteTimeout, kDefaultWriteTimeout));
}

Error InitMySQLZhanJi(const std::string& mysqlDirver, std::int64_t maxOpen, std::int64_t maxIdle) {
  MySQLZhanJi = std::make_shared<db::Database>();
  return initMySQL(*MySQLZhanJi, mysqlDirver, maxOpen, maxIdle);
}

Error initMySQL(db::Database& mySQLDB, const std::string& mysqlDirver, std::int64_t maxOpen,
                std::int64_t maxIdle) {
  auto [pool, err] = sql::Pool::Open("mysql", mysqlDirver);
  mySQLDB.DB = pool;
  if (!err.ok()) return err;
  // Each limit is guarded by the other key: the idle limit by maxOpen, the open limit by maxIdle.
  if (maxOpen > 0) {
    pool->SetMaxIdleConns(maxIdle);
    pool->SetConnMaxLifetime(std::chrono::nanoseconds(-1));
  }
  if (maxIdle > 0) pool->SetMaxOpenConns(maxOpen);
  return pool->Ping();
}

}  // namespace cr::config
