/*
 * Sets up the process's ODBC configuration for the MariaDB driver and builds connection strings
 * that select it. UseMariaDbOdbc has to run before the first ODBC connection, because the strings
 * refer to a driver entry that it writes.
 */
#include "tests/integration/odbc.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "platform/sql/odbc/odbc.h"

namespace cr::testing {
namespace {
constexpr const char* kMariaDbOdbc = "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so";
}  // namespace

void UseMariaDbOdbc() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The process id keeps test processes running in parallel out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("cr_odbc_{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "odbcinst.ini") << "[MariaDB Test]\nDriver=" << kMariaDbOdbc << "\n";
    std::ofstream(dir / "odbc.ini") << "";
    ::setenv("ODBCSYSINI", dir.c_str(), 1);
    ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
    ::setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
    // Both names use the same ODBC driver; the second one's identity query yields NULL instead of
    // an id.
    for (auto [name, identity] : {std::pair{"odbc-mariadb", "SELECT LAST_INSERT_ID()"},
                                  std::pair{"odbc-noidentity", "SELECT NULL"}}) {
      sql::driver::Register(name, sql::odbc::NewDriver({.name = name, .identity_query = identity}));
    }
  });
}

std::string OdbcConnectionString(const StackEnv& env, std::string_view database,
                                 std::string_view password) {
  // Doubled braces are fmt escapes, giving Driver={MariaDB Test}, which must match the section
  // name in odbcinst.ini.
  return fmt::format("Driver={{MariaDB Test}};Server={};Port={};Database={};Uid={};Pwd={};",
                     env.mysql_host, env.mysql_port, database, env.mysql_user,
                     password.empty() ? env.mysql_password : password);
}

}  // namespace cr::testing
