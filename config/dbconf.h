#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/apiconf.h"
#include "db/db.h"
#include "platform/base/error.h"

// The game-record database connection of the service.
namespace cr::config {

// The game-record database handle. Set once by InitMySQLZhanJi on the main thread during
// start-up, before any other thread exists, and only read afterwards; never closed.
extern std::shared_ptr<db::Database> MySQLZhanJi;

// The defaults of the time-outs of `mysql_zhanji`, in seconds. They bound one statement against a
// server that stops answering, so that the service's stop ends within the unit's stop time.
inline constexpr std::int64_t kDefaultConnectTimeout = 5;
inline constexpr std::int64_t kDefaultReadTimeout = 5;
inline constexpr std::int64_t kDefaultWriteTimeout = 5;

// The connection string "user:password@tcp(addr)/database?charset=charset&connect_timeout=c&
// read_timeout=r&write_timeout=w" of `m`: the text fields inserted unchanged; each time-out its
// setting, the default for 0, none (0) for a negative value, at most sql::mysql::kMaxTimeout. It
// holds the password: never write it anywhere.
std::string MySQLConnString(const EntityMysql& m);

// Points MySQLZhanJi at a new, empty handle (also when the rest fails), then fills it with
// initMySQL. Returns initMySQL's failure.
Error InitMySQLZhanJi(const std::string& mysqlDirver, std::int64_t maxOpen, std::int64_t maxIdle);

// Opens a pool of the driver "mysql" on the connection string into `mySQLDB.DB`, tunes it and
// pings it (blocking until the server answers or the TCP connect fails):
//   - the idle limit becomes `maxIdle` when `maxOpen` > 0, with no age limit;
//   - the open limit becomes `maxOpen` when `maxIdle` > 0 (lowering the idle limit to it).
// Fails when the driver is not registered (DB stays empty) or the ping fails (the pool is kept).
// Failure texts are the pool's or the driver's and never hold the connection string.
Error initMySQL(db::Database& mySQLDB, const std::string& mysqlDirver, std::int64_t maxOpen,
                std::int64_t maxIdle);

}  // namespace cr::config
